// Training a forest in batches that threads share gives the forest that training one sample at
// a time gives, whatever the number of threads.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "features/Patch.h"
#include "features/WindowVector.h"
#include "forest/FakeFeatureVectors.h"
#include "forest/RandomizedForest.h"
#include "forestfile/ForestWriter.h"
#include "parallel/WorkerPool.h"

namespace tamrel {
namespace {

std::string textOf(const RandomizedForest& forest) {
    std::ostringstream out;
    out << forest;
    return out.str();
}

ForestParameters parametersFor(std::uint32_t trees, std::uint32_t depth) {
    ForestParameters parameters;
    parameters.labelCount = 5;
    parameters.balanceLabels = true;
    parameters.depth = depth;
    parameters.treeCount = trees;
    parameters.featureCount = 13 * 13 * 3;
    return parameters;
}

// Every interior pixel of `image`, column by column, with a label that follows the pixels.
std::vector<TrainingSample> samplesOf(const cv::Mat& image) {
    std::vector<TrainingSample> samples;
    for (int x = 6; x < image.cols - 6; ++x) {
        for (int y = 6; y < image.rows - 6; ++y) {
            TrainingSample sample;
            Patch(image, x, y, 13).byteWindow(sample.window);
            sample.label = static_cast<std::uint32_t>(image.at<cv::Vec3b>(y, x)[0]) % 5;
            samples.push_back(sample);
        }
    }
    return samples;
}

// Guards the threads' forest: batches of any size over any number of threads give, byte for
// byte, the forest file and the stream positions of training sample by sample, for forests
// of fewer and of more trees than threads, shallow and deep, and for training that goes on
// from a forest already grown. The last batch holds more samples than a batch is cut into,
// so that one slice is routed while the trees learn the one before, across the layouts that
// the growth makes anew.
TEST(RandomizedForestThreads, BatchesGiveTheForestOfOneSampleAtATime) {
    const cv::Mat image = randomImage(300, 260, 17);
    const std::vector<TrainingSample> samples = samplesOf(image);
    for (const auto& [trees, depth] : {std::pair{3u, 6u}, std::pair{10u, 12u}, std::pair{21u, 9u}}) {
        SCOPED_TRACE(std::to_string(trees) + " trees of depth " + std::to_string(depth));
        RandomizedForest oneByOne(parametersFor(trees, depth), 99);
        for (const TrainingSample& sample : samples) {
            oneByOne.train(WindowVector(sample.window), sample.label);
        }
        const std::string expected = textOf(oneByOne);
        for (const unsigned threads : {1u, 2u, 7u, 16u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            WorkerPool pool(threads);
            RandomizedForest batched(parametersFor(trees, depth), 99);
            // Uneven batches, the first small so that the trees grow while a batch runs.
            const std::size_t cuts[] = {0, 37, 900, 901, samples.size()};
            for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
                batched.trainBatch(samples.data() + cuts[i], cuts[i + 1] - cuts[i], pool);
            }
            EXPECT_EQ(textOf(batched), expected);
            EXPECT_EQ(batched.treeStreamStates(), oneByOne.treeStreamStates());
        }
    }
}

}  // namespace
}  // namespace tamrel
