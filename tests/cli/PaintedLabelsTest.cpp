// End-to-end runs of train, classify, eval and info on labels as people paint them: label
// images painted in colours (numbered automatically or by a table), names of labels, and the
// mistakes of label images that are refused or warned of.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/CommandFixtures.h"

namespace tamrel::test {
namespace {

bool exists(const ScratchDir& dir, const std::string& name) {
    return std::filesystem::exists(dir.file(name));
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// Three regions, labels 1, 2 and 3, each a colour and a texture of its own.
Scene regionsScene() {
    Scene scene{cv::Mat(48, 60, CV_8UC3), cv::Mat(48, 60, CV_8UC1)};
    for (int y = 0; y < scene.image.rows; ++y) {
        for (int x = 0; x < scene.image.cols; ++x) {
            const int label = x < 20 ? 1 : (x < 40 ? 2 : 3);
            const int grain = (x * 7 + y * 13) % 11;
            scene.labels.at<unsigned char>(y, x) = static_cast<unsigned char>(label);
            scene.image.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<unsigned char>(70 * label),
                          static_cast<unsigned char>(200 - 50 * label + grain),
                          static_cast<unsigned char>(40 + grain * 3));
        }
    }
    return scene;
}

// Strokes across each region: the label there, 0 elsewhere.
cv::Mat scribblesOf(const Scene& scene) {
    cv::Mat strokes(scene.labels.size(), CV_8UC1, cv::Scalar(0));
    for (const int x : {10, 30, 50}) {
        cv::line(strokes, {x - 4, 8}, {x + 3, 40}, cv::Scalar(255), 2);
    }
    cv::Mat scribbles(scene.labels.size(), CV_8UC1, cv::Scalar(0));
    scene.labels.copyTo(scribbles, strokes);
    return scribbles;
}

// Labels 1, 2 and 3 painted in colours whose #rrggbb grow with them, as auto numbers them;
// every other label value in `background`.
const cv::Vec3b paint[] = {{0, 0, 0}, {178, 114, 0}, {115, 158, 0}, {233, 180, 86}};

cv::Mat painted(const cv::Mat& labels, const cv::Vec3b& background = {0, 0, 0}) {
    cv::Mat colours(labels.size(), CV_8UC3,
                    cv::Scalar(background[0], background[1], background[2]));
    for (int y = 0; y < labels.rows; ++y) {
        for (int x = 0; x < labels.cols; ++x) {
            const int label = labels.at<unsigned char>(y, x);
            if (label >= 1 && label <= 3) {
                colours.at<cv::Vec3b>(y, x) = paint[label];
            }
        }
    }
    return colours;
}

// The forest of a model file: everything after its settings line.
std::string forestOf(const std::string& model) {
    const std::size_t first = model.find('\n');
    return model.substr(model.find('\n', first + 1) + 1);
}

// Guards the main path of labels painted in colours: numbered by auto in the order of their
// colours, they train the very forest of the same scribbles saved as numbers; the model records
// the colours, classify draws the labels in them, and eval reads a truth painted in them.
TEST(PaintedLabels, ColoursTrainTheForestOfTheirNumbers) {
    const ScratchDir dir;
    const Scene scene = regionsScene();
    dir.writeImage("image.png", scene.image);
    dir.writeImage("numbers.png", scribblesOf(scene));
    dir.writeImage("colours.png", painted(scribblesOf(scene)));
    dir.writeImage("truth.png", scene.labels);
    dir.writeImage("truth_painted.png", painted(scene.labels));
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "numbers.model", {"--ignore", "0", "image.png", "numbers.png"}));
    const RunResult run =
        runTamrel(dir.path(), {"train", "-o", "colours.model", "--seed", "1", "--label-colours",
                               "auto", "image.png", "colours.png"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = linesOf(run.err);
    ASSERT_EQ(lines.size(), 4u) << run.err;
    EXPECT_EQ(lines[0].rfind("tamrel: train: label 1 is #0072b2, ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("tamrel: train: label 2 is #009e73, ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("tamrel: train: label 3 is #56b4e9, ", 0), 0u) << lines[2];
    EXPECT_EQ(forestOf(readFile(dir.file("colours.model"))),
              forestOf(readFile(dir.file("numbers.model"))));

    const nlohmann::json info = infoJson(dir, "colours.model");
    EXPECT_EQ(info["painted_in_colours"], true);
    EXPECT_EQ(info["unlabelled_colour"], "#000000");
    EXPECT_EQ(info["ignore"], 0);
    EXPECT_EQ(info["labels"][2]["colour"], "#009e73");

    ASSERT_EQ(runTamrel(dir.path(), {"classify", "-m", "colours.model", "-o", "out", "image.png"})
                  .exitCode,
              0);
    const cv::Mat labels = readStored(dir.file("out/image_labels.png"));
    const cv::Mat colours = readStored(dir.file("out/image_colour.png"));
    ASSERT_EQ(colours.type(), CV_8UC3);
    for (const int x : {5, 30, 55}) {
        const int label = labels.at<unsigned char>(24, x);
        EXPECT_EQ(label, scene.labels.at<unsigned char>(24, x));
        EXPECT_EQ(colours.at<cv::Vec3b>(24, x), paint[label]) << "label " << label;
    }

    const RunResult byColours = runTamrel(
        dir.path(), {"eval", "-m", "colours.model", "--json", "image.png", "truth_painted.png"});
    const RunResult byNumbers =
        runTamrel(dir.path(), {"eval", "-m", "numbers.model", "--json", "image.png", "truth.png"});
    ASSERT_EQ(byColours.exitCode, 0) << byColours.err;
    ASSERT_EQ(byNumbers.exitCode, 0) << byNumbers.err;
    EXPECT_EQ(nlohmann::json::parse(byColours.out)["confusion"],
              nlohmann::json::parse(byNumbers.out)["confusion"]);
}

// Guards the walk-through's pictures: its scribbles as an image editor saves them, in colours on
// black, train through auto the very forest of its numbered scribbles, and classify draws the
// labels in those colours.
TEST(PaintedLabels, TheWalkThroughsColourScribblesTrainItsForest) {
    const ScratchDir dir;
    const std::string examples = TAMREL_EXAMPLES;
    const std::string picture = examples + "/textures_a.png";
    ASSERT_EQ(runTamrel(dir.path(), {"train", "-o", "numbers.model", "--ignore", "0", "--seed", "1",
                                     picture, examples + "/textures_a_scribbles.png"})
                  .exitCode,
              0);
    const RunResult run =
        runTamrel(dir.path(), {"train", "-o", "colours.model", "--label-colours", "auto", "--seed",
                               "1", picture, examples + "/textures_a_scribbles_colour.png"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(forestOf(readFile(dir.file("colours.model"))),
              forestOf(readFile(dir.file("numbers.model"))));
    ASSERT_EQ(
        runTamrel(dir.path(), {"classify", "-m", "colours.model", "-o", "out", picture}).exitCode,
        0);
    const cv::Mat labels = readStored(dir.file("out/textures_a_labels.png"));
    const cv::Mat colours = readStored(dir.file("out/textures_a_colour.png"));
    const cv::Mat scribbles = readStored(examples + "/textures_a_scribbles.png");
    const cv::Mat painted = readStored(examples + "/textures_a_scribbles_colour.png");
    ASSERT_EQ(painted.type(), CV_8UC3);
    // Where a stroke was painted and the model gives its label back, the output has its colour.
    std::size_t compared = 0;
    for (int y = 0; y < labels.rows; ++y) {
        for (int x = 0; x < labels.cols; ++x) {
            const int label = scribbles.at<unsigned char>(y, x);
            if (label != 0 && labels.at<unsigned char>(y, x) == label) {
                ASSERT_EQ(colours.at<cv::Vec3b>(y, x), painted.at<cv::Vec3b>(y, x))
                    << "at " << x << "," << y;
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 1000u);
}

// Guards a table of colours with names: its numbers, not the colours' order, make the labels;
// the names reach info, eval's table and JSON; a colour the table lacks is refused, naming it.
TEST(PaintedLabels, ATableGivesNumbersAndNames) {
    const ScratchDir dir;
    const Scene scene = regionsScene();
    dir.writeImage("image.png", scene.image);
    dir.writeImage("colours.png", painted(scribblesOf(scene)));
    dir.writeImage("truth_painted.png", painted(scene.labels));
    dir.writeBytes("labels.txt",
                   "# colour  label  name\n"
                   "#56b4e9   1      sky\n"
                   "\n"
                   "#0072B2\t3\tdeep water\r\n"
                   "#009e73   2      grass\n");
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "m.model", {"--label-colours", "labels.txt", "image.png", "colours.png"}));
    const nlohmann::json info = infoJson(dir, "m.model");
    EXPECT_EQ(info["labels"][1]["name"], "sky");
    EXPECT_EQ(info["labels"][1]["colour"], "#56b4e9");
    EXPECT_EQ(info["labels"][3]["name"], "deep water");
    EXPECT_EQ(info["labels"][0]["name"], nullptr);
    // The scribbles of region 1 were painted #0072b2, which the table makes label 3.
    EXPECT_EQ(trainedCounts(info)[3], interiorCounts(scribblesOf(scene), 6, 0)[1]);

    const RunResult table =
        runTamrel(dir.path(), {"eval", "-m", "m.model", "image.png", "truth_painted.png"});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_NE(table.out.find("label  name"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("3      deep water"), std::string::npos) << table.out;
    const RunResult json = runTamrel(
        dir.path(), {"eval", "-m", "m.model", "--json", "image.png", "truth_painted.png"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(nlohmann::json::parse(json.out)["per_label"][2]["name"], "grass");

    cv::Mat stray = painted(scene.labels);
    stray.at<cv::Vec3b>(20, 33) = cv::Vec3b(1, 2, 3);
    dir.writeImage("stray.png", stray);
    const RunResult refused =
        runTamrel(dir.path(), {"eval", "-m", "m.model", "image.png", "stray.png"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("tamrel: stray.png: 1 pixels of 1 colour that are no label's, "
                               "such as #030201 at pixel 33, 20"),
              std::string::npos)
        << refused.err;
}

// Guards the tables that cannot be read as one: each refused with its file and line.
TEST(PaintedLabels, MalformedTablesAreRefusedAtTheirLine) {
    const ScratchDir dir;
    const Scene scene = regionsScene();
    dir.writeImage("image.png", scene.image);
    dir.writeImage("colours.png", painted(scribblesOf(scene)));
    const struct {
        const char* text;
        const char* where;
        const char* fragment;
    } cases[] = {
        {"#0072b2 1\nblue 2\n", "table.txt:2", "expected a colour #rrggbb, got 'blue'"},
        {"#0072b2 0\n", "table.txt:1", "a number from 1 to 255 (0 is for unlabelled pixels)"},
        {"#0072b2 256\n", "table.txt:1", "got '256'"},
        {"#0072b2\n", "table.txt:1", "got ''"},
        {"#0072b2 1\n#0072b2 2\n", "table.txt:2", "#0072b2 is label 1 already"},
        {"#0072b2 1\n#009e73 1\n", "table.txt:2", "label 1 has a colour already"},
        {"#000000 1\n", "table.txt:1", "is the colour of unlabelled pixels"},
        {"#0072b2 1 a,b\n", "table.txt:1", "the name 'a,b' holds a comma"},
        {"# nothing but a comment\n", "table.txt", "names no label"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        dir.writeBytes("table.txt", c.text);
        const RunResult run = runTamrel(dir.path(), {"train", "-o", "m.model", "--label-colours",
                                                     "table.txt", "image.png", "colours.png"});
        EXPECT_EQ(run.exitCode, 1);
        const std::vector<std::string> lines = linesOf(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_EQ(lines[0].rfind(std::string("tamrel: ") + c.where + ": ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.fragment), std::string::npos) << lines[0];
    }
}

// Guards what is unlabelled: pixels whose alpha is below half, whatever their colour, and with
// --ignore-colour none no colour at all; the forest is again that of the numbers.
TEST(PaintedLabels, TransparentPixelsAreUnlabelled) {
    const ScratchDir dir;
    const Scene scene = regionsScene();
    const cv::Mat scribbles = scribblesOf(scene);
    dir.writeImage("image.png", scene.image);
    dir.writeImage("numbers.png", scribbles);
    cv::Mat layer;
    cv::cvtColor(painted(scribbles, {255, 255, 255}), layer, cv::COLOR_BGR2BGRA);
    for (int y = 0; y < layer.rows; ++y) {
        for (int x = 0; x < layer.cols; ++x) {
            layer.at<cv::Vec4b>(y, x)[3] = scribbles.at<unsigned char>(y, x) == 0 ? 20 : 255;
        }
    }
    dir.writeImage("layer.png", layer);
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "numbers.model", {"--ignore", "0", "image.png", "numbers.png"}));
    const RunResult run =
        runTamrel(dir.path(), {"train", "-q", "-o", "layer.model", "--seed", "1", "--label-colours",
                               "auto", "--ignore-colour", "none", "image.png", "layer.png"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(forestOf(readFile(dir.file("layer.model"))),
              forestOf(readFile(dir.file("numbers.model"))));
    EXPECT_EQ(infoJson(dir, "layer.model")["unlabelled_colour"], nullptr);
}

// Guards resuming labels painted in colours: a new colour gets the next label with auto and is
// refused without it; a table that gives a colour another label, colours for a model of
// numbers, and another colour of unlabelled pixels are refused.
TEST(PaintedLabels, ResumingKeepsTheColoursLabels) {
    const ScratchDir dir;
    const Scene scene = regionsScene();
    const cv::Mat scribbles = scribblesOf(scene);
    dir.writeImage("image.png", scene.image);
    dir.writeImage("numbers.png", scribbles);
    dir.writeImage("colours.png", painted(scribbles));
    cv::Mat more = painted(scribbles);
    cv::line(more, {2, 44}, {57, 44}, cv::Scalar(0, 0, 255), 2);
    dir.writeImage("more.png", more);
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "m.model", {"--label-colours", "auto", "image.png", "colours.png"}));
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "numbers.model", {"--ignore", "0", "image.png", "numbers.png"}));

    const RunResult grown =
        runTamrel(dir.path(), {"train", "--resume", "m.model", "-o", "grown.model",
                               "--label-colours", "auto", "image.png", "more.png"});
    ASSERT_EQ(grown.exitCode, 0) << grown.err;
    EXPECT_NE(grown.err.find("label 4 is #ff0000"), std::string::npos) << grown.err;
    const nlohmann::json info = infoJson(dir, "grown.model");
    EXPECT_EQ(info["labels"][1]["colour"], "#0072b2");
    EXPECT_EQ(info["labels"][4]["colour"], "#ff0000");

    dir.writeBytes("swapped.txt", "#009e73 1\n#0072b2 2\n#56b4e9 3\n");
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* fragment;
    } refused[] = {
        {{"train", "--resume", "m.model", "-o", "r.model", "image.png", "more.png"},
         1,
         "more.png: "},
        {{"train", "--resume", "m.model", "-o", "r.model", "--label-colours", "swapped.txt",
          "image.png", "colours.png"},
         2,
         "label 1 is #0072b2 in the model"},
        {{"train", "--resume", "m.model", "-o", "r.model", "--label-colours", "auto",
          "--ignore-colour", "#ffffff", "image.png", "colours.png"},
         2,
         "--ignore-colour would change the colour of unlabelled pixels"},
        {{"train", "--resume", "numbers.model", "-o", "r.model", "--label-colours", "auto",
          "image.png", "colours.png"},
         2,
         "numbers.model was trained on label images of numbers"},
        {{"train", "-o", "r.model", "--label-colours", "auto", "--ignore", "0", "image.png",
          "colours.png"},
         2,
         "--ignore is for label images of numbers"},
        {{"train", "-o", "r.model", "--ignore-colour", "#ffffff", "image.png", "numbers.png"},
         2,
         "--ignore-colour is for label images painted in colours"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(joined(c.arguments));
        const RunResult run = runTamrel(dir.path(), c.arguments);
        EXPECT_EQ(run.exitCode, c.status) << run.err;
        EXPECT_NE(run.err.find(c.fragment), std::string::npos) << run.err;
        EXPECT_FALSE(exists(dir, "r.model"));
    }
}

// Guards names of labels painted as numbers: given with --names, recorded, shown by info and
// kept when resuming, which may add names but not rename; malformed lists are refused.
TEST(PaintedLabels, NamesOfNumberedLabels) {
    const ScratchDir dir;
    const Scene scene = regionsScene();
    dir.writeImage("image.png", scene.image);
    dir.writeImage("numbers.png", scribblesOf(scene));
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "m.model",
                   {"--ignore", "0", "--names", "1=brick,3=sky=blue", "image.png", "numbers.png"}));
    const nlohmann::json info = infoJson(dir, "m.model");
    EXPECT_EQ(info["labels"][1]["name"], "brick");
    EXPECT_EQ(info["labels"][3]["name"], "sky=blue");
    EXPECT_EQ(info["painted_in_colours"], false);
    const RunResult text = runTamrel(dir.path(), {"info", "m.model"});
    EXPECT_NE(text.out.find("#56b4e9  brick"), std::string::npos) << text.out;

    ASSERT_EQ(runTamrel(dir.path(), {"train", "-q", "--resume", "m.model", "-o", "more.model",
                                     "--names", "2=grass,1=brick", "image.png", "numbers.png"})
                  .exitCode,
              0);
    EXPECT_EQ(infoJson(dir, "more.model")["labels"][2]["name"], "grass");
    EXPECT_EQ(infoJson(dir, "more.model")["labels"][1]["name"], "brick");

    for (const std::string names : {"1=rock", "1", "=x", "1=", "1=a,1=b", "300=x"}) {
        SCOPED_TRACE(names);
        const std::vector<std::string> arguments =
            names == "1=rock"
                ? std::vector<std::string>{"train", "--resume",  "m.model",
                                           "-o",    "r.model",   "--names",
                                           names,   "image.png", "numbers.png"}
                : std::vector<std::string>{"train",   "-o",  "r.model",   "--ignore",   "0",
                                           "--names", names, "image.png", "numbers.png"};
        const RunResult run = runTamrel(dir.path(), arguments);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
        EXPECT_FALSE(exists(dir, "r.model"));
    }
}

// Guards the label images that are most likely mistakes: a mask of 0 and 255 and scribbles
// trained without --ignore are warned of, naming the file and what to pass; a single label is
// refused unless --allow-one-label.
TEST(PaintedLabels, LikelyMistakesAreWarnedOrRefused) {
    const ScratchDir dir;
    const Scene scene = regionsScene();
    dir.writeImage("image.png", scene.image);
    dir.writeImage("numbers.png", scribblesOf(scene));
    dir.writeImage("mask.png", (scene.labels == 2));
    dir.writeImage("one.png", cv::Mat(scene.labels.size(), CV_8UC1, cv::Scalar(4)));
    const struct {
        const char* labels;
        const char* warning;
    } warned[] = {
        {"mask.png",
         "tamrel: warning: mask.png: holds only 0 and 255, as a mask does: they train as labels 0 "
         "and 255 of a model of 256 labels; to train them as labels 1 and 2, pass "
         "--label-colours auto --ignore-colour none"},
        {"numbers.png", "tamrel: warning: numbers.png: label 0 holds "},
    };
    for (const auto& c : warned) {
        SCOPED_TRACE(c.labels);
        const RunResult run =
            runTamrel(dir.path(), {"train", "-o", "m.model", "image.png", c.labels});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err.rfind(c.warning, 0), 0u) << run.err;
    }
    const RunResult strokes =
        runTamrel(dir.path(), {"train", "-o", "m.model", "image.png", "numbers.png"});
    EXPECT_NE(strokes.err.find("if 0 marks unlabelled pixels, pass --ignore 0"), std::string::npos)
        << strokes.err;
    // Dense labels of large regions are no scribbles, and scribbles with --ignore no mistake.
    dir.writeImage("dense.png", scene.labels);
    for (const std::vector<std::string>& quiet :
         {std::vector<std::string>{"train", "-q", "-o", "m.model", "image.png", "dense.png"},
          std::vector<std::string>{"train", "-q", "-o", "m.model", "--ignore", "0", "image.png",
                                   "numbers.png"}}) {
        const RunResult run = runTamrel(dir.path(), quiet);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
    }

    const RunResult one =
        runTamrel(dir.path(), {"train", "-o", "one.model", "image.png", "one.png"});
    EXPECT_EQ(one.exitCode, 1);
    EXPECT_EQ(linesOf(one.err),
              (std::vector<std::string>{
                  "tamrel: train: every pixel trained holds label 4, and a model of one label "
                  "gives it everywhere; label the other classes too, or pass --allow-one-label; "
                  "one.model was not written"}));
    EXPECT_FALSE(exists(dir, "one.model"));
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "one.model", {"--allow-one-label", "image.png", "one.png"}));
}

}  // namespace
}  // namespace tamrel::test
