#include "forest/TrainingIndex.h"

#include <gtest/gtest.h>

#include <sstream>

#include <opencv2/core.hpp>

#include "features/Patch.h"
#include "forest/FakeFeatureVectors.h"
#include "forest/ForestTrainer.h"
#include "forest/RandomGenerator.h"
#include "forest/RandomizedForest.h"
#include "forest/RoutingTable.h"
#include "forestfile/ForestWriter.h"

namespace tamrel {
namespace {

std::string textOf(const RandomizedForest& forest) {
    std::ostringstream text;
    text << forest;
    return text.str();
}

// Trains `forest` on every interior pixel of `image`, through a trainer and so through its
// index (patches), or directly by walking its trees (the same patches read through the plain
// interface), from the same seed; the forest is given back.
std::unique_ptr<RandomizedForest> trainOn(std::unique_ptr<RandomizedForest> forest,
                                          const cv::Mat& image, bool direct, std::uint32_t seed) {
    RandomGenerator::seed(seed);
    ForestTrainer trainer(std::move(forest));
    std::unique_ptr<RandomizedForest> walked = direct ? trainer.release() : nullptr;
    for (int x = 6; x < image.cols - 6; ++x) {
        for (int y = 6; y < image.rows - 6; ++y) {
            const Patch patch(image, x, y, 13);
            const auto label = static_cast<std::uint32_t>((x / 5 + y / 7) % 11);
            if (direct) {
                walked->train(PlainVector(patch), label);
            } else {
                trainer.train(patch, label);
            }
        }
    }
    return direct ? std::move(walked) : trainer.release();
}

// Training through the index grows the same trees, with the same tests drawn in the same order
// and the same counts, as training the trees directly: the forest files and the generator's
// state agree.
TEST(TrainingIndex, GrowsTheSameTreesAsDirectTraining) {
    const cv::Mat image = randomImage(40, 36, 9);
    for (const int depth : {0, 1, 2, 5, 12}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        std::string texts[2];
        std::uint64_t states[2];
        for (const bool direct : {false, true}) {
            auto forest = std::make_unique<RandomizedForest>(
                9, true, static_cast<std::uint32_t>(depth), 6, 507, 0.0, 255.0);
            RandomGenerator::seed(5);
            forest->reset();
            forest = trainOn(std::move(forest), image, direct, 77);
            states[direct] = RandomGenerator::state();
            texts[direct] = textOf(*forest);
        }
        EXPECT_EQ(texts[0], texts[1]);
        EXPECT_EQ(states[0], states[1]);
    }
}

// A forest read from a file, with trees of their own shapes and depths, then trained further,
// grows as it does when trained directly; so does one whose trees were changed by hand between
// two trainings, after which a trainer lays them out anew.
TEST(TrainingIndex, LoadedAndChangedForestsTrainAsDirectly) {
    const cv::Mat image = randomImage(30, 28, 4);
    auto source = std::make_unique<RandomizedForest>(9, false, 4, 3, 507, 0.0, 255.0);
    RandomGenerator::seed(8);
    source->reset();
    source = trainOn(std::move(source), image, true, 3);
    // One tree of another depth, with an inner node at its last level that has no children.
    const std::string extra =
        "Tree : depth 2, 9 labels, patch size 507 0 255\n3 Nodes :\n"
        "0 S 507 0 255 10 20 100 0 \n1 S 507 0 255 30 40 50 1 \n"
        "2 L 0 1 0 0 0 0 0 0 0 \nEdges :\n0 1 1\n1 2 0\n";
    std::string text = textOf(*source);
    text.replace(text.find("\n4 3 507"), 8, "\n4 4 507");
    text.insert(text.size() - 2, extra);

    std::string texts[2];
    for (const bool direct : {false, true}) {
        auto forest = std::make_unique<RandomizedForest>(2, false, 1, 1, 1, 0.0, 255.0);
        std::istringstream in(text);
        forest->load(in, "forest.rf");
        forest = trainOn(std::move(forest), image, direct, 21);
        // A tree changed by hand between samples must be seen by the next ones.
        RandomizedTree changed(forest->getTree(0));
        changed.train(PlainVector(Patch(image, 10, 10, 13)), 8);
        forest->replaceTree(0, changed);
        forest = trainOn(std::move(forest), image, direct, 22);
        texts[direct] = textOf(*forest);
    }
    EXPECT_EQ(texts[0], texts[1]);
}

// Forests of more trees than the walk takes in one group (12), of groups of eight with some
// left over, and of more than fit the walk's positions on the stack (64) train through the
// index exactly as their trees do when trained directly.
TEST(TrainingIndex, ForestsOfManyTreesGrowAsDirectly) {
    const cv::Mat image = randomImage(26, 24, 3);
    for (const std::uint32_t treeCount : {1u, 12u, 13u, 21u, 64u, 70u}) {
        SCOPED_TRACE("trees " + std::to_string(treeCount));
        std::string texts[2];
        for (const bool direct : {false, true}) {
            auto forest =
                std::make_unique<RandomizedForest>(9, false, 6, treeCount, 507, 0.0, 255.0);
            RandomGenerator::seed(treeCount);
            forest->reset();
            forest = trainOn(std::move(forest), image, direct, 99);
            texts[direct] = textOf(*forest);
        }
        EXPECT_EQ(texts[0], texts[1]);
    }
}

// A trainer that takes samples of other kinds between windows walks the trees for them and
// lays them out anew before the next window, so the index never counts into leaves it did not
// lay out.
TEST(TrainingIndex, SamplesThatAreNoWindowsMakeTheLayoutAnew) {
    const cv::Mat image = randomImage(30, 26, 6);
    std::string texts[2];
    for (const bool mixed : {false, true}) {
        auto forest = std::make_unique<RandomizedForest>(9, true, 8, 4, 507, 0.0, 255.0);
        RandomGenerator::seed(31);
        forest->reset();
        ForestTrainer trainer(std::move(forest));
        for (int x = 6; x < image.cols - 6; ++x) {
            for (int y = 6; y < image.rows - 6; ++y) {
                const Patch patch(image, x, y, 13);
                const auto label = static_cast<std::uint32_t>((x + y) % 9);
                if (mixed && (x + y) % 5 == 0) {
                    trainer.train(PlainVector(patch), label);
                } else {
                    trainer.train(patch, label);
                }
            }
        }
        texts[mixed] = textOf(trainer.getForest());
    }
    EXPECT_EQ(texts[0], texts[1]);
}

// Trees too deep for a routing table, or reading past the window, are not laid out; the
// window's shape decides what "past" is.
TEST(TrainingIndex, RefusesTreesThatDoNotFit) {
    std::vector<std::unique_ptr<RandomizedTree>> deep;
    deep.push_back(std::make_unique<RandomizedTree>(64, 3, 507, 0.0, 255.0));
    EXPECT_NE(TrainingIndex::make(deep, 3, WindowShape{13, 3}), nullptr);
    deep.push_back(std::make_unique<RandomizedTree>(65, 3, 507, 0.0, 255.0));
    EXPECT_EQ(TrainingIndex::make(deep, 3, WindowShape{13, 3}), nullptr);
    RandomizedForest wide(3, false, 4, 2, 19 * 19 * 3, 0.0, 255.0);
    wide.replaceTree(0, RandomizedTree(4, 3, SplitTest(19 * 19 * 3, 0.0, 255.0, 5, 9, 1, 1)));
    wide.replaceTree(1, RandomizedTree(4, 3, SplitTest(19 * 19 * 3, 0.0, 255.0, 800, 9, 1, 0)));
    EXPECT_FALSE(RoutingTable::fits(wide.getTrees(), WindowShape{13, 3}));
    EXPECT_TRUE(RoutingTable::fits(wide.getTrees(), WindowShape{19, 3}));
    // The same component 800 is channel 2 of a 17 x 17 window of three channels, and lies
    // past the end of a 16 x 16 one.
    EXPECT_TRUE(RoutingTable::fits(wide.getTrees(), WindowShape{17, 3}));
    EXPECT_FALSE(RoutingTable::fits(wide.getTrees(), WindowShape{16, 3}));
}

}  // namespace
}  // namespace tamrel
