// The complete run as the program performs it, called in-process: what its options change and
// what it must keep.

#include "driver/CompleteRun.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tamrel::test
