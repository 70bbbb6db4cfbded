#include "forest/RandomizedForest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "forest/FakeFeatureVectors.h"
#include "forest/LeafNode.h"
#include "forest/RandomGenerator.h"
#include "forest/SplitTest.h"
#include "forestfile/ForestWriter.h"
#include "histogram/Histogram.h"
#include "histogram/HistogramOperationError.h"
#include "support/HistogramBins.h"

namespace tamrel {
namespace {

using test::binsOf;

void expectBinsNear(const Histogram& histogram, const std::vector<double>& expected) {
    ASSERT_EQ(histogram.getSize(), expected.size());
    for (std::uint32_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(histogram.bin(i), expected[i], 1e-12) << "bin " << i;
    }
}

std::vector<int> nodeCounts(const RandomizedForest& forest) {
    std::vector<int> counts;
    for (const auto& tree : forest.getTrees()) {
        counts.push_back(tree->countNodes());
    }
    return counts;
}

std::vector<std::vector<double>> posteriors(const IClassifier& classifier,
                                            const std::vector<VectorFeatures>& probes) {
    std::vector<std::vector<double>> result;
    for (const VectorFeatures& features : probes) {
        result.push_back(binsOf(classifier.posterior(features)));
    }
    return result;
}

// Two vectors that every root test of a forest over 4 components with thresholds from 10 to 20
// sends different ways: `low` lies below every threshold and `high` above, and `low` rises
// where `high` falls, so every comparison of two components disagrees as well.
const VectorFeatures low({0, 1, 2, 3});
const VectorFeatures high({30, 29, 28, 27});

RandomizedForest separatingForest(bool balanceLabels, std::uint32_t depth = 3) {
    return RandomizedForest(3, balanceLabels, depth, 10, 4, 10.0, 20.0);
}

// Guards that an untrained forest gives every label the same probability and so classifies
// everything as the first label.
TEST(RandomizedForest, NewForestClassifiesEverythingAsZero) {
    const RandomizedForest forest(9, true, 12, 10, 507, 0.0, 255.0);
    for (const VectorFeatures& features : randomVectors(1, 20, 507)) {
        expectBinsNear(forest.posterior(features), std::vector<double>(9, 1.0 / 9));
        EXPECT_EQ(forest.classify(features), 0u);
    }
}

// Guards that training reaches every tree and counts the label once in the label histogram,
// a label of labelCount or more in bin label mod labelCount, in the leaves as well.
TEST(RandomizedForest, TrainCountsTheLabelInEveryTreeAndInTheLabelHistogram) {
    const VectorFeatures features = randomVectors(2, 1, 507).front();
    for (const std::uint32_t label : {3u, 9u, 13u, 17u, 100u}) {
        SCOPED_TRACE(::testing::Message() << "label " << label);
        RandomizedForest forest(9, true, 12, 10, 507, 0.0, 255.0);
        forest.train(features, label);
        std::vector<double> expected(9, 1.0);
        expected[label % 9] = 2.0;
        EXPECT_EQ(binsOf(forest.getLabelHistogram()), expected);
        EXPECT_EQ(nodeCounts(forest), std::vector<int>(10, 13));
        std::vector<double> leafBins(9, 0.0);
        leafBins[label % 9] = 1.0;
        for (const auto& tree : forest.getTrees()) {
            ASSERT_NE(tree->findLeaf(features), nullptr);
            EXPECT_EQ(binsOf(*tree->findLeaf(features)->getHistogram()), leafBins);
        }
    }
}

// Guards the posterior of trees that all reach a leaf with counts 0, 3, 1: the plain average,
// and with balancing the counts divided by the label frequencies 1, 5, 2 (out of 8) before
// normalizing, which still favours label 1.
TEST(RandomizedForest, PosteriorAveragesLeafDistributions) {
    struct Case {
        bool balanceLabels;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {false, {0.0, 0.75, 0.25}},
        {true, {0.0, 4.8 / 8.8, 4.0 / 8.8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "balanceLabels " << c.balanceLabels);
        RandomizedForest forest = separatingForest(c.balanceLabels);
        for (const std::uint32_t label : {1u, 1u, 1u, 2u}) {
            forest.train(low, label);
        }
        forest.train(high, 1);
        ASSERT_EQ(binsOf(forest.getLabelHistogram()), (std::vector<double>{1, 5, 2}));
        for (const auto& tree : forest.getTrees()) {
            ASSERT_NE(tree->findLeaf(low), nullptr);
            ASSERT_EQ(binsOf(*tree->findLeaf(low)->getHistogram()), (std::vector<double>{0, 3, 1}));
        }
        const Histogram posterior = forest.posterior(low);
        expectBinsNear(posterior, c.expected);
        EXPECT_EQ(posterior.getTotal(), 1.0);
        EXPECT_EQ(forest.classify(low), 1u);
        // The label counts are only read.
        EXPECT_EQ(binsOf(forest.getLabelHistogram()), (std::vector<double>{1, 5, 2}));
    }
}

// Guards that setBalanceLabels takes effect with the next posterior.
TEST(RandomizedForest, SetBalanceLabelsSwitchesThePosterior) {
    RandomizedForest forest = separatingForest(false);
    for (const std::uint32_t label : {1u, 1u, 1u, 2u}) {
        forest.train(low, label);
    }
    forest.train(high, 1);
    forest.setBalanceLabels(true);
    EXPECT_TRUE(forest.getBalanceLabels());
    expectBinsNear(forest.posterior(low), {0.0, 4.8 / 8.8, 4.0 / 8.8});
    forest.setBalanceLabels(false);
    expectBinsNear(forest.posterior(low), {0.0, 0.75, 0.25});
}

// Guards that a tree whose path ends at a missing child counts as the uniform distribution,
// balanced or not.
TEST(RandomizedForest, MissingChildCountsAsUniform) {
    for (const bool balanceLabels : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "balanceLabels " << balanceLabels);
        RandomizedForest forest = separatingForest(balanceLabels);
        forest.train(high, 1);
        forest.train(high, 1);
        for (const auto& tree : forest.getTrees()) {
            ASSERT_EQ(tree->findLeaf(low), nullptr);
        }
        expectBinsNear(forest.posterior(low), {1.0 / 3, 1.0 / 3, 1.0 / 3});
        EXPECT_EQ(forest.classify(low), 0u);
    }
}

// Guards that a forest's trees cannot be changed behind its back: what its const accessors
// yield is a const tree, and a const tree offers no way to change its nodes. Changes go
// through the forest (replaceTree, train, load, reset), which lays its trees out anew.
using TreeReached = decltype(*std::declval<const RandomizedForest&>().getTrees().begin());
static_assert(std::is_same_v<TreeReached, const RandomizedTree*>);
static_assert(std::is_same_v<decltype(std::declval<const RandomizedForest&>().getTree(0)),
                             const RandomizedTree&>);
template <typename Tree, typename = void>
struct CanDropChildren : std::false_type {};
template <typename Tree>
struct CanDropChildren<Tree, std::void_t<decltype(std::declval<Tree&>().setLeft(nullptr))>>
    : std::true_type {};
static_assert(CanDropChildren<RandomizedTree>::value);
static_assert(!CanDropChildren<const RandomizedTree>::value);
template <typename Tree, typename = void>
struct CanTrain : std::false_type {};
template <typename Tree>
struct CanTrain<Tree, std::void_t<decltype(std::declval<Tree&>().train(
                          std::declval<const IFeatureVector&>(), 0u))>> : std::true_type {};
static_assert(!CanTrain<const RandomizedTree>::value);

// Guards the averaging over a mix of trees: 4 trees reaching a leaf with counts 0, 3, 1 and 6
// ending at a missing child, each weighing 1/10.
TEST(RandomizedForest, PosteriorWeighsReachingAndMissingTreesEqually) {
    struct Case {
        bool balanceLabels;
        std::vector<double> expected;
    };
    // Label counts 1, 2, 1: balancing turns 0, 3, 1 into 0, 0.6, 0.4.
    const Case cases[] = {
        {false, {0.2, (4 * 0.75 + 2) / 10, (4 * 0.25 + 2) / 10}},
        {true, {0.2, (4 * 0.6 + 2) / 10, (4 * 0.4 + 2) / 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "balanceLabels " << c.balanceLabels);
        RandomizedForest forest = separatingForest(c.balanceLabels);
        forest.train(high, 1);
        // Only four of the trees learn `low`; the forest's label counts stay 1, 2, 1.
        for (const std::uint32_t index : {1u, 4u, 5u, 9u}) {
            RandomizedTree tree(forest.getTree(index));
            for (const std::uint32_t label : {1u, 1u, 1u, 2u}) {
                tree.train(low, label);
            }
            forest.replaceTree(index, tree);
        }
        ASSERT_EQ(binsOf(forest.getLabelHistogram()), (std::vector<double>{1, 2, 1}));
        int reaching = 0;
        for (const auto& tree : forest.getTrees()) {
            reaching += tree->findLeaf(low) != nullptr ? 1 : 0;
        }
        ASSERT_EQ(reaching, 4);
        expectBinsNear(forest.posterior(low), c.expected);
        EXPECT_EQ(forest.classify(low), 1u);
    }
}

// Guards that a reached leaf with another number of bins than the forest's labels makes the
// posterior throw, balanced (from the division) or not (from the sum).
TEST(RandomizedForest, PosteriorThrowsOnALeafOfAnotherSize) {
    for (const bool balanceLabels : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "balanceLabels " << balanceLabels);
        RandomizedForest forest = separatingForest(balanceLabels, 2);
        forest.train(low, 0);
        EXPECT_NO_THROW(forest.posterior(low));
        // The last tree, changed outside the forest and put back, gets a leaf of two bins
        // instead of three.
        const std::uint32_t last = forest.getTreeCount() - 1;
        RandomizedTree tree(forest.getTree(last));
        LeafNode* leaf = tree.findLeaf(low);
        ASSERT_NE(leaf, nullptr);
        *leaf->getHistogram() = Histogram(2);
        forest.replaceTree(last, tree);
        EXPECT_THROW(forest.posterior(low), HistogramOperationError);
        EXPECT_THROW(forest.classify(low), HistogramOperationError);
        // Vectors that reach no such leaf are still classified.
        expectBinsNear(forest.posterior(high), {1.0 / 3, 1.0 / 3, 1.0 / 3});
    }
}

// Guards copy construction and clone: same parameters, label counts, switch and posteriors as
// the source, no reseeding or drawing, and no shared state afterwards.
TEST(RandomizedForest, CopyAndCloneClassifyLikeTheSourceAndStayIndependent) {
    const std::vector<VectorFeatures> probes = randomVectors(3, 300, 8);
    for (const bool balanceLabels : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "balanceLabels " << balanceLabels);
        RandomizedForest source(5, balanceLabels, 6, 10, 8, 0.0, 255.0);
        std::mt19937 engine(4);
        for (const VectorFeatures& features : randomVectors(5, 200, 8)) {
            source.train(features, engine() % 5);
        }
        const std::vector<std::vector<double>> sourcePosteriors = posteriors(source, probes);
        const std::vector<int> sourceCounts = nodeCounts(source);

        const std::uint64_t before = RandomGenerator::state();
        RandomizedForest copy(source);
        std::unique_ptr<IClassifier> clone = source.clone();
        EXPECT_EQ(RandomGenerator::state(), before);

        const auto* clonedForest = dynamic_cast<const RandomizedForest*>(clone.get());
        ASSERT_NE(clonedForest, nullptr);
        const RandomizedForest* const madeForests[] = {&copy, clonedForest};
        for (const RandomizedForest* made : madeForests) {
            SCOPED_TRACE(made == &copy ? "copy" : "clone");
            EXPECT_EQ(made->getBalanceLabels(), balanceLabels);
            EXPECT_EQ(made->getLabelCount(), 5u);
            EXPECT_EQ(made->getDepth(), 6u);
            EXPECT_EQ(made->getTreeCount(), 10u);
            EXPECT_EQ(made->getFeatureCount(), 8u);
            EXPECT_EQ(binsOf(made->getLabelHistogram()), binsOf(source.getLabelHistogram()));
            EXPECT_EQ(nodeCounts(*made), sourceCounts);
            EXPECT_EQ(posteriors(*made, probes), sourcePosteriors);
            for (std::size_t i = 0; i < probes.size(); ++i) {
                ASSERT_EQ(made->classify(probes[i]), source.classify(probes[i])) << "probe " << i;
            }
        }

        for (const VectorFeatures& features : probes) {
            copy.train(features, 1);
            clone->train(features, 2);
        }
        EXPECT_EQ(nodeCounts(source), sourceCounts);
        EXPECT_EQ(posteriors(source, probes), sourcePosteriors);
        EXPECT_NE(nodeCounts(copy), sourceCounts);
    }
}

// Guards reset: fresh single-node trees drawn like those of a construction, while the label
// counts and the switch of earlier training survive.
TEST(RandomizedForest, ResetKeepsLabelCountsAndRegrowsFreshTrees) {
    RandomizedForest forest(4, true, 5, 6, 10, 0.0, 255.0);
    std::mt19937 engine(6);
    for (const VectorFeatures& features : randomVectors(7, 100, 10)) {
        forest.train(features, engine() % 4);
    }
    const std::vector<double> labelCounts = binsOf(forest.getLabelHistogram());

    RandomGenerator::seed(8);
    const std::uint64_t before = RandomGenerator::state();
    forest.reset();
    const std::uint64_t after = RandomGenerator::state();

    EXPECT_EQ(binsOf(forest.getLabelHistogram()), labelCounts);
    EXPECT_TRUE(forest.getBalanceLabels());
    ASSERT_EQ(forest.getTrees().size(), 6u);
    EXPECT_EQ(nodeCounts(forest), std::vector<int>(6, 1));
    RandomGenerator::restore(before);
    for (const auto& tree : forest.getTrees()) {
        EXPECT_EQ(tree->getDepth(), 5);
        EXPECT_EQ(tree->getLabelCount(), 4);
        EXPECT_EQ(tree->getTest(), SplitTest(10, 0.0, 255.0));
    }
    EXPECT_EQ(RandomGenerator::state(), after);
    for (const VectorFeatures& features : randomVectors(9, 20, 10)) {
        expectBinsNear(forest.posterior(features), {0.25, 0.25, 0.25, 0.25});
    }
}

// Guards that every construction seeds the generator from the clock and then draws only the
// root tests: forests built within one second start alike, with the tests that the clock's
// seed gives.
TEST(RandomizedForest, ConstructionSeedsFromTheClockAndDrawsOnlyRootTests) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::time_t start = std::time(nullptr);
        RandomGenerator::seed(12345);
        const RandomizedForest first(9, true, 12, 10, 507, 0.0, 255.0);
        RandomGenerator::seed(54321);
        const RandomizedForest second(9, true, 12, 10, 507, 0.0, 255.0);
        const std::uint64_t afterSecond = RandomGenerator::state();
        if (std::time(nullptr) != start) {
            continue;  // the clock moved on between the two; try again
        }
        RandomGenerator::seed(static_cast<std::uint32_t>(start));
        std::vector<SplitTest> expected;
        for (int i = 0; i < 10; ++i) {
            expected.emplace_back(507, 0.0, 255.0);
        }
        EXPECT_EQ(RandomGenerator::state(), afterSecond);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "tree " << i);
            EXPECT_EQ(first.getTrees()[i]->getTest(), expected[i]);
            EXPECT_EQ(second.getTrees()[i]->getTest(), expected[i]);
        }
        return;
    }
    FAIL() << "the clock changed its second during every attempt";
}

std::string textOf(const RandomizedForest& forest) {
    std::ostringstream out;
    out << forest;
    return out.str();
}

std::string treeText(const RandomizedTree& tree) {
    std::ostringstream out;
    out << tree;
    return out.str();
}

ForestParameters smallForest(std::uint32_t treeCount, std::uint32_t labelCount = 4) {
    ForestParameters parameters;
    parameters.labelCount = labelCount;
    parameters.balanceLabels = true;
    parameters.depth = 7;
    parameters.treeCount = treeCount;
    parameters.featureCount = 40;
    return parameters;
}

// Guards what makes forests grown from a seed reproducible and divisible: tree t depends only
// on the seed, its index and the samples, not on the process-wide generator nor on how many
// trees the forest has; and the streams' positions carry a forest on as if never saved.
TEST(RandomizedForest, TreesWithStreamsOfTheirOwnDependOnlyOnSeedIndexAndSamples) {
    const std::vector<VectorFeatures> samples = randomVectors(21, 400, 40);
    const auto grow = [&](std::uint32_t treeCount, std::size_t from, std::size_t to,
                          RandomizedForest& forest) {
        for (std::size_t i = from; i < to; ++i) {
            RandomGenerator::seed(static_cast<std::uint32_t>(i * 7 + treeCount));
            forest.train(samples[i], static_cast<std::uint32_t>(samples[i].value(3)) % 4);
        }
    };
    RandomizedForest three(smallForest(3), 77);
    RandomizedForest five(smallForest(5), 77);
    grow(3, 0, samples.size(), three);
    grow(5, 0, samples.size(), five);
    for (std::uint32_t t = 0; t < 3; ++t) {
        SCOPED_TRACE(::testing::Message() << "tree " << t);
        EXPECT_EQ(treeText(three.getTree(t)), treeText(five.getTree(t)));
    }
    const std::vector<std::uint64_t> fiveStates = five.treeStreamStates();
    EXPECT_EQ(three.treeStreamStates(),
              std::vector<std::uint64_t>(fiveStates.begin(), fiveStates.begin() + 3));
    RandomizedForest otherSeed(smallForest(3), 78);
    grow(3, 0, samples.size(), otherSeed);
    EXPECT_NE(textOf(three), textOf(otherSeed));

    // Half the samples, then a copy through the file text and the stream positions, then the
    // other half: the same forest as all samples at once.
    RandomizedForest first(smallForest(3), 77);
    grow(3, 0, samples.size() / 2, first);
    RandomizedForest resumed(smallForest(1));
    std::istringstream in(textOf(first));
    resumed.load(in, "first.rf");
    resumed.setTreeStreams(77, first.treeStreamStates());
    grow(3, samples.size() / 2, samples.size(), resumed);
    EXPECT_EQ(textOf(resumed), textOf(three));
    EXPECT_EQ(resumed.treeStreamStates(), three.treeStreamStates());
}

// Guards growing the label count: leaves keep their counts with zero bins for the new labels,
// the label counts gain ones, and training on is the same as with the larger count from the
// start.
TEST(RandomizedForest, GrowingTheLabelCountKeepsWhatWasLearnt) {
    const std::vector<VectorFeatures> samples = randomVectors(5, 300, 40);
    RandomizedForest grown(smallForest(2, 3), 9);
    RandomizedForest wide(smallForest(2, 6), 9);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const bool late = i >= samples.size() / 2;
        const auto label = static_cast<std::uint32_t>(samples[i].value(0)) % (late ? 6 : 3);
        if (i == samples.size() / 2) {
            grown.growLabelCount(6);
        }
        grown.train(samples[i], label);
        wide.train(samples[i], label);
    }
    EXPECT_EQ(grown.getLabelCount(), 6u);
    EXPECT_EQ(textOf(grown), textOf(wide));
}

}  // namespace
}  // namespace tamrel
