#include "forest/FlatForest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "features/Patch.h"
#include "forest/FakeFeatureVectors.h"
#include "forest/ForestPredictor.h"
#include "forest/ForestTrainer.h"
#include "forest/LeafNode.h"
#include "forest/RandomGenerator.h"
#include "forest/RandomizedForest.h"
#include "forest/RoutingTable.h"
#include "forestfile/ForestWriter.h"
#include "histogram/HistogramOperationError.h"

namespace tamrel {
namespace {

// The posterior under the parent rule, worked out by hand: each tree's walk ends at a leaf,
// whose counts count, or at a missing child, where the counts of the last node reached, the sum
// of its subtree's leaves, count instead; then as always, balanced and normalized, averaged.
Histogram parentRulePosterior(const RandomizedForest& forest, const IFeatureVector& vector) {
    const std::uint32_t labels = forest.getLabelCount();
    Histogram prior(forest.getLabelHistogram());
    prior.normalize();
    Histogram result(labels);
    for (const RandomizedTree* root : forest.getTrees()) {
        const RandomizedTree* node = root;
        const RandomizedTree* last = root;
        while (node != nullptr && !node->isLeaf()) {
            last = node;
            node = node->getTest().evaluate(vector) ? node->getLeft() : node->getRight();
        }
        Histogram counts(labels);
        std::vector<const RandomizedTree*> below{node != nullptr ? node : last};
        while (!below.empty()) {
            const RandomizedTree* at = below.back();
            below.pop_back();
            if (at->isLeaf()) {
                counts += *static_cast<const LeafNode*>(at)->getHistogram();
            }
            for (const RandomizedTree* child : {at->getLeft(), at->getRight()}) {
                if (!at->isLeaf() && child != nullptr) {
                    below.push_back(child);
                }
            }
        }
        if (forest.getBalanceLabels()) {
            counts /= prior;
        }
        counts.normalize();
        result += counts;
    }
    result *= 1.0 / static_cast<double>(forest.getTreeCount());
    return result;
}

// Runs the tasks on three threads at once, each taking the next task not taken: the trees'
// work done out of order and side by side, as a pool does it.
void threeThreads(std::size_t count, const std::function<void(std::size_t)>& task) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            task(i);
        }
    };
    std::thread first(work);
    std::thread second(work);
    work();
    first.join();
    second.join();
}

// Every interior pixel's posterior through a predictor, laid out for the patches where the
// trees fit, equals, bin for bin, the one of the trees walked as they are: with the layout made
// on one thread, and made by the trees' tasks on three.
void expectSamePosteriors(const RandomizedForest& forest, const cv::Mat& image,
                          const PredictorOptions& options = {}) {
    const std::unique_ptr<ForestPredictor> predictors[] = {
        forest.makePredictor(WindowShape{13, 3}, options),
        forest.makePredictor(WindowShape{13, 3}, options, threeThreads)};
    for (const std::unique_ptr<ForestPredictor>& predictor : predictors) {
        SCOPED_TRACE(&predictor == &predictors[0] ? "laid out on one thread"
                                                  : "laid out by tasks on three");
        for (int x = 6; x < image.cols - 6; ++x) {
            for (int y = 6; y < image.rows - 6; ++y) {
                const Patch patch(image, x, y, 13);
                const Histogram fast = predictor->posterior(patch);
                const Histogram plain = options.missingChild == MissingChild::parentCounts
                                            ? parentRulePosterior(forest, PlainVector(patch))
                                            : forest.posterior(PlainVector(patch));
                ASSERT_EQ(fast.getSize(), plain.getSize());
                for (std::uint32_t i = 0; i < plain.getSize(); ++i) {
                    ASSERT_EQ(std::memcmp(&fast.bin(i), &plain.bin(i), sizeof(double)), 0)
                        << "pixel " << x << "," << y << " bin " << i << ": " << fast.bin(i)
                        << " != " << plain.bin(i);
                }
                ASSERT_EQ(predictor->classify(patch), plain.argmax());
                if (options.missingChild == MissingChild::uniform) {
                    ASSERT_EQ(forest.classify(patch), plain.argmax());
                }
            }
        }
    }
}

// Forests of the program's shape, trained on noise and on a few labels, classify exactly as
// their trees do, balanced or not, and after more training.
TEST(FlatForest, GivesThePosteriorOfTheTrees) {
    for (const std::uint32_t depth : {1u, 3u, 12u}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        const cv::Mat image = randomImage(34, 30, depth);
        RandomizedForest forest(5, true, depth, 7, 507, 0.0, 255.0);
        RandomGenerator::seed(depth);
        forest.reset();
        for (int x = 6; x < image.cols - 6; x += 2) {
            for (int y = 6; y < image.rows - 6; ++y) {
                forest.train(Patch(image, x, y, 13), static_cast<std::uint32_t>(x / 7 + y % 2));
            }
        }
        for (const bool balance : {true, false}) {
            forest.setBalanceLabels(balance);
            expectSamePosteriors(forest, image);
        }
        // Training after a posterior must be seen by the next one.
        forest.train(Patch(image, 6, 6, 13), 4);
        expectSamePosteriors(forest, image);
    }
}

// Windows of many channels, such as patches of feature channels, are read where they lie
// rather than copied: forests trained and classified through the layouts then grow and
// classify exactly as their trees do, for windows near and at the limits of that reading.
TEST(FlatForest, WindowsOfManyChannelsAreReadWhereTheyLie) {
    struct Case {
        int side;
        int channels;
        bool inPlace;
    };
    // 2048 components and fewer are copied; rows of more than 1024 bytes are copied too.
    const Case cases[] = {
        {5, 81, false}, {5, 82, true}, {7, 146, true}, {7, 147, false}, {3, 300, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.side << " x " << c.side << " x " << c.channels);
        const WindowShape shape{static_cast<std::uint32_t>(c.side),
                                static_cast<std::uint32_t>(c.channels)};
        EXPECT_EQ(RoutingTable(1, shape).readsInPlace(), c.inPlace);
        cv::Mat image(20, 18, CV_8UC(c.channels));
        cv::RNG(static_cast<std::uint64_t>(c.channels)).fill(image, cv::RNG::UNIFORM, 0, 256);
        const auto components = static_cast<std::uint32_t>(shape.componentCount());
        const int margin = c.side / 2;
        // Trained through the trainer's layout and by walking the trees: the same forest.
        const ForestParameters parameters{3, true, 9, 5, components, 0.0, 255.0};
        ForestTrainer laidOut(std::make_unique<RandomizedForest>(parameters, 4));
        RandomizedForest walkedForest(parameters, 4);
        for (int x = margin; x < image.cols - margin; ++x) {
            for (int y = margin; y < image.rows - margin; ++y) {
                const Patch patch(image, x, y, c.side);
                const auto label =
                    static_cast<std::uint32_t>(image.ptr<std::uint8_t>(y)[x * c.channels + 7] / 86);
                laidOut.train(patch, label);
                walkedForest.train(PlainVector(patch), label);
            }
        }
        std::ostringstream texts[2];
        texts[0] << laidOut.getForest();
        texts[1] << walkedForest;
        EXPECT_EQ(texts[0].str(), texts[1].str());
        const std::unique_ptr<ForestPredictor> predictor = walkedForest.makePredictor(shape);
        for (int x = margin; x < image.cols - margin; ++x) {
            for (int y = margin; y < image.rows - margin; ++y) {
                const Patch patch(image, x, y, c.side);
                const Histogram fast = predictor->posterior(patch);
                const Histogram walked = walkedForest.posterior(PlainVector(patch));
                for (std::uint32_t i = 0; i < walked.getSize(); ++i) {
                    ASSERT_EQ(fast.bin(i), walked.bin(i)) << "pixel " << x << "," << y;
                }
            }
        }
    }
}

// Forests of more trees than the walk takes in one group (12), of groups of eight with some
// left over, and of more than fit the walk's positions on the stack (64) classify exactly as
// their trees.
TEST(FlatForest, ForestsOfManyTreesGiveThePosteriorOfTheTrees) {
    const cv::Mat image = randomImage(24, 22, 8);
    for (const std::uint32_t treeCount : {12u, 13u, 21u, 64u, 70u}) {
        SCOPED_TRACE("trees " + std::to_string(treeCount));
        RandomizedForest forest(4, true, 5, treeCount, 507, 0.0, 255.0);
        RandomGenerator::seed(treeCount);
        forest.reset();
        for (int x = 6; x < image.cols - 6; x += 3) {
            for (int y = 6; y < image.rows - 6; ++y) {
                forest.train(Patch(image, x, y, 13), static_cast<std::uint32_t>((x + y) % 4));
            }
        }
        expectSamePosteriors(forest, image);
    }
}

// Thresholds at and around the edges of the 8-bit range, whole and not, NaN and infinite, and
// kinds beyond 0 and 1, in trees whose leaves and missing children lie at different levels.
TEST(FlatForest, HandBuiltTreesWithEveryKindOfTest) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double thresholds[] = {-inf,    -1.0,  0.0,   1e-9,  0.5, 1.0, 87.3399, 100.0,
                                 254.999, 255.0, 255.5, 256.0, 1e9, inf, nan};
    const cv::Mat image = randomImage(30, 26, 7);
    RandomizedForest forest(3, false, 3, 1, 507, 0.0, 255.0);
    std::uint32_t kind = 0;
    std::uint32_t index = 0;
    for (const double threshold : thresholds) {
        SCOPED_TRACE("threshold " + std::to_string(threshold));
        const auto test = [&](double t) {
            kind = (kind + 1) % 4;
            index = (index + 101) % 507;
            return SplitTest(507, 0.0, 255.0, index, (index + 50) % 507, t, kind);
        };
        // A root with an inner left child over two leaves and a leaf on the right; the inner
        // child's right leaf is missing below a deeper inner node.
        RandomizedTree root(3, 3, test(threshold));
        auto inner = std::make_unique<RandomizedTree>(3, 3, test(threshold));
        auto deeper = std::make_unique<RandomizedTree>(3, 3, test(255.0 - threshold));
        auto leaf = std::make_unique<LeafNode>(3);
        leaf->bin(0) = 2;
        leaf->bin(2) = 1;
        deeper->setLeft(std::move(leaf));
        inner->setLeft(std::move(deeper));
        auto right = std::make_unique<LeafNode>(3);
        right->bin(1) = 5;
        root.setLeft(std::move(inner));
        root.setRight(std::move(right));
        forest.replaceTree(0, root);
        for (const bool balance : {false, true}) {
            forest.setBalanceLabels(balance);
            expectSamePosteriors(forest, image);
        }
    }
}

// A leaf with another number of bins makes the posterior throw when it is reached, and only then.
TEST(FlatForest, MismatchedLeafThrowsWhenReached) {
    const cv::Mat image = randomImage(20, 20, 3);
    RandomizedForest forest(3, false, 1, 2, 507, 0.0, 255.0);
    RandomizedTree root(1, 3, SplitTest(507, 0.0, 255.0, 84, 0, 128.0, 0));
    auto wrong = std::make_unique<LeafNode>(2);
    wrong->bin(0) = 1;
    root.setLeft(std::move(wrong));
    forest.replaceTree(1, root);
    int reached = 0;
    const std::unique_ptr<ForestPredictor> predictors[] = {
        forest.makePredictor(WindowShape{13, 3}),
        forest.makePredictor(WindowShape{13, 3}, PredictorOptions{}, threeThreads)};
    for (const std::unique_ptr<ForestPredictor>& predictor : predictors) {
        for (int x = 6; x < 14; ++x) {
            for (int y = 6; y < 14; ++y) {
                const Patch patch(image, x, y, 13);
                if (patch.value(84) < 128.0) {
                    ++reached;
                    EXPECT_THROW(predictor->classify(patch), HistogramOperationError);
                    EXPECT_THROW(forest.classify(patch), HistogramOperationError);
                    EXPECT_THROW(forest.posterior(PlainVector(patch)), HistogramOperationError);
                } else {
                    EXPECT_EQ(predictor->classify(patch),
                              forest.posterior(PlainVector(patch)).argmax());
                }
            }
        }
    }
    EXPECT_GT(reached, 0);
}

// Forests that do not fit the layout (too deep, or reading past the patch) are classified by
// walking their trees, with the same result.
TEST(FlatForest, ForestsThatDoNotFitAreWalkedAsTheyAre) {
    const cv::Mat image = randomImage(24, 22, 5);
    RandomizedForest deep(4, true, 40, 3, 507, 0.0, 255.0);
    RandomGenerator::seed(11);
    deep.reset();
    for (int x = 6; x < image.cols - 6; ++x) {
        for (int y = 6; y < image.rows - 6; ++y) {
            deep.train(Patch(image, x, y, 13), static_cast<std::uint32_t>(x % 4));
        }
    }
    EXPECT_NE(
        FlatForest::make(deep.getTrees(), 4, deep.getLabelHistogram(), true, WindowShape{13, 3}),
        nullptr);
    expectSamePosteriors(deep, image);
    // A chain of 70 inner nodes, one test each way in turn, reaches past the deepest level
    // that a routing table lays out.
    std::unique_ptr<RandomizedTree> chain = std::make_unique<LeafNode>(4);
    static_cast<LeafNode&>(*chain).bin(2) = 3;
    for (int level = 69; level >= 0; --level) {
        auto node = std::make_unique<RandomizedTree>(
            70, 4, SplitTest(507, 0.0, 255.0, 84, 0, level % 2 == 0 ? 256.0 : -1.0, 0));
        if (level % 2 == 0) {
            node->setLeft(std::move(chain));
        } else {
            node->setRight(std::move(chain));
        }
        chain = std::move(node);
    }
    deep.replaceTree(1, *chain);
    EXPECT_EQ(
        FlatForest::make(deep.getTrees(), 4, deep.getLabelHistogram(), true, WindowShape{13, 3}),
        nullptr);
    expectSamePosteriors(deep, image);

    // Tests drawn for 1000 components read past a 13 x 13 patch: such a forest needs larger
    // patches, and classifies a 19 x 19 one.
    RandomizedForest wide(2, false, 3, 2, 1000, 0.0, 255.0);
    RandomGenerator::seed(12);
    wide.reset();
    const cv::Mat big = randomImage(40, 40, 6);
    for (int y = 9; y < 31; ++y) {
        wide.train(Patch(big, 20, y, 19), static_cast<std::uint32_t>(y % 2));
    }
    EXPECT_EQ(
        FlatForest::make(wide.getTrees(), 2, wide.getLabelHistogram(), false, WindowShape{13, 3}),
        nullptr);
    const auto layout =
        FlatForest::make(wide.getTrees(), 2, wide.getLabelHistogram(), false, WindowShape{19, 3});
    ASSERT_NE(layout, nullptr);
    const Patch patch(big, 20, 20, 19);
    EXPECT_EQ(wide.makePredictor(WindowShape{19, 3})->classify(patch),
              wide.posterior(PlainVector(patch)).argmax());
    // A predictor for the patch that the forest reads past walks its trees instead.
    EXPECT_EQ(wide.makePredictor(WindowShape{13, 3})->classify(PlainVector(patch)),
              wide.posterior(PlainVector(patch)).argmax());
}

// Guards the parent rule: where a walk ends at a missing child the tree answers with the
// counts of the node above, through the layout and through the walk alike, so that no label
// that was never trained gets anything and every posterior sums to 1 over those that were.
TEST(FlatForest, AMissingChildAnswersWithTheCountsAboveIt) {
    const cv::Mat image = randomImage(34, 30, 21);
    RandomizedForest forest(6, true, 12, 7, 507, 0.0, 255.0);
    RandomGenerator::seed(21);
    forest.reset();
    // Sparse training, labels 1 to 3 only: most walks of other pixels reach a missing child.
    for (int x = 6; x < image.cols - 6; x += 5) {
        for (int y = 6; y < image.rows - 6; y += 3) {
            forest.train(Patch(image, x, y, 13), static_cast<std::uint32_t>(1 + (x + y) % 3));
        }
    }
    PredictorOptions options;
    options.missingChild = MissingChild::parentCounts;
    for (const bool balance : {false, true}) {
        SCOPED_TRACE(balance ? "balanced" : "not balanced");
        forest.setBalanceLabels(balance);
        expectSamePosteriors(forest, image, options);
        const auto laidOut = forest.makePredictor(WindowShape{13, 3}, options);
        // A window shape the trees do not fit in makes the predictor walk them.
        const auto walking = forest.makePredictor(WindowShape{3, 3}, options);
        int missing = 0;
        for (int x = 6; x < image.cols - 6; ++x) {
            for (int y = 6; y < image.rows - 6; ++y) {
                const Patch patch(image, x, y, 13);
                const Histogram expected = parentRulePosterior(forest, PlainVector(patch));
                const Histogram fast = laidOut->posterior(patch);
                const Histogram walked = walking->posterior(PlainVector(patch));
                double sum = 0.0;
                for (std::uint32_t i = 0; i < 6; ++i) {
                    ASSERT_EQ(fast.bin(i), expected.bin(i)) << x << "," << y << " bin " << i;
                    ASSERT_EQ(walked.bin(i), expected.bin(i)) << x << "," << y << " bin " << i;
                    sum += fast.bin(i);
                }
                EXPECT_NEAR(sum, 1.0, 1e-12);
                for (const std::uint32_t untrained : {0u, 4u, 5u}) {
                    EXPECT_EQ(fast.bin(untrained), 0.0);
                }
                missing += forest.posterior(patch).bin(0) > 0.0 ? 1 : 0;
            }
        }
        EXPECT_GT(missing, 0) << "no walk reached a missing child";
    }
}

// Guards a pixel whose every tree reaches a missing child: under the uniform rule all labels
// tie and the first wins; under the parent rule it gets the label the nodes above it counted.
TEST(FlatForest, EveryTreeMissingGivesTheLabelAboveNotATie) {
    RandomizedForest forest(3, false, 3, 2, 507, 0.0, 255.0);
    for (std::uint32_t t = 0; t < 2; ++t) {
        // The root sends every value below 256 left, to an inner node whose left child alone
        // exists, a leaf of label 2; the window of zeros goes right at that node, to nothing.
        RandomizedTree root(3, 3, SplitTest(507, 0.0, 255.0, 0, 1, 256.0, 0));
        auto inner =
            std::make_unique<RandomizedTree>(3, 3, SplitTest(507, 0.0, 255.0, 0, 1, 0.0, 0));
        auto leaf = std::make_unique<LeafNode>(3);
        leaf->bin(2) = 4;
        inner->setLeft(std::move(leaf));
        root.setLeft(std::move(inner));
        forest.replaceTree(t, root);
    }
    const cv::Mat zeros(13, 13, CV_8UC3, cv::Scalar::all(0));
    const Patch patch(zeros, 6, 6, 13);
    EXPECT_EQ(forest.makePredictor(WindowShape{13, 3})->classify(patch), 0u) << "a tie";
    PredictorOptions parent;
    parent.missingChild = MissingChild::parentCounts;
    EXPECT_EQ(forest.makePredictor(WindowShape{13, 3}, parent)->classify(patch), 2u);
}

}  // namespace
}  // namespace tamrel
