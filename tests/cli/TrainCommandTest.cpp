// End-to-end runs of `tamrel train`: what the model records, which pixels it is trained on, and
// the label images and images it reads. What a model was trained on is read back through
// `tamrel info --json`, whose label counts are the pixels each label was trained with.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/CommandFixtures.h"

namespace tamrel::test {
namespace {

// The model file without its first two lines (format and settings): the forest itself.
std::string forestText(const std::string& model) {
    std::size_t at = model.find('\n');
    at = at == std::string::npos ? at : model.find('\n', at + 1);
    return at == std::string::npos ? std::string() : model.substr(at + 1);
}

// Labels 0, 1 and 3 in regions of different sizes, none symmetric, and an image that follows
// them.
Scene threeRegionScene() {
    Scene scene{cv::Mat(24, 30, CV_8UC3), cv::Mat(24, 30, CV_8UC1)};
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 30; ++x) {
            const unsigned char label = x < 10 ? 0 : (y < 12 ? 1 : 3);
            scene.labels.at<unsigned char>(y, x) = label;
            scene.image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<unsigned char>(60 * label), 90,
                                                        static_cast<unsigned char>(x));
        }
    }
    return scene;
}

// Guards reproducibility: the same seed, inputs and options give the same bytes; another seed
// another forest; and a run without a seed records the one it drew, which gives its model
// again.
TEST(TrainCommand, TheSeedDecidesTheModelByteForByte) {
    const ScratchDir dir;
    writeScene(dir, "image.png", "labels.png", twoColourScene(30, 24, 14));
    const std::vector<std::string> pair = {"--trees", "3", "image.png", "labels.png"};
    std::vector<std::string> withSeed7 = pair;
    withSeed7.insert(withSeed7.end(), {"--seed", "7"});
    std::vector<std::string> withSeed8 = pair;
    withSeed8.insert(withSeed8.end(), {"--seed", "8"});
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "first.model", withSeed7));
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "again.model", withSeed7));
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "other.model", withSeed8));
    const std::string first = readFile(dir.file("first.model"));
    ASSERT_FALSE(forestText(first).empty()) << first;
    EXPECT_TRUE(readFile(dir.file("again.model")) == first) << "the same seed gave another model";
    EXPECT_NE(forestText(readFile(dir.file("other.model"))), forestText(first))
        << "another seed gave the same forest";

    std::vector<std::string> drawn = {"train", "-q", "-o", "drawn.model"};
    drawn.insert(drawn.end(), pair.begin(), pair.end());
    const RunResult run = runTamrel(dir.path(), drawn);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const nlohmann::json info = infoJson(dir, "drawn.model");
    ASSERT_TRUE(info["seed"].is_number_unsigned()) << info.dump();
    std::vector<std::string> again = pair;
    again.insert(again.end(), {"--seed", std::to_string(info["seed"].get<std::uint64_t>())});
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "redrawn.model", again));
    EXPECT_TRUE(readFile(dir.file("redrawn.model")) == readFile(dir.file("drawn.model")))
        << "the recorded seed does not give the model again";
}

// Guards the model's directory: -o a/b/m.model makes the directories that are missing and
// writes the model there, byte for byte the one written beside the images; a run that fails
// makes none.
TEST(TrainCommand, MakesTheMissingDirectoriesOfTheModel) {
    const ScratchDir dir;
    writeScene(dir, "image.png", "labels.png", twoColourScene(30, 24, 14));
    const std::vector<std::string> pair = {"--trees", "2", "image.png", "labels.png"};
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "here.model", pair));
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "a/b/m.model", pair));
    EXPECT_TRUE(readFile(dir.file("a/b/m.model")) == readFile(dir.file("here.model")));

    const RunResult failed =
        runTamrel(dir.path(), {"train", "-o", "c/d/m.model", "image.png", "missing.png"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"a", "here.model", "image.png", "labels.png"}));
}

// Guards what a model records: its options, the channels of its images, what it ignored and
// how much it was trained on; and the defaults when no option is given.
TEST(TrainCommand, TheModelRecordsItsSettings) {
    const ScratchDir dir;
    const Scene scene = threeRegionScene();
    writeScene(dir, "image.png", "labels.png", scene);
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "set.model",
                                       {"--patch", "7", "--trees", "3", "--depth", "5", "--ignore",
                                        "1", "--seed", "42", "image.png", "labels.png"}));
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "plain.model", {"image.png", "labels.png"}));

    const nlohmann::json set = infoJson(dir, "set.model");
    EXPECT_EQ(set["file"], "model");
    EXPECT_EQ(set["program"], std::string("tamrel ") + TAMREL_VERSION);
    EXPECT_EQ(set["patch"], 7);
    EXPECT_EQ(set["trees"], 3);
    EXPECT_EQ(set["per_tree"].size(), 3u);
    EXPECT_EQ(set["depth"], 5);
    EXPECT_LE(set["depth_reached"].get<int>(), 5);
    EXPECT_EQ(set["channels"], 3);
    EXPECT_EQ(set["ignore"], 1);
    EXPECT_EQ(set["seed"], 42);
    EXPECT_EQ(set["sittings"], 1);
    EXPECT_EQ(set["tested_positions"].size(), 7u);
    // A 7 x 7 patch reaches 3 pixels from its centre: the interior is larger than with 13.
    const auto counts = interiorCounts(scene.labels, 3, 1u);
    EXPECT_EQ(trainedCounts(set), counts);
    std::uint64_t samples = 0;
    for (const auto& [label, count] : counts) {
        samples += count;
    }
    EXPECT_EQ(set["samples"], samples);

    const nlohmann::json plain = infoJson(dir, "plain.model");
    EXPECT_EQ(plain["patch"], 13);
    EXPECT_EQ(plain["trees"], 10);
    EXPECT_EQ(plain["depth"], 12);
    EXPECT_EQ(plain["ignore"], nullptr);
    EXPECT_EQ(plain["seed"], 1);
    EXPECT_EQ(trainedCounts(plain), interiorCounts(scene.labels, 6));
}

// Guards the numbers of the command line: decimal, leading zeros and all (a conversion that
// took "011" as octal gave 9 x 9 patches while the patch check saw 11), up to 2^64 - 1.
TEST(TrainCommand, NumbersAreDecimal) {
    const ScratchDir dir;
    writeScene(dir, "image.png", "labels.png", twoColourScene(30, 24, 14));
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "zeros.model",
                                       {"--patch", "011", "--trees", "010", "--depth", "03",
                                        "--seed", "010", "image.png", "labels.png"}));
    const nlohmann::json zeros = infoJson(dir, "zeros.model");
    EXPECT_EQ(zeros["patch"], 11);
    EXPECT_EQ(zeros["trees"], 10);
    EXPECT_EQ(zeros["depth"], 3);
    EXPECT_EQ(zeros["seed"], 10);
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "largest.model",
                   {"--trees", "1", "--seed", "18446744073709551615", "image.png", "labels.png"}));
    EXPECT_EQ(infoJson(dir, "largest.model")["seed"], 18446744073709551615u);
}

// Guards the label images of numbers as annotation tools write them: each gives the model
// exactly the labels of the scene, pixel for pixel (a 16-bit file scaled to 8 bits would make
// every label 0; an indexed PNG read as colours would swap labels, since its palette's colours
// do not follow its indices).
TEST(TrainCommand, ReadsLabelImagesOfEveryKind) {
    const Scene scene = threeRegionScene();
    cv::Mat sixteen;
    scene.labels.convertTo(sixteen, CV_16U);
    // Index i is drawn with blue 3 - i, so that the first stored channel of the colours holds
    // other values than the indices.
    const std::vector<cv::Vec3b> palette = {{200, 0, 3}, {10, 80, 2}, {0, 160, 1}, {90, 240, 0}};
    // Numbers saved as a colour image, every channel the same, and with an alpha channel too.
    cv::Mat colour;
    cv::cvtColor(scene.labels, colour, cv::COLOR_GRAY2BGR);
    cv::Mat withAlpha;
    cv::cvtColor(scene.labels, withAlpha, cv::COLOR_GRAY2BGRA);
    struct Case {
        const char* kind;
        std::string name;
        std::function<void(const std::string&)> write;
    };
    const Case cases[] = {
        {"8-bit grey PNG", "labels.png",
         [&](const std::string& path) { cv::imwrite(path, scene.labels); }},
        {"16-bit grey PNG", "labels.png",
         [&](const std::string& path) { cv::imwrite(path, sixteen); }},
        {"16-bit grey TIFF", "labels.tif",
         [&](const std::string& path) { cv::imwrite(path, sixteen); }},
        {"indexed PNG, 8-bit indices", "labels.png",
         [&](const std::string& path) { writePalettePng(path, scene.labels, palette, 8); }},
        {"indexed PNG, 2-bit indices", "labels.png",
         [&](const std::string& path) { writePalettePng(path, scene.labels, palette, 2); }},
        {"colour PNG of greys", "labels.png",
         [&](const std::string& path) { cv::imwrite(path, colour); }},
        {"colour PNG of greys with alpha", "labels.png",
         [&](const std::string& path) { cv::imwrite(path, withAlpha); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const ScratchDir dir;
        dir.writeImage("image.png", scene.image);
        c.write(dir.file(c.name));
        const cv::Mat stored = cv::imread(dir.file(c.name), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(stored.empty());
        ASSERT_NO_FATAL_FAILURE(trainModel(dir, "m.model", {"--trees", "2", "image.png", c.name}));
        const nlohmann::json info = infoJson(dir, "m.model");
        EXPECT_EQ(info["labels"].size(), 4u) << "the largest label is 3";
        EXPECT_EQ(trainedCounts(info), interiorCounts(scene.labels, 6));
    }
}

// Guards training from scribbles: with --ignore 0 only the scribbled interior pixels are
// trained, scribbles in the 6-pixel frame are not, and label 0 still counts among the labels.
TEST(TrainCommand, IgnoreTrainsOnlyTheScribbledPixels) {
    const ScratchDir dir;
    const Scene scene = twoColourScene(40, 30, 20);
    cv::Mat scribbles(scene.labels.size(), CV_8UC1, cv::Scalar(0));
    cv::line(scribbles, {8, 10}, {15, 12}, cv::Scalar(2));
    cv::line(scribbles, {25, 16}, {33, 20}, cv::Scalar(5), 2);
    cv::line(scribbles, {1, 1}, {38, 1}, cv::Scalar(5));  // in the frame: never trained
    dir.writeImage("image.png", scene.image);
    dir.writeImage("scribbles.png", scribbles);
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "m.model", {"--ignore", "0", "image.png", "scribbles.png"}));

    const nlohmann::json info = infoJson(dir, "m.model");
    const auto scribbled = interiorCounts(scribbles, 6, 0u);
    ASSERT_EQ(scribbled.size(), 2u);
    EXPECT_EQ(trainedCounts(info), scribbled);
    EXPECT_EQ(info["samples"], scribbled.at(2) + scribbled.at(5));
    EXPECT_EQ(info["ignore"], 0);
    EXPECT_EQ(info["labels"].size(), 6u);
}

// Guards the label count: by default the largest label of all pairs + 1, whichever pair holds
// it; --labels sets it.
TEST(TrainCommand, LabelCountIsTheLargestLabelPlusOneOrAsGiven) {
    const ScratchDir dir;
    const Scene small = twoColourScene(30, 20, 15);  // labels 2 and 5
    Scene large = threeRegionScene();                // labels 0, 1 and 3
    large.labels.setTo(7, large.labels == 3);
    writeScene(dir, "small.png", "small_labels.png", small);
    writeScene(dir, "large.png", "large_labels.png", large);
    auto both = interiorCounts(small.labels, 6);
    for (const auto& [label, count] : interiorCounts(large.labels, 6)) {
        both[label] += count;
    }
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::size_t labels;
    };
    const Case cases[] = {
        {"largest label in the second pair",
         {"small.png", "small_labels.png", "large.png", "large_labels.png"},
         8},
        {"largest label in the first pair",
         {"large.png", "large_labels.png", "small.png", "small_labels.png"},
         8},
        {"--labels beyond the largest",
         {"--labels", "12", "small.png", "small_labels.png", "large.png", "large_labels.png"},
         12},
        {"--labels just above the largest",
         {"--labels", "8", "small.png", "small_labels.png", "large.png", "large_labels.png"},
         8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"--trees", "2"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ASSERT_NO_FATAL_FAILURE(trainModel(dir, "m.model", arguments));
        const nlohmann::json info = infoJson(dir, "m.model");
        EXPECT_EQ(info["labels"].size(), c.labels);
        EXPECT_EQ(trainedCounts(info), both);
    }
}

// Guards --list: relative paths in the list are taken from the list's directory, not the
// working directory; absolute paths, comments and blank lines are taken as they are; and the
// pairs of the list come on top of those of the command line.
TEST(TrainCommand, ListFilePathsAreRelativeToTheList) {
    const ScratchDir dir;
    dir.makeDirectory("data");
    dir.makeDirectory("lists");
    const Scene a = twoColourScene(30, 20, 15);
    const Scene b = threeRegionScene();
    const Scene c = twoColourScene(26, 26, 9);
    writeScene(dir, "data/a.png", "data/a_labels.png", a);
    writeScene(dir, "b.png", "b_labels.png", b);
    writeScene(dir, "c.png", "c_labels.png", c);
    dir.writeBytes("lists/pairs.tsv", "# image\tlabels\n../data/a.png\t../data/a_labels.png\n\n" +
                                          dir.file("b.png") + "\t" + dir.file("b_labels.png") +
                                          "\n");
    ASSERT_NO_FATAL_FAILURE(trainModel(
        dir, "m.model", {"--trees", "2", "--list", "lists/pairs.tsv", "c.png", "c_labels.png"}));
    auto all = interiorCounts(a.labels, 6);
    for (const Scene* scene : {&b, &c}) {
        for (const auto& [label, count] : interiorCounts(scene->labels, 6)) {
            all[label] += count;
        }
    }
    EXPECT_EQ(trainedCounts(infoJson(dir, "m.model")), all);
}

// Guards the images a model is trained on: a grey image gives a one-channel model; an alpha
// channel is dropped, said once for all pairs, and the model is the one of the same images
// without alpha, a grey one for a grey PNG with alpha (which the decoder gives as four
// channels).
TEST(TrainCommand, GreyImagesGiveGreyModelsAndAlphaIsDropped) {
    const ScratchDir dir;
    const Scene scene = twoColourScene(30, 24, 14);
    cv::Mat grey;
    cv::cvtColor(scene.image, grey, cv::COLOR_BGR2GRAY);
    cv::Mat withAlpha;
    cv::cvtColor(scene.image, withAlpha, cv::COLOR_BGR2BGRA);
    // An alpha that varies, so that a model reading it would differ.
    for (int y = 0; y < withAlpha.rows; ++y) {
        for (int x = 0; x < withAlpha.cols; ++x) {
            withAlpha.at<cv::Vec4b>(y, x)[3] = static_cast<unsigned char>(40 + 7 * x + 3 * y);
        }
    }
    cv::Mat greyWithAlpha;
    cv::extractChannel(withAlpha, greyWithAlpha, 3);
    cv::merge(std::vector<cv::Mat>{grey, greyWithAlpha}, greyWithAlpha);
    dir.writeImage("colour.png", scene.image);
    dir.writeImage("grey.png", grey);
    dir.writeImage("alpha.png", withAlpha);
    dir.writeImage("alpha2.png", withAlpha);
    writeGreyAlphaPng(dir.file("grey_alpha.png"), greyWithAlpha);
    dir.writeImage("labels.png", scene.labels);

    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "grey.model", {"grey.png", "labels.png"}));
    const nlohmann::json info = infoJson(dir, "grey.model");
    EXPECT_EQ(info["channels"], 1);
    EXPECT_EQ(trainedCounts(info), interiorCounts(scene.labels, 6));

    const RunResult run =
        runTamrel(dir.path(), {"train", "--seed", "3", "-o", "alpha.model", "alpha.png",
                               "labels.png", "alpha2.png", "labels.png"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    int alphaLines = 0;
    for (const std::string& line : linesOf(run.err)) {
        if (line.find("alpha channel") != std::string::npos) {
            ++alphaLines;
            EXPECT_EQ(line.rfind("tamrel: warning: alpha.png", 0), 0u) << line;
        }
    }
    EXPECT_EQ(alphaLines, 1) << run.err;
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "colour.model",
                   {"--seed", "3", "colour.png", "labels.png", "colour.png", "labels.png"}));
    EXPECT_TRUE(readFile(dir.file("alpha.model")) == readFile(dir.file("colour.model")))
        << "the alpha channel changed the model";

    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "grey_alpha.model", {"grey_alpha.png", "labels.png"}));
    EXPECT_EQ(infoJson(dir, "grey_alpha.model")["channels"], 1);
    EXPECT_TRUE(readFile(dir.file("grey_alpha.model")) == readFile(dir.file("grey.model")))
        << "the alpha channel changed the grey model";
}

// Guards --allow-lossy-labels: the JPEG label file that is refused without it is trained on.
TEST(TrainCommand, LossyLabelsAreTakenWhenAllowed) {
    const ScratchDir dir;
    const Scene scene = twoColourScene(30, 24, 14);
    dir.writeImage("image.png", scene.image);
    dir.writeImage("labels.jpg", scene.labels);
    const RunResult refused =
        runTamrel(dir.path(), {"train", "-o", "m.model", "image.png", "labels.jpg"});
    EXPECT_EQ(refused.exitCode, 1);
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "m.model", {"--allow-lossy-labels", "image.png", "labels.jpg"}));
    const nlohmann::json info = infoJson(dir, "m.model");
    std::uint64_t samples = 0;
    for (const auto& [label, count] : interiorCounts(scene.labels, 6)) {
        samples += count;
    }
    EXPECT_EQ(info["samples"], samples);
}

}  // namespace
}  // namespace tamrel::test
