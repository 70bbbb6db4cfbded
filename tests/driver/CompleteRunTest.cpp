// The complete run as the program performs it, called in-process: what its options change and
// what it must keep.

#include "driver/CompleteRun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "driver/Passes.h"
#include "features/Patch.h"
#include "forest/RandomizedForest.h"
#include "support/LabelColours.h"
#include "support/ScratchDir.h"

namespace tamrel::test {
namespace {

// Left, a dark region where one pixel in four has label 1 and the others label 2; right, a
// bright region of label 2 alone. Label 1 is rare in training, so only a balanced forest gives
// the dark region label 1: there label 2 is three times as frequent, but it is seven times as
// frequent overall.
void writeImbalancedScene(const ScratchDir& dir) {
    cv::Mat image(40, 60, CV_8UC3);
    cv::Mat truth(40, 60, CV_8UC3, cv::Scalar::all(0));
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            const bool dark = x < 30;
            image.at<cv::Vec3b>(y, x) = dark ? cv::Vec3b(40, 40, 40) : cv::Vec3b(220, 220, 220);
            truth.at<cv::Vec3b>(y, x)[0] = dark && (x + y) % 4 == 0 ? 1 : 2;
        }
    }
    dir.writeImage("image.png", image);
    dir.writeImage("truth.png", truth);
}

// Guards the switch that the forest file does not hold: the run classifies with label
// balancing on, which changes the label of the dark region.
TEST(CompleteRun, ClassifiesWithLabelBalancing) {
    const ScratchDir dir;
    writeImbalancedScene(dir);
    CompleteRunOptions options;
    options.directory = dir.path();
    options.seed = 4;
    std::ostringstream console;
    runComplete(dir.file("image.png"), dir.file("truth.png"), console, console, options);

    const cv::Mat classification = cv::imread(dir.file("classification.png"), cv::IMREAD_COLOR);
    ASSERT_FALSE(classification.empty());
    const cv::Vec3b drawn = classification.at<cv::Vec3b>(20, 12);
    EXPECT_EQ(drawn, expectedLabelColour(1));

    // The same forest without balancing gives label 2 there: the test tells the two apart.
    RandomizedForest unbalanced(placeholderForestParameters());
    unbalanced.load(dir.file("tamrel.rf"));
    const cv::Mat image = cv::imread(dir.file("image.png"), cv::IMREAD_COLOR);
    EXPECT_EQ(unbalanced.classify(Patch(image, 12, 20, patchSize)), 2u);
}

// A forest file of one tree that gives every patch label 5.
const char* const everythingFive =
    "depth, nb of trees, size of the patches and nb of classes:\n1 1 507 0 255 9\n\n"
    "Occurence of each label during training\n1 1 1 1 1 10 1 1 1 \n\n"
    "Tree : depth 1, 9 labels, patch size 507 0 255\n3 Nodes :\n0 S 507 0 255 0 1 300 0 \n"
    "1 L 0 0 0 0 0 9 0 0 0 \n2 L 0 0 0 0 0 9 0 0 0 \nEdges :\n0 1 1\n0 2 0\n\n\n";

// Guards a run against another run in the same directory: the forest that classifies is the
// one this run wrote, even when tamrel.rf is replaced between its writing and its reading.
TEST(CompleteRun, ClassifiesWithTheForestItWroteWhateverTheNameHoldsThen) {
    const ScratchDir alone;
    const ScratchDir raced;
    for (const ScratchDir* dir : {&alone, &raced}) {
        writeImbalancedScene(*dir);
        CompleteRunOptions options;
        options.directory = dir->path();
        options.seed = 9;
        if (dir == &raced) {
            // As another run replaces it: a new file renamed over the name.
            options.afterForestWritten = [dir] {
                dir->writeBytes("other.rf", everythingFive);
                ASSERT_EQ(
                    std::rename(dir->file("other.rf").c_str(), dir->file("tamrel.rf").c_str()), 0);
            };
        }
        std::ostringstream console;
        runComplete(dir->file("image.png"), dir->file("truth.png"), console, console, options);
        EXPECT_EQ(console.str(), "Training...OK!\nTesting...OK!\n");
    }
    EXPECT_EQ(readFile(raced.file("tamrel.rf")), everythingFive) << "the file was not replaced";
    EXPECT_EQ(readFile(raced.file("classification.png")),
              readFile(alone.file("classification.png")));
}

}  // namespace
}  // namespace tamrel::test
