// End-to-end runs of the tamrel program through training, the forest file and classification.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cli/RunTamrel.h"
#include "forest/RandomizedForest.h"

namespace tamrel::test {
namespace {

// Left of the column `split` dark blue with label 2, from it on bright yellow with label 5; the
// truth's other channels hold noise that must not matter.
void writeTwoColourScene(const ScratchDir& dir, int width, int height, int split) {
    cv::Mat image(height, width, CV_8UC3);
    cv::Mat truth(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool left = x < split;
            image.at<cv::Vec3b>(y, x) = left ? cv::Vec3b(120, 20, 10) : cv::Vec3b(30, 230, 240);
            truth.at<cv::Vec3b>(y, x) = cv::Vec3b(left ? 2 : 5, static_cast<unsigned char>(x * y),
                                                  static_cast<unsigned char>(x + y));
        }
    }
    dir.writeImage("image.png", image);
    dir.writeImage("truth.png", truth);
}

// A complete run prints the two lines, writes the three files, and its forest file holds the
// label counts of the interior; on an easy scene the classification equals the ground truth.
TEST(CompleteRun, WritesAllFilesAndClassifiesAnEasySceneCorrectly) {
    const ScratchDir dir;
    const int width = 40;
    const int height = 31;
    const int split = 20;
    writeTwoColourScene(dir, width, height, split);

    const RunResult run = runTamrel(dir.path(), {"image.png", "truth.png"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Training...OK!\nTesting...OK!\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"classification.png", "ground_truth.png",
                                                       "image.png", "tamrel.rf", "truth.png"}));

    RandomizedForest forest(2, false, 1, 1, 1, 0.0, 255.0);
    forest.load(dir.file("tamrel.rf"));
    EXPECT_EQ(forest.getLabelCount(), 9u);
    EXPECT_EQ(forest.getTreeCount(), 10u);
    EXPECT_EQ(forest.getDepth(), 12u);
    EXPECT_EQ(forest.getFeatureCount(), 507u);
    const double rows = height - 12;
    for (std::uint32_t label = 0; label < 9; ++label) {
        const double interior = label == 2   ? (split - 6) * rows
                                : label == 5 ? (width - 6 - split) * rows
                                             : 0.0;
        EXPECT_EQ(forest.getLabelHistogram().bin(label), 1.0 + interior) << "label " << label;
    }

    const cv::Mat truth = cv::imread(dir.file("ground_truth.png"), cv::IMREAD_UNCHANGED);
    const cv::Mat classification = cv::imread(dir.file("classification.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(classification.size(), truth.size());
    ASSERT_EQ(classification.type(), CV_8UC3);
    // Every patch lies in one colour or straddles the edge; those that lie in one must be right.
    for (int y = 6; y < height - 6; ++y) {
        for (int x = 6; x < width - 6; ++x) {
            if (x + 6 < split || x - 6 >= split) {
                EXPECT_EQ(classification.at<cv::Vec3b>(y, x), truth.at<cv::Vec3b>(y, x))
                    << "pixel " << x << "," << y;
            }
        }
    }
    const cv::Mat frame = classification.clone();
    frame(cv::Rect(6, 6, width - 12, height - 12)).setTo(cv::Scalar::all(0));
    EXPECT_EQ(cv::countNonZero(frame.reshape(1)), 0) << "the 6-pixel frame is drawn";
}

// An image without interior trains nothing: the forest is saved as constructed and both
// renderings are black.
TEST(CompleteRun, EmptyInteriorWritesTheUntrainedForest) {
    const ScratchDir dir;
    writeTwoColourScene(dir, 12, 40, 6);
    const RunResult run = runTamrel(dir.path(), {"image.png", "truth.png"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Training...OK!\nTesting...OK!\n");
    const std::string text = readFile(dir.file("tamrel.rf"));
    EXPECT_NE(text.find("\n12 10 507 0 255 9\n\nOccurence of each label during training\n"
                        "1 1 1 1 1 1 1 1 1 \n"),
              std::string::npos);
    EXPECT_EQ(text.find(" L "), std::string::npos) << "an untrained forest has no leaves";
    for (const char* name : {"ground_truth.png", "classification.png"}) {
        const cv::Mat rendering = cv::imread(dir.file(name), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(rendering.size(), cv::Size(12, 40)) << name;
        EXPECT_EQ(cv::countNonZero(rendering.reshape(1)), 0) << name;
    }
}

}  // namespace
}  // namespace tamrel::test
