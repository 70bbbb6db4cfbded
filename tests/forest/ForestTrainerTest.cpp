// Training a forest through its trainer, in batches that threads share, gives the forest that
// training it one sample at a time gives, whatever the number of threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "features/Patch.h"
#include "features/WindowVector.h"
#include "forest/FakeFeatureVectors.h"
#include "forest/ForestTrainer.h"
#include "forest/LeafNode.h"
#include "forest/RandomizedForest.h"
#include "forest/TrainingSample.h"
#include "forest/TreeEdge.h"
#include "forestfile/ForestWriter.h"
#include "parallel/WorkStopped.h"
#include "parallel/WorkerPool.h"

namespace tamrel {
namespace {

// The forest file's text and, for the growing leaves it does not show, their candidates'
// tests and counts, in pre-order.
std::string textOf(const RandomizedForest& forest) {
    std::ostringstream out;
    out << forest;
    for (const RandomizedTree* root : forest.getTrees()) {
        std::vector<const RandomizedTree*> nodes;
        std::vector<TreeEdge> edges;
        root->collectNodes(nodes, edges);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (!nodes[i]->isLeaf()) {
                continue;
            }
            const SplitCandidates* candidates =
                static_cast<const LeafNode&>(*nodes[i]).getCandidates();
            if (candidates == nullptr) {
                continue;
            }
            out << "growing " << i << " " << candidates->getSeen() << ":";
            for (const SplitTest& test : candidates->getTests()) {
                out << " " << test;
            }
            for (const double count : candidates->getCounts()) {
                out << " " << count;
            }
            out << "\n";
        }
    }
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
TEST(ForestTrainer, BatchesGiveTheForestOfOneSampleAtATime) {
    const cv::Mat image = randomImage(300, 260, 17);
    const std::vector<TrainingSample> samples = samplesOf(image);
    struct Case {
        std::uint32_t trees;
        std::uint32_t depth;
        GrowthOptions growth;
    };
    const Case cases[] = {
        {3, 6, {}},
        {10, 12, {}},
        {21, 9, {}},
        {4, 10, {1, 0, true}},
        {6, 12, {8, 40, false}},
        {5, 14, {12, 25, true}},
    };
    for (const Case& c : cases) {
        const std::uint32_t trees = c.trees;
        const std::uint32_t depth = c.depth;
        SCOPED_TRACE(std::to_string(trees) + " trees of depth " + std::to_string(depth) + ", " +
                     std::to_string(c.growth.splitCandidates) + " candidates after " +
                     std::to_string(c.growth.splitAfter) + (c.growth.bagging ? ", bagging" : ""));
        RandomizedForest oneByOne(parametersFor(trees, depth), 99);
        oneByOne.setGrowthOptions(c.growth);
        for (const TrainingSample& sample : samples) {
            oneByOne.train(WindowVector(sample.window), sample.label);
        }
        const std::string expected = textOf(oneByOne);
        const bool grown = c.growth != GrowthOptions{};
        for (const unsigned threads :
             grown ? std::vector<unsigned>{7u} : std::vector<unsigned>{1u, 2u, 7u, 16u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            WorkerPool pool(threads);
            auto forest = std::make_unique<RandomizedForest>(parametersFor(trees, depth), 99);
            forest->setGrowthOptions(c.growth);
            ForestTrainer batched(std::move(forest));
            // Uneven batches, the first small so that the trees grow while a batch runs.
            const std::size_t cuts[] = {0, 37, 900, 901, samples.size()};
            for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
                batched.trainBatch(samples.data() + cuts[i], cuts[i + 1] - cuts[i], pool);
            }
            EXPECT_EQ(textOf(batched.getForest()), expected);
            EXPECT_EQ(batched.getForest().treeStreamStates(), oneByOne.treeStreamStates());
        }
    }
}

// Samples of an array that ask `pool` to stop once `stopAt` of them have been made.
class StoppingSamples final : public SampleSource {
  public:
    StoppingSamples(const std::vector<TrainingSample>& samples, WorkerPool& pool,
                    std::size_t stopAt)
        : samples(samples), pool(pool), stopAt(stopAt) {}
    std::size_t size() const override { return samples.size(); }
    void fill(std::size_t first, std::size_t many, TrainingSample* out) const override {
        std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first),
                  samples.begin() + static_cast<std::ptrdiff_t>(first + many), out);
        if (first + many >= stopAt) {
            pool.requestStop();
        }
        made.fetch_add(many);
    }
    mutable std::atomic<std::size_t> made{0};

  private:
    const std::vector<TrainingSample>& samples;
    WorkerPool& pool;
    std::size_t stopAt;
};

// Guards an interrupted batch: a stop asked of the pool while a large batch trains ends it with
// WorkStopped long before every sample is made, on one thread (sample by sample) as on several
// (in slices), and the forest that it leaves half trained can still be released.
TEST(ForestTrainer, StopsABatchWhenItsPoolIsAskedTo) {
    const cv::Mat image = randomImage(160, 160, 23);
    const std::vector<TrainingSample> samples = samplesOf(image);
    ASSERT_GT(samples.size(), 20000u);
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        WorkerPool pool(threads);
        ForestTrainer trainer(std::make_unique<RandomizedForest>(parametersFor(4, 10), 5));
        const StoppingSamples source(samples, pool, 5000);
        EXPECT_THROW(trainer.trainBatch(source, pool), WorkStopped);
        EXPECT_LT(source.made.load(), samples.size() / 2);
        EXPECT_NE(trainer.release(), nullptr);
    }
}

}  // namespace
}  // namespace tamrel
