#include "commands/SampleGroup.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <opencv2/core.hpp>

#include "forest/ForestTrainer.h"
#include "forest/RandomizedForest.h"
#include "forestfile/ForestWriter.h"
#include "parallel/WorkerPool.h"

namespace tamrel {
namespace {

constexpr int side = 5;

// A picture of noise, and every other interior pixel of it with a label of its green value.
struct Picture {
    cv::Mat image;
    TrainingPixels pixels;
};

Picture pictureOf(int width, int height, std::uint64_t seed) {
    Picture picture{cv::Mat(height, width, CV_8UC3), {}};
    cv::RNG(seed).fill(picture.image, cv::RNG::UNIFORM, 0, 256);
    for (int x = side / 2; x < width - side / 2; ++x) {
        for (int y = side / 2; y < height - side / 2; y += 2) {
            picture.pixels.positions.push_back(static_cast<std::uint32_t>(y * width + x));
            picture.pixels.labels.push_back(
                static_cast<std::uint8_t>(picture.image.at<cv::Vec3b>(y, x)[1] / 86));
        }
    }
    return picture;
}

// The forest text after training a group of both pictures, read as they are, with the seed,
// the samples before and the threads given.
std::string trainedText(const Picture& a, const Picture& b, std::uint64_t seed,
                        std::uint64_t before, unsigned threads, double* counted = nullptr) {
    ForestParameters parameters;
    parameters.labelCount = 3;
    parameters.depth = 7;
    parameters.treeCount = 3;
    parameters.featureCount = side * side * 3;
    auto forest = std::make_unique<RandomizedForest>(parameters, 11);
    GrowthOptions growth;
    growth.splitCandidates = 4;
    growth.splitAfter = 12;
    forest->setGrowthOptions(growth);
    ForestTrainer trainer(std::move(forest));
    SampleGroup group(side);
    for (const Picture* picture : {&a, &b}) {
        group.add(picture->image, 0, 0, picture->pixels, picture->image.cols, 0,
                  picture->pixels.positions.size());
    }
    EXPECT_EQ(group.size(), a.pixels.positions.size() + b.pixels.positions.size());
    WorkerPool pool(threads);
    group.train(trainer, seed, before, pool);
    EXPECT_TRUE(group.empty());
    if (counted != nullptr) {
        *counted = 0.0;
        for (std::uint32_t label = 0; label < 3; ++label) {
            *counted += trainer.getForest().getLabelHistogram().bin(label) - 1.0;
        }
    }
    std::ostringstream text;
    text << trainer.getForest();
    return text.str();
}

// Guards the shuffled order of a group: every sample of every picture is trained once, in an
// order that depends on the seed and the samples before the group and on nothing else, not on
// the number of threads.
TEST(SampleGroup, TrainsEverySampleOnceInAnOrderOfTheSeed) {
    const Picture a = pictureOf(30, 26, 1);
    const Picture b = pictureOf(22, 34, 2);
    double counted = 0.0;
    const std::string once = trainedText(a, b, 7, 0, 1, &counted);
    EXPECT_EQ(counted, static_cast<double>(a.pixels.positions.size() + b.pixels.positions.size()));
    EXPECT_EQ(trainedText(a, b, 7, 0, 4), once);
    EXPECT_NE(trainedText(a, b, 8, 0, 1), once);
    EXPECT_NE(trainedText(a, b, 7, 100, 1), once);
    EXPECT_NE(trainedText(b, a, 7, 0, 1), once) << "the group's samples keep their pictures";
}

}  // namespace
}  // namespace tamrel
