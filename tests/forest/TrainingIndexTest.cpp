#include "forest/TrainingIndex.h"

#include <gtest/gtest.h>

#include <sstream>

#include <opencv2/core.hpp>

#include "features/Patch.h"
#include "forest/FakeFeatureVectors.h"
#include "forest/RandomGenerator.h"
#include "forest/RandomizedForest.h"
#include "forestfile/ForestWriter.h"

namespace tamrel {
namespace {

std::string textOf(RandomizedForest& forest) {
    std::ostringstream text;
    text << forest;
    return text.str();
}

// Trains `forest` on every interior pixel of `image`, through the index (patches) or directly
// (the same patches read through the plain interface), from the same seed.
void trainOn(RandomizedForest& forest, const cv::Mat& image, bool direct, std::uint32_t seed) {
    RandomGenerator::seed(seed);
    for (int x = 6; x < image.cols - 6; ++x) {
        for (int y = 6; y < image.rows - 6; ++y) {
            const Patch patch(image, x, y, 13);
            const auto label = static_cast<std::uint32_t>((x / 5 + y / 7) % 11);
            if (direct) {
                forest.train(PlainVector(patch), label);
            } else {
                forest.train(patch, label);
            }
        }
    }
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
            RandomizedForest forest(9, true, static_cast<std::uint32_t>(depth), 6, 507, 0.0, 255.0);
            RandomGenerator::seed(5);
            forest.reset();
            trainOn(forest, image, direct, 77);
            states[direct] = RandomGenerator::state();
            texts[direct] = textOf(forest);
        }
        EXPECT_EQ(texts[0], texts[1]);
        EXPECT_EQ(states[0], states[1]);
    }
}

// A forest read from a file, with trees of their own shapes and depths, then trained further,
// grows as it does when trained directly; so does one whose trees were changed by hand between
// samples.
TEST(TrainingIndex, LoadedAndChangedForestsTrainAsDirectly) {
    const cv::Mat image = randomImage(30, 28, 4);
    RandomizedForest source(9, false, 4, 3, 507, 0.0, 255.0);
    RandomGenerator::seed(8);
    source.reset();
    trainOn(source, image, true, 3);
    // One tree of another depth, with an inner node at its last level that has no children.
    const std::string extra =
        "Tree : depth 2, 9 labels, patch size 507 0 255\n3 Nodes :\n"
        "0 S 507 0 255 10 20 100 0 \n1 S 507 0 255 30 40 50 1 \n"
        "2 L 0 1 0 0 0 0 0 0 0 \nEdges :\n0 1 1\n1 2 0\n";
    std::string text = textOf(source);
    text.replace(text.find("\n4 3 507"), 8, "\n4 4 507");
    text.insert(text.size() - 2, extra);

    std::string texts[2];
    for (const bool direct : {false, true}) {
        RandomizedForest forest(2, false, 1, 1, 1, 0.0, 255.0);
        std::istringstream in(text);
        forest.load(in, "forest.rf");
        trainOn(forest, image, direct, 21);
        // A leaf changed by hand between samples must be seen by the next ones.
        forest.getTree(0).train(PlainVector(Patch(image, 10, 10, 13)), 8);
        trainOn(forest, image, direct, 22);
        texts[direct] = textOf(forest);
    }
    EXPECT_EQ(texts[0], texts[1]);
}

// Trees too deep for a layout, reading past the patch, or for patches that are not square are
// not indexed.
TEST(TrainingIndex, RefusesTreesThatDoNotFit) {
    RandomizedForest deep(3, false, 20, 2, 507, 0.0, 255.0);
    EXPECT_EQ(TrainingIndex::make(deep.getTrees(), 3, 507), nullptr);
    RandomizedForest wide(3, false, 4, 2, 19 * 19 * 3, 0.0, 255.0);
    wide.getTree(1).copyFrom(
        RandomizedTree(4, 3, SplitTest(19 * 19 * 3, 0.0, 255.0, 800, 9, 1, 0)));
    EXPECT_EQ(TrainingIndex::make(wide.getTrees(), 3, 507), nullptr);
    EXPECT_NE(TrainingIndex::make(wide.getTrees(), 3, 19 * 19 * 3), nullptr);
    EXPECT_EQ(TrainingIndex::make(wide.getTrees(), 3, 19 * 19 * 3 + 1), nullptr);
}

}  // namespace
}  // namespace tamrel
