// End-to-end runs of the commands on what they cannot use: a command line that cannot be run
// ends with status 2 and one line; an input that cannot be used with status 1 and one line
// naming the file, followed, where the input is one of a batch, by the batch's summary line.
// Either way nothing is written in place of the missing result.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/CommandFixtures.h"

namespace tamrel::test {
namespace {

// Every input the rows below need, each wrong in one way only, in one directory.
class CommandErrors : public testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test and calls this before its body, so a test may
    // add or delete files here without upsetting another. A fatal failure in here keeps the body
    // from running at all, so that no row is judged against a half-made set of inputs.
    void SetUp() override {
        // 30 columns by 24 rows, label 2 to the left of column 14 and label 5 from there on. The
        // faulty files below are cut or altered from this one scene, and their sizes and the pixel
        // at row 12, column 20 count on its shape.
        const Scene scene = twoColourScene(30, 24, 14);
        writeScene(dir, "image.png", "labels.png", scene);
        // A sound image whose name is that of the legend classify writes. Classified into the
        // working directory, it would be overwritten by the run's own output.
        dir.writeImage("legend.png", scene.image);
        dir.makeDirectory("sub");
        // The same file name as image.png in another directory: the results of both would be named
        // image_labels.png and so on, and collide in one output directory.
        dir.writeImage("sub/image.png", scene.image);
        cv::Mat grey;
        cv::cvtColor(scene.image, grey, cv::COLOR_BGR2GRAY);
        dir.writeImage("grey.png", grey);
        cv::Mat sixteen;
        // The factor spreads the 8-bit samples over 16 bits without clipping: the largest, 255,
        // becomes 255 * 256 = 65280, below 65535. The picture stays the same, so the sample depth
        // is the only thing wrong with it.
        scene.image.convertTo(sixteen, CV_16U, 256);
        dir.writeImage("image16.png", sixteen);
        // One column short of the image, and the next file one row short, so that a check of only
        // the width or only the height lets one of the two through.
        dir.writeImage("labels_narrow.png", scene.labels(cv::Rect(0, 0, 29, 24)));
        dir.writeImage("labels_low.png", scene.labels(cv::Rect(0, 0, 30, 23)));
        // JPEG is lossy and may change sample values, which for label numbers means other labels.
        // The rows expect the format to be named as the fault, not some odd label that came out of
        // it.
        dir.writeImage("labels.jpg", scene.labels);
        // Right in size and format, but with --ignore 0 no pixel of it is left to train on.
        dir.writeImage("zeros.png", cv::Mat(24, 30, CV_8UC1, cv::Scalar(0)));
        // Wrong in two ways when used with --ignore 0: a column short, and all ignored. It shows
        // which fault is told first, the size.
        dir.writeImage("zeros_narrow.png", cv::Mat(24, 29, CV_8UC1, cv::Scalar(0)));
        cv::Mat seven = scene.labels.clone();
        // A single pixel, row 12 and column 20, is enough to refuse the file. Label 7 lies outside
        // the labels 0 to 5 that --labels 6 allows and that the models trained on labels.png know.
        seven.at<unsigned char>(12, 20) = 7;
        dir.writeImage("labels7.png", seven);
        cv::Mat large;
        // 300 does not fit in 8 bits, so the labels are widened first. The file is then read as
        // valid 16-bit labels, and only the value past 255 is at fault.
        scene.labels.convertTo(large, CV_16U);
        large.at<std::uint16_t>(12, 20) = 300;
        dir.writeImage("labels300.png", large);
        // Stacks of two pages, and stacks that do not fit them.
        writeTiffStack(dir.file("stack.tif"), {scene.image, scene.image});
        // The labels that fit stack.tif page for page. They are also used with mixed.tif, so that
        // the page counts agree there and only the channels are wrong.
        writeTiffStack(dir.file("labels_stack.tif"), {scene.labels, scene.labels});
        writeTiffStack(dir.file("labels_stack3.tif"), {scene.labels, scene.labels, scene.labels});
        // The first page fits and only the second is a column short, so the message has to name
        // page 2 of 2. A reader that checked the first page alone would miss it.
        writeTiffStack(dir.file("labels_short.tif"),
                       {scene.labels, cv::Mat(scene.labels(cv::Rect(0, 0, 29, 24)).clone())});
        // A colour page followed by a grey one: the fault lies between the pages of one file, not
        // between two files.
        writeTiffStack(dir.file("mixed.tif"), {scene.image, grey});
        // Plain text under an image's name, so the extension alone must not be enough to accept
        // it.
        dir.writeBytes("notes.png", "these are notes, not an image\n");
        // The first line is a good one and the JSON object opened on the second never closes,
        // which is why the rows expect the error at broken.model:2.
        dir.writeBytes("broken.model", "tamrel model 1\n{\"channels\": 3,\n");
        dir.writeBytes("later.model", "tamrel model 2\n{}\n");
        dir.writeBytes("hello.model", "hello\n");
        dir.makeDirectory("folder.model");
        dir.writeBytes("bad.tsv", "image.png\tlabels.png\nimage.png labels.png\n");
        dir.writeBytes("good.tsv", "image.png\tlabels.png\n");
        // A comment and a blank line name no image, so a run given only this list has nothing to
        // classify. That counts as a usage error, not as a bad input.
        dir.writeBytes("comments.txt", "# no image\n\n");
        // A fatal assertion inside a helper returns from that helper only. The wrapper makes SetUp
        // stop too, where otherwise the rows would go on to use a model that is not there.
        ASSERT_NO_FATAL_FAILURE(
            trainModel(dir, "colour.model", {"--trees", "2", "image.png", "labels.png"}));
        ASSERT_NO_FATAL_FAILURE(
            trainModel(dir, "grey.model", {"--trees", "2", "grey.png", "labels.png"}));
        // With 256 labels, 255 is a label of the model, and it is also what --interior-only writes
        // into the unclassified frame. The two could not be told apart, so that option is refused
        // for this model. One tree of depth 1 is enough to show it.
        ASSERT_NO_FATAL_FAILURE(trainModel(
            dir, "many.model",
            {"--trees", "1", "--depth", "1", "--labels", "256", "image.png", "labels.png"}));
        // Smaller than one default patch of 13 x 13 pixels. Such a patch reaches 6 pixels to each
        // side, so 12 - 2 * 6 = 0 pixels have a whole patch, and labels cropped to this size leave
        // nothing to train on.
        dir.writeImage("tiny.png", scene.image(cv::Rect(0, 0, 12, 12)));
        // Labels painted in colours, saved as an image editor saves them.
        cv::Mat colours;
        // Label 2 becomes the grey 80,80,80 and label 5 the grey 200,200,200, which the next line
        // turns to red. Red has unequal channels, so the file cannot pass for label numbers saved
        // as grey.
        cv::cvtColor(scene.labels * 40, colours, cv::COLOR_GRAY2BGR);
        colours.setTo(cv::Scalar(0, 0, 255), scene.labels == 5);
        dir.writeImage("colours.png", colours);
        // Gives a label to the red of colours.png but none to its grey of 80. With this table the
        // file is therefore still refused, for a colour that is no label's.
        dir.writeBytes("red.txt", "#ff0000 5\n");
        // A model whose forest claims more labels than any model can have, and models whose
        // counters are at the most they record.
        std::string model = readFile(dir.file("colour.model"));
        // An unaltered copy for withSetting: model itself is edited in place below, and the
        // counters' files must not inherit the false label count.
        const std::string colourModel = model;
        const auto lineStart = [&](int line) {
            std::size_t at = 0;
            for (int i = 1; i < line; ++i) {
                at = model.find('\n', at) + 1;
            }
            return at;
        };
        // The line whose last word is the forest's label count. Replacing the word here is what
        // makes the rows expect huge.model:4.
        const std::size_t parameters = lineStart(4);
        // Searching backwards from the line's newline finds the space before the last word,
        // however many words the line has.
        const std::size_t lastWord = model.rfind(' ', model.find('\n', parameters));
        // The length runs from after the space up to the newline, which stays. With the space at
        // offset 10 and the newline at 12, one character at offset 11 is replaced.
        model.replace(lastWord + 1, model.find('\n', parameters) - lastWord - 1, "20000");
        dir.writeBytes("huge.model", model);
        // Returns the model's text with one setting changed. The value starts after the quoted key
        // and its colon, so key.size() + 3 characters on, 11 for sittings, and ends before the
        // next comma or closing brace. That suits plain numbers; a list or a string holding a
        // comma would be cut short. The key must be present.
        const auto withSetting = [&](const std::string& key, const std::string& value) {
            std::string text = colourModel;
            const std::size_t at = text.find("\"" + key + "\":") + key.size() + 3;
            text.replace(at, text.find_first_of(",}", at) - at, value);
            return text;
        };
        // 4294967295 is 2^32 - 1, the largest 32-bit count, so one more sitting by --resume cannot
        // be recorded.
        dir.writeBytes("sittings.model", withSetting("sittings", "4294967295"));
        // 18446744073709551615 is 2^64 - 1. The samples of a resumed run would carry the sum past
        // it, so the run must stop instead of wrapping round to a small count.
        dir.writeBytes("samples.model", withSetting("samples", "18446744073709551615"));
    }

    // Runs tamrel with `arguments` and removes whatever the run added to the directory, so
    // that each row meets the same inputs; returns the names it added.
    RunResult run(const std::vector<std::string>& arguments, std::set<std::string>& added) {
        // Taken anew for each run, so a file that a test writes between two runs counts as an
        // input and is kept.
        const std::vector<std::string> before = dir.entries();
        const RunResult result = runTamrel(dir.path(), arguments);
        for (const std::string& name : dir.entries()) {
            // Only new names in the directory itself are seen. A run that overwrites an input, or
            // writes into sub, goes unnoticed here, and a test that cares must read the file, as
            // the one with kept.model does.
            if (std::find(before.begin(), before.end(), name) == before.end()) {
                // The set is added to and not cleared first, so a caller may pass one set to
                // several runs and check it once at the end.
                added.insert(name);
                // remove_all also takes a directory with its contents, such as an output directory
                // made by classify.
                std::filesystem::remove_all(dir.file(name));
            }
        }
        return result;
    }

    const ScratchDir dir;
};

// Used to label failures with the command line of their row. Words are joined as they are, without
// quoting.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// Guards the usage errors of every command: status 2, one line on standard error saying what
// is wrong, nothing on standard output, nothing written.
TEST_F(CommandErrors, UsageErrorsExitTwoWithOneLine) {
    // The fragment is a part of the one line expected, enough to show that the right fault was
    // named without fixing the whole wording.
    struct Case {
        std::vector<std::string> arguments;
        const char* fragment;
    };
    // Many values sit just outside what is allowed: --labels 0 and 257 around 1 to 256, and a seed
    // of 18446744073709551616, which is 2^64 and one too many for 64 bits. A patch of 14 is
    // refused for being even, 1 and 65 for their size. The files named exist, so that the command
    // line is the only thing wrong; a new row should keep to that.
    const Case cases[] = {
        {{"--frob"}, "--frob"},
        {{"--"}, "command"},
        {{}, "usage"},
        {{"train", "--frob", "-o", "new.model", "image.png", "labels.png"}, "--frob"},
        {{"train", "-o", "new.model", "--threads", "0", "image.png", "labels.png"}, "--threads"},
        {{"train", "image.png", "labels.png", "-o"}, "--output"},
        {{"train", "image.png", "labels.png"}, "--output"},
        {{"train", "-o", "new.model", "--patch", "14", "image.png", "labels.png"}, "14"},
        {{"train", "-o", "new.model", "--patch", "1", "image.png", "labels.png"}, "--patch"},
        {{"train", "-o", "new.model", "--patch", "65", "image.png", "labels.png"}, "--patch"},
        {{"train", "-o", "new.model", "--trees", "0", "image.png", "labels.png"}, "--trees"},
        {{"train", "-o", "new.model", "--depth", "65", "image.png", "labels.png"}, "--depth"},
        {{"train", "-o", "new.model", "--labels", "0", "image.png", "labels.png"}, "--labels"},
        {{"train", "-o", "new.model", "--labels", "257", "image.png", "labels.png"}, "--labels"},
        {{"train", "-o", "new.model", "--ignore", "65536", "image.png", "labels.png"}, "--ignore"},
        {{"train", "-o", "new.model", "--seed", "1.5", "image.png", "labels.png"}, "--seed"},
        {{"train", "-o", "new.model", "--seed", "-1", "image.png", "labels.png"}, "-1"},
        {{"train", "-o", "new.model", "--seed", "0x10", "image.png", "labels.png"}, "0x10"},
        {{"train", "-o", "new.model", "--seed", "18446744073709551616", "image.png", "labels.png"},
         "18446744073709551616"},
        {{"train", "-o", "new.model", "--trees", "-3", "image.png", "labels.png"}, "--trees"},
        {{"train", "-o", "new.model", "image.png", "labels.png", "--seed"}, "--seed"},
        {{"train", "-o", "new.model", "image.png", "labels.png", "image.png"}, "3 paths"},
        {{"train", "-o", "new.model"}, "pair"},
        {{"classify", "image.png"}, "--model"},
        {{"classify", "-m", "colour.model"}, "image"},
        {{"classify", "-m", "colour.model", "--list", "comments.txt"}, "image"},
        {{"classify", "-m", "colour.model", "--threads", "0", "image.png"}, "--threads"},
        {{"classify", "-m", "colour.model", "image.png", "sub/image.png"}, "same name"},
        {{"classify", "-m", "many.model", "--interior-only", "image.png"}, "255"},
        {{"eval", "image.png", "labels.png"}, "--model"},
        {{"eval", "-m", "colour.model", "image.png"}, "got 1 path"},
        {{"eval", "-m", "colour.model"}, "pair"},
        {{"eval", "-m", "colour.model", "image.png", "labels.png", "--ignore"}, "--ignore"},
        {{"eval", "-m", "colour.model", "--ignore", "-1", "image.png", "labels.png"}, "--ignore"},
        {{"info"}, "model"},
        {{"info", "--frob", "colour.model"}, "--frob"},
        {{"info", "--threads", "0", "colour.model"}, "--threads"},
        {{"info", "colour.model", "grey.model"}, "grey.model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        // Declared inside the loop, so that a file left by one row is not blamed on the next.
        std::set<std::string> added;
        const RunResult result = run(c.arguments, added);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        const std::vector<std::string> lines = linesOf(result.err);
        // Must be fatal, since the checks below index the first line. It ends the whole test, so
        // the rows after a failing one are not run.
        ASSERT_EQ(lines.size(), 1u) << result.err;
        // rfind with position 0 can match only at the start, so this asks for a prefix. Two are
        // allowed because a run without arguments is answered by the usage line.
        EXPECT_TRUE(lines[0].rfind("tamrel: ", 0) == 0 || lines[0].rfind("usage: ", 0) == 0)
            << lines[0];
        EXPECT_NE(lines[0].find(c.fragment), std::string::npos) << lines[0];
        EXPECT_EQ(added, std::set<std::string>{});
    }
}

// Guards options of one value given twice: every such option of every command is refused
// in words, with status 2 and nothing read or written, whichever value came last; a flag given
// twice is a flag given.
TEST_F(CommandErrors, RepeatedOptionIsRefusedInWords) {
    // option is the spelling put on the command line and name the long one that the message uses:
    // -o given twice is reported as --output.
    struct Case {
        const char* command;
        const char* option;
        const char* name;
        const char* first;
        const char* second;
    };
    // Some rows repeat the same value and others change it, upwards or downwards, so neither equal
    // values nor a larger last one may excuse the repetition.
    const Case cases[] = {
        {"train", "-o", "--output", "a.model", "b.model"},
        {"train", "--list", "--list", "good.tsv", "good.tsv"},
        {"train", "--trees", "--trees", "2", "3"},
        {"train", "--depth", "--depth", "2", "3"},
        {"train", "--patch", "--patch", "5", "7"},
        {"train", "--seed", "--seed", "1", "2"},
        {"train", "--ignore", "--ignore", "0", "0"},
        {"train", "--labels", "--labels", "6", "7"},
        {"train", "--resume", "--resume", "colour.model", "grey.model"},
        {"train", "--tree-range", "--tree-range", "0:1", "1:2"},
        {"train", "--split-candidates", "--split-candidates", "2", "3"},
        {"train", "--split-after", "--split-after", "2", "3"},
        {"train", "--features", "--features", "patch", "multiscale"},
        {"train", "--preset", "--preset", "accurate", "accurate"},
        {"train", "--threads", "--threads", "1", "2"},
        {"classify", "-m", "--model", "colour.model", "grey.model"},
        {"classify", "-o", "--output", "out", "out2"},
        {"classify", "--list", "--list", "good.tsv", "bad.tsv"},
        {"classify", "--probabilities-format", "--probabilities-format", "uint8", "uint16"},
        {"classify", "--shard", "--shard", "0/2", "1/2"},
        {"classify", "--threads", "--threads", "1", "1"},
        {"eval", "-m", "--model", "colour.model", "colour.model"},
        {"eval", "--list", "--list", "good.tsv", "good.tsv"},
        {"eval", "--ignore", "--ignore", "0", "1"},
        {"eval", "--threads", "--threads", "2", "1"},
        {"merge", "-o", "--output", "a.model", "b.model"},
    };
    for (const Case& c : cases) {
        // The options the command requires, unless the case repeats one of them.
        const std::string command = c.command;
        std::vector<std::string> arguments = {command, c.option, c.first};
        // Left out when the case itself repeats the output option: it would then be given three
        // times, and the message would say so instead of saying twice.
        if ((command == "train" || command == "merge") && std::string(c.name) != "--output") {
            arguments.insert(arguments.end(), {"-o", "new.model"});
        }
        // The same for the model: a third -m would change the count in the message.
        if ((command == "classify" || command == "eval") && std::string(c.name) != "--model") {
            arguments.insert(arguments.end(), {"-m", "colour.model"});
        }
        // The second occurrence comes after the paths, far from the first, so the refusal cannot
        // depend on the two being side by side. For merge these paths are no models, but the usage
        // error has to come before any of them is read.
        arguments.insert(arguments.end(), {"image.png", "labels.png", c.option, c.second});
        SCOPED_TRACE(joined(arguments));
        std::set<std::string> added;
        const RunResult result = run(arguments, added);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        // Compares the whole of standard error, so this also rules out a second line, such as a
        // complaint about one of the files.
        EXPECT_EQ(result.err, std::string("tamrel: ") + c.command + ": " + c.name +
                                  " was given twice; give it once\n");
        EXPECT_EQ(added, std::set<std::string>{});
    }
    std::set<std::string> added;
    // Flags carry no value, so two of them cannot disagree, and the training must succeed. run
    // deletes new.model afterwards, so the next run starts without it.
    const RunResult flags = run({"train", "--bagging", "--bagging", "-q", "-q", "--seed", "1", "-o",
                                 "new.model", "image.png", "labels.png"},
                                added);
    EXPECT_EQ(flags.exitCode, 0) << flags.err;
    EXPECT_EQ(flags.err, "");
    // Three occurrences get a count in digits where two get the word twice, and the option is
    // still reported in one line.
    const RunResult many = run({"train", "--seed", "1", "--seed", "2", "--seed", "3", "-o",
                                "new.model", "image.png", "labels.png"},
                               added);
    EXPECT_EQ(many.exitCode, 2);
    EXPECT_EQ(many.err, "tamrel: train: --seed was given 3 times; give it once\n");
}

// Guards the input failures of every command: status 1, one line that starts with the file at
// fault and says what is wrong with it, then for an input of a batch (a pair or an image) the
// batch's summary line; no model, no result of the image, no legend, nothing on standard
// output.
TEST_F(CommandErrors, InputFailuresExitOneWithOneLineNamingTheFile) {
    // file is what must stand between "tamrel: " and the next colon. It may carry a line number,
    // as in bad.tsv:2, or be the command's name where no single file is at fault, as for too many
    // split candidates.
    struct Case {
        const char* file;
        const char* fragment;
        // True where the fault is found while a pair or an image is handled, so that a summary
        // follows. Faults in the model, a list or the output stop the run before that and give one
        // line.
        bool inBatch;
        std::vector<std::string> arguments;
    };
    // clang-format off
    const Case cases[] = {
        // train: the label images.
        {"labels7.png", "0 to 5", true,
         {"train", "-o", "new.model", "--labels", "6", "image.png", "labels7.png"}},
        {"labels300.png", "255", true, {"train", "-o", "new.model", "image.png", "labels300.png"}},
        {"labels_narrow.png", "cover", true,
         {"train", "-o", "new.model", "image.png", "labels_narrow.png"}},
        {"labels_low.png", "cover", true,
         {"train", "-o", "new.model", "image.png", "labels_low.png"}},
        {"labels.jpg", "JPEG", true, {"train", "-o", "new.model", "image.png", "labels.jpg"}},
        {"zeros.png", "no pixel to train on", true,
         {"train", "-o", "new.model", "--ignore", "0", "image.png", "zeros.png"}},
        {"missing.png", "", true, {"train", "-o", "new.model", "image.png", "missing.png"}},
        {"notes.png", "", true, {"train", "-o", "new.model", "image.png", "notes.png"}},
        {"labels.png", "no pixel to train on", true,
         {"train", "-o", "new.model", "--crop-labels", "tiny.png", "labels.png"}},
        {"labels.png", "larger than the 12 x 12 image tiny.png; pass --crop-labels", true,
         {"train", "-o", "new.model", "tiny.png", "labels.png"}},
        {"colours.png", "holds colours rather than label numbers", true,
         {"train", "-o", "new.model", "image.png", "colours.png"}},
        {"colours.png", "that are no label's", true,
         {"train", "-o", "new.model", "--label-colours", "red.txt", "image.png", "colours.png"}},
        // train: a pair wrong in two ways, told by the fault that comes first: the image, the
        // pages, the labels' colours, their size, then what they hold.
        {"missing.png", "", true,
         {"train", "-o", "new.model", "--ignore", "0", "missing.png", "zeros.png"}},
        {"notes.png", "", true,
         {"train", "-o", "new.model", "--labels", "6", "notes.png", "labels7.png"}},
        {"missing.png", "", true,
         {"train", "-o", "new.model", "--label-colours", "red.txt", "missing.png", "colours.png"}},
        {"colours.png", "has 1 page and its image stack.tif 2 pages", true,
         {"train", "-o", "new.model", "--label-colours", "red.txt", "stack.tif", "colours.png"}},
        {"zeros_narrow.png", "do not cover", true,
         {"train", "-o", "new.model", "--ignore", "0", "image.png", "zeros_narrow.png"}},
        // train: stacks, page k of the labels for page k of the image.
        {"labels.png", "has 1 page and its image stack.tif 2 pages; one label image is not taken "
         "for every page of a stack", true, {"train", "-o", "new.model", "stack.tif", "labels.png"}},
        {"labels_stack3.tif", "has 3 pages and its image stack.tif 2 pages", true,
         {"train", "-o", "new.model", "stack.tif", "labels_stack3.tif"}},
        {"labels_short.tif", "page 2 of 2 labels of 29 x 24 pixels do not cover", true,
         {"train", "-o", "new.model", "stack.tif", "labels_short.tif"}},
        {"mixed.tif", "page 2 of 2 has 1 channel (grey), the images before it 3 channels", true,
         {"train", "-o", "new.model", "mixed.tif", "labels_stack.tif"}},
        // train: the images.
        {"image16.png", "16-bit samples, the images before it 8-bit", true,
         {"train", "-o", "new.model", "image.png", "labels.png", "image16.png", "labels.png"}},
        {"missing.png", "", true, {"train", "-o", "new.model", "missing.png", "labels.png"}},
        {"grey.png", "channel", true,
         {"train", "-o", "new.model", "image.png", "labels.png", "grey.png", "labels.png"}},
        // train: the list, and an output that is an input.
        {"missing.tsv", "", false, {"train", "-o", "new.model", "--list", "missing.tsv"}},
        {"bad.tsv:2", "IMAGE<TAB>LABELS", false, {"train", "-o", "new.model", "--list", "bad.tsv"}},
        {"labels.png", "input", false, {"train", "-o", "labels.png", "image.png", "labels.png"}},
        {"folder.model", "", false, {"train", "-o", "folder.model", "image.png", "labels.png"}},
        {"good.tsv", "input", false, {"train", "-o", "good.tsv", "--list", "good.tsv"}},
        // A file in the way of the model's directory stops the run before any pair is read.
        {"labels.png", "not a directory", false,
         {"train", "-o", "labels.png/sub/new.model", "image.png", "missing.png"}},
        {"/dev/zero", "character device", false, {"train", "-o", "new.model", "--list", "/dev/zero"}},
        // train: options whose growing leaves could not fit, and counters at their most.
        {"train", "--split-candidates", false,
         {"train", "-o", "new.model", "--split-candidates", "4096", "--split-after", "1",
          "--labels", "256", "image.png", "labels.png"}},
        {"image.png", "not a tamrel model or forest file", false,
         {"train", "--resume", "image.png", "-o", "new.model", "image.png", "labels.png"}},
        {"sittings.model", "4294967295 times", false,
         {"train", "--resume", "sittings.model", "-o", "new.model", "image.png", "labels.png"}},
        {"train", "would pass the most it records", false,
         {"train", "--resume", "samples.model", "-o", "new.model", "image.png", "labels.png"}},
        // classify: the model.
        {"missing.model", "", false, {"classify", "-m", "missing.model", "image.png"}},
        {"broken.model:2", "", false, {"classify", "-m", "broken.model", "image.png"}},
        {"later.model:1", "version", false, {"classify", "-m", "later.model", "image.png"}},
        {"hello.model", "", false, {"classify", "-m", "hello.model", "image.png"}},
        {"folder.model", "directory", false, {"classify", "-m", "folder.model", "image.png"}},
        {"labels.png", "not a tamrel model or forest file", false,
         {"classify", "-m", "labels.png", "image.png"}},
        {"huge.model:4", "at most 256", false, {"classify", "-m", "huge.model", "image.png"}},
        // classify: the images, and an output that is an input.
        {"grey.png", "channel", true, {"classify", "-m", "colour.model", "grey.png"}},
        {"image.png", "channel", true, {"classify", "-m", "grey.model", "image.png"}},
        {"image16.png", "16-bit", true, {"classify", "-m", "colour.model", "image16.png"}},
        {"notes.png", "", true, {"classify", "-m", "colour.model", "notes.png"}},
        {"mixed.tif", "page 2 of 2 has 1 channel (grey), the model was trained on images of 3", true,
         {"classify", "-m", "colour.model", "mixed.tif"}},
        {"missing.png", "", true, {"classify", "-m", "colour.model", "missing.png"}},
        {"legend.png", "input", false, {"classify", "-m", "colour.model", "legend.png"}},
        {"labels.png", "directory", false,
         {"classify", "-m", "colour.model", "-o", "labels.png", "image.png"}},
        {"labels.png", "not a directory", false,
         {"classify", "-m", "colour.model", "-o", "labels.png/deeper", "image.png"}},
        // classify: the list.
        {"missing.txt", "", false, {"classify", "-m", "colour.model", "--list", "missing.txt"}},
        {"good.tsv:1", "one image a line", false,
         {"classify", "-m", "colour.model", "--list", "good.tsv"}},
        // eval.
        {"missing.model", "", false, {"eval", "-m", "missing.model", "image.png", "labels.png"}},
        {"labels.jpg", "not a tamrel model or forest file", false,
         {"eval", "-m", "labels.jpg", "image.png", "labels.png"}},
        {"huge.model:4", "at most 256", false,
         {"eval", "-m", "huge.model", "--json", "image.png", "labels.png"}},
        {"labels7.png", "7", true, {"eval", "-m", "colour.model", "image.png", "labels7.png"}},
        {"labels_narrow.png", "cover", true,
         {"eval", "-m", "colour.model", "image.png", "labels_narrow.png"}},
        {"labels.png", "--crop-labels", true, {"eval", "-m", "colour.model", "tiny.png", "labels.png"}},
        {"colours.png", "holds colours", true,
         {"eval", "-m", "colour.model", "image.png", "colours.png"}},
        {"labels.jpg", "JPEG", true, {"eval", "-m", "colour.model", "image.png", "labels.jpg"}},
        {"grey.png", "channel", true, {"eval", "-m", "colour.model", "grey.png", "labels.png"}},
        {"labels.png", "one label image is not taken for every page", true,
         {"eval", "-m", "colour.model", "stack.tif", "labels.png"}},
        {"labels_stack.tif", "has 2 pages and its image image.png 1 page", true,
         {"eval", "-m", "colour.model", "image.png", "labels_stack.tif"}},
        {"labels_short.tif", "page 2 of 2 labels of 29 x 24 pixels do not cover", true,
         {"eval", "-m", "colour.model", "stack.tif", "labels_short.tif"}},
        {"mixed.tif", "page 2 of 2 has 1 channel", true,
         {"eval", "-m", "colour.model", "mixed.tif", "labels_stack.tif"}},
        {"bad.tsv:2", "", false, {"eval", "-m", "colour.model", "--list", "bad.tsv"}},
        // merge.
        {"image.png", "not a tamrel model or forest file", false,
         {"merge", "-o", "new.model", "image.png"}},
        {"labels.png", "not a directory", false,
         {"merge", "-o", "labels.png/new.model", "colour.model"}},
        // info.
        {"missing.model", "", false, {"info", "missing.model"}},
        {"broken.model:2", "", false, {"info", "broken.model"}},
        {"folder.model", "directory", false, {"info", "folder.model"}},
        {"image.png", "not a tamrel model or forest file", false, {"info", "image.png"}},
        {"huge.model:4", "at most 256", false, {"info", "huge.model"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        std::set<std::string> added;
        const RunResult result = run(c.arguments, added);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, 1);
        // Each case has one pair or image: eval has no figures of none.
        EXPECT_EQ(result.out, "");
        const std::vector<std::string> lines = linesOf(result.err);
        // Fatal, because lines[0] and, for a batch, lines[1] are read below.
        ASSERT_EQ(lines.size(), c.inBatch ? 2u : 1u) << result.err;
        EXPECT_EQ(lines[0].rfind(std::string("tamrel: ") + c.file + ":", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.fragment), std::string::npos) << lines[0];
        if (c.inBatch) {
            // The total is left open, since some rows give two pairs: the one with image16.png
            // reports 1 of 2, one with a single pair 1 of 1.
            EXPECT_EQ(lines[1].rfind("tamrel: " + c.arguments[0] + ": 1 of ", 0), 0u) << lines[1];
        }
        // Nothing is written, not even classify's legend.
        EXPECT_EQ(added, std::set<std::string>{});
    }
}

// Guards a batch with bad inputs: classify reports each bad image in one line, still writes
// the others' results and prints a summary; train checks every pair, reports each bad one,
// writes no model and keeps an earlier file of the model's name; eval counts the good pairs
// alone.
TEST_F(CommandErrors, BatchReportsEachBadInputAndASummary) {
    const Scene second = twoColourScene(26, 20, 9);
    writeScene(dir, "second.png", "second_labels.png", second);

    // Calls runTamrel directly, because run would delete the out directory before its contents
    // could be looked at.
    const RunResult classified = runTamrel(
        dir.path(),
        {"classify", "-m", "colour.model", "-o", "out", "image.png", "notes.png", "second.png"});
    // One bad image is enough for status 1, even though the other two were classified and written.
    EXPECT_EQ(classified.exitCode, 1);
    // The bad image stands between two good ones, so this and the list of results show that the
    // run went on past it.
    EXPECT_EQ(linesOf(classified.err),
              (std::vector<std::string>{
                  "tamrel: notes.png: is not an image tamrel can read, or is damaged",
                  "tamrel: classify: 1 of 3 images could not be classified"}));
    std::vector<std::string> results;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("out"))) {
        results.push_back(entry.path().filename().string());
    }
    // A directory iterator gives its entries in no fixed order, so they are sorted before the
    // comparison.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results,
              (std::vector<std::string>{"image_colour.png", "image_labels.png", "legend.png",
                                        "second_colour.png", "second_labels.png"}));
    EXPECT_EQ(countDifferences(readStored(dir.file("out/second_labels.png")), second.labels), 0);
    // run did not make this directory and so will not remove it. It is cleared by hand, to leave
    // the directory as SetUp made it.
    std::filesystem::remove_all(dir.file("out"));

    std::set<std::string> added;
    // Written before the run, so run takes it for an input and leaves it in place to be read
    // afterwards.
    dir.writeBytes("kept.model", "an earlier model\n");
    // Of four pairs the second and the fourth are bad. --labels 6 is what puts label 7 out of
    // range, and image16.png differs in depth from the 8-bit images before it. That the fourth is
    // reported too shows that checking goes on after the first fault.
    const RunResult trained =
        run({"train", "-o", "kept.model", "image.png", "labels.png", "image.png", "labels7.png",
             "second.png", "second_labels.png", "image16.png", "labels.png", "--labels", "6"},
            added);
    EXPECT_EQ(trained.exitCode, 1);
    const std::vector<std::string> lines = linesOf(trained.err);
    ASSERT_EQ(lines.size(), 3u) << trained.err;
    // The faults come in the order of the pairs on the command line, and the summary last.
    EXPECT_EQ(lines[0].rfind("tamrel: labels7.png: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("tamrel: image16.png: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2],
              "tamrel: train: 2 of 4 pairs could not be used; kept.model was not written");
    // run notices new names only, so an overwritten model shows up nowhere but in its contents.
    EXPECT_EQ(readFile(dir.file("kept.model")), "an earlier model\n");

    // The good pair comes first and the bad one second, and the figures are still printed, with
    // status 1 to tell that they are partial.
    const RunResult evaluated = run({"eval", "--json", "-m", "colour.model", "second.png",
                                     "second_labels.png", "image.png", "labels7.png"},
                                    added);
    EXPECT_EQ(evaluated.exitCode, 1);
    EXPECT_EQ(linesOf(evaluated.err),
              (std::vector<std::string>{
                  "tamrel: labels7.png: holds label 7; the model knows labels 0 to 5",
                  "tamrel: eval: 1 of 2 pairs could not be used; the figures leave them out"}));
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
    // is no object, so the next line fails and shows the output.
    const nlohmann::json figures = nlohmann::json::parse(evaluated.out, nullptr, false);
    ASSERT_TRUE(figures.is_object()) << evaluated.out;
    // The 26 x 20 labels of the good pair make 520 pixels. Had the 30 x 24 pair been counted too,
    // the figure would be 520 + 720 = 1240.
    EXPECT_EQ(figures["pixels"], second.labels.total());
    // Covers both the train and the eval run above, which share the set.
    EXPECT_EQ(added, std::set<std::string>{});
}

}  // namespace
}  // namespace tamrel::test
