// End-to-end runs of `tamrel eval`: its figures as a table and as JSON, the orientation of its
// confusion matrix, and the pixels it leaves out.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cli/CommandFixtures.h"

namespace tamrel::test {
namespace {

nlohmann::json evalJson(const ScratchDir& dir, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"eval", "--json"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const RunResult run = runTamrel(dir.path(), command);
    if (run.exitCode != 0 || !run.err.empty()) {
        ADD_FAILURE() << "eval exited " << run.exitCode << ": " << run.err;
        return nullptr;
    }
    try {
        return nlohmann::json::parse(run.out);
    } catch (const nlohmann::json::exception& error) {
        ADD_FAILURE() << "eval --json printed no JSON (" << error.what() << "): " << run.out;
        return nullptr;
    }
}

// The line of `text` that starts with `start`, or an empty string.
std::string lineStarting(const std::string& text, const std::string& start) {
    for (const std::string& line : linesOf(text)) {
        if (line.rfind(start, 0) == 0) {
            return line;
        }
    }
    return {};
}

// Guards the figures on an easy scene, which a model classifies without a fault: accuracy and
// mean IoU 1, each label's figures (none for labels without pixels), a diagonal confusion
// matrix; the same in the table as in the JSON.
TEST(EvalCommand, EasySceneScoresOneInTheTableAndTheJson) {
    const ScratchDir dir;
    writeScene(dir, "training.png", "training_labels.png", twoColourScene(40, 30, 20));
    const Scene other = twoColourScene(36, 28, 15);
    writeScene(dir, "other.png", "other_labels.png", other);
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "m.model", {"training.png", "training_labels.png"}));
    const std::uint64_t left = 15 * 28;
    const std::uint64_t right = 21 * 28;

    const nlohmann::json json = evalJson(dir, {"-m", "m.model", "other.png", "other_labels.png"});
    EXPECT_EQ(json["accuracy"], 1.0);
    EXPECT_EQ(json["mean_iou"], 1.0);
    ASSERT_EQ(json["per_label"].size(), 6u);
    for (std::uint32_t label = 0; label < 6; ++label) {
        SCOPED_TRACE("label " + std::to_string(label));
        const nlohmann::json& figures = json["per_label"][label];
        EXPECT_EQ(figures["label"], label);
        const bool present = label == 2 || label == 5;
        for (const char* measure : {"precision", "recall", "iou"}) {
            EXPECT_EQ(figures[measure], present ? nlohmann::json(1.0) : nlohmann::json(nullptr))
                << measure;
        }
        EXPECT_EQ(figures["support"], label == 2 ? left : label == 5 ? right : 0);
    }
    ASSERT_EQ(json["confusion"].size(), 6u);
    for (std::uint32_t truth = 0; truth < 6; ++truth) {
        ASSERT_EQ(json["confusion"][truth].size(), 6u);
        for (std::uint32_t classified = 0; classified < 6; ++classified) {
            const std::uint64_t want = truth != classified ? 0
                                       : truth == 2        ? left
                                       : truth == 5        ? right
                                                           : 0;
            EXPECT_EQ(json["confusion"][truth][classified], want) << truth << ", " << classified;
        }
    }

    const RunResult table =
        runTamrel(dir.path(), {"eval", "-m", "m.model", "other.png", "other_labels.png"});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(table.err, "");
    EXPECT_EQ(lineStarting(table.out, "accuracy"), "accuracy  1.0000");
    EXPECT_EQ(lineStarting(table.out, "mean IoU"), "mean IoU  1.0000");
    EXPECT_EQ(lineStarting(table.out, "2 "), "2           1.0000   1.0000   1.0000          420");
    EXPECT_EQ(lineStarting(table.out, "0 "), "0                -        -        -            0");
}

// Guards the orientation of the confusion matrix and the figures it gives: the truth marks a
// block of the left region, which the model labels 2, as label 5, so those pixels count in
// row 5, column 2, label 5 loses recall and label 2 precision.
TEST(EvalCommand, ConfusionRowsAreTheTruth) {
    const ScratchDir dir;
    const Scene scene = twoColourScene(36, 28, 15);
    writeScene(dir, "image.png", "labels.png", scene);
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "m.model", {"image.png", "labels.png"}));
    cv::Mat truth = scene.labels.clone();
    truth(cv::Rect(2, 3, 5, 4)).setTo(5);
    dir.writeImage("truth.png", truth);

    const nlohmann::json json = evalJson(dir, {"-m", "m.model", "image.png", "truth.png"});
    const double block = 20;
    const double twos = 15 * 28 - block;
    const double fives = 21 * 28;
    EXPECT_EQ(json["confusion"][5][2], block);
    EXPECT_EQ(json["confusion"][2][5], 0);
    EXPECT_EQ(json["confusion"][2][2], twos);
    EXPECT_EQ(json["confusion"][5][5], fives);
    const nlohmann::json& two = json["per_label"][2];
    const nlohmann::json& five = json["per_label"][5];
    EXPECT_DOUBLE_EQ(two["precision"].get<double>(), twos / (twos + block));
    EXPECT_DOUBLE_EQ(two["recall"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(two["iou"].get<double>(), twos / (twos + block));
    EXPECT_EQ(two["support"], twos);
    EXPECT_DOUBLE_EQ(five["precision"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(five["recall"].get<double>(), fives / (fives + block));
    EXPECT_DOUBLE_EQ(five["iou"].get<double>(), fives / (fives + block));
    EXPECT_EQ(five["support"], fives + block);
    EXPECT_DOUBLE_EQ(json["accuracy"].get<double>(), (twos + fives) / (twos + fives + block));
    EXPECT_DOUBLE_EQ(json["mean_iou"].get<double>(),
                     (twos / (twos + block) + fives / (fives + block)) / 2);
}

// Guards the pixels left out: --ignore leaves out those whose truth holds the value, by
// default the value the model was trained to ignore, and --ignore replaces it.
TEST(EvalCommand, IgnoredPixelsAreNotCounted) {
    const ScratchDir dir;
    const Scene scene = twoColourScene(36, 28, 15);
    cv::Mat scribbles(scene.labels.size(), CV_8UC1, cv::Scalar(0));
    scribbles(cv::Rect(6, 6, 6, 16)).setTo(2);
    scribbles(cv::Rect(20, 6, 10, 16)).setTo(5);
    writeScene(dir, "image.png", "labels.png", scene);
    dir.writeImage("scribbles.png", scribbles);
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "ignoring.model", {"--ignore", "0", "image.png", "scribbles.png"}));
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "dense.model", {"image.png", "labels.png"}));
    // The truth with a block of 0, unlabelled.
    cv::Mat truth = scene.labels.clone();
    truth(cv::Rect(0, 0, 30, 10)).setTo(0);
    dir.writeImage("truth.png", truth);
    const auto count = [&truth](unsigned char label) {
        return static_cast<std::uint64_t>(cv::countNonZero(truth == label));
    };
    // The same truth in 16 bits, the block 300: a value beyond a byte.
    cv::Mat wide;
    truth.convertTo(wide, CV_16U);
    wide(cv::Rect(0, 0, 30, 10)).setTo(300);
    dir.writeImage("wide.png", wide);

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* truth;
        std::map<std::uint32_t, std::uint64_t> support;
    };
    const Case cases[] = {
        {"the model's ignore value",
         {"-m", "ignoring.model"},
         "truth.png",
         {{2, count(2)}, {5, count(5)}}},
        {"--ignore replaces the model's",
         {"-m", "ignoring.model", "--ignore", "5"},
         "truth.png",
         {{0, count(0)}, {2, count(2)}}},
        {"--ignore for a model without one",
         {"-m", "dense.model", "--ignore", "2"},
         "truth.png",
         {{0, count(0)}, {5, count(5)}}},
        {"an ignore value beyond a byte",
         {"-m", "dense.model", "--ignore", "300"},
         "wide.png",
         {{2, count(2)}, {5, count(5)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"image.png", c.truth});
        const nlohmann::json json = evalJson(dir, arguments);
        ASSERT_TRUE(json.is_object());
        std::map<std::uint32_t, std::uint64_t> support;
        std::uint64_t pixels = 0;
        for (const nlohmann::json& figures : json["per_label"]) {
            if (figures["support"] != 0) {
                support[figures["label"].get<std::uint32_t>()] = figures["support"];
                pixels += figures["support"].get<std::uint64_t>();
            }
        }
        EXPECT_EQ(support, c.support);
        EXPECT_EQ(json["pixels"], pixels);
    }
}

// Guards JPEG truths: refused with the advice to pass --allow-lossy-labels, which eval takes
// as train does.
TEST(EvalCommand, LossyTruthIsTakenWhenAllowed) {
    const ScratchDir dir;
    const Scene scene = twoColourScene(36, 28, 15);
    writeScene(dir, "image.png", "labels.png", scene);
    dir.writeImage("labels.jpg", scene.labels);
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "m.model", {"image.png", "labels.png"}));
    const RunResult refused =
        runTamrel(dir.path(), {"eval", "-m", "m.model", "image.png", "labels.jpg"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("--allow-lossy-labels"), std::string::npos) << refused.err;
    const nlohmann::json json =
        evalJson(dir, {"-m", "m.model", "--allow-lossy-labels", "image.png", "labels.jpg"});
    EXPECT_EQ(json["pixels"], scene.labels.total());
}

}  // namespace
}  // namespace tamrel::test
