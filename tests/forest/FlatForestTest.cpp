#include "forest/FlatForest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include <opencv2/core.hpp>

#include "features/Patch.h"
#include "forest/FakeFeatureVectors.h"
#include "forest/LeafNode.h"
#include "forest/RandomGenerator.h"
#include "forest/RandomizedForest.h"
#include "forest/RoutingTable.h"
#include "forestfile/ForestWriter.h"
#include "histogram/HistogramOperationError.h"

namespace tamrel {
namespace {

// Every interior pixel's posterior through the fast layout equals, bin for bin, the one of
// the trees walked as they are.
void expectSamePosteriors(const RandomizedForest& forest, const cv::Mat& image) {
    for (int x = 6; x < image.cols - 6; ++x) {
        for (int y = 6; y < image.rows - 6; ++y) {
            const Patch patch(image, x, y, 13);
            const Histogram fast = forest.posterior(patch);
            const Histogram plain = forest.posterior(PlainVector(patch));
            ASSERT_EQ(fast.getSize(), plain.getSize());
            for (std::uint32_t i = 0; i < plain.getSize(); ++i) {
                ASSERT_EQ(std::memcmp(&fast.bin(i), &plain.bin(i), sizeof(double)), 0)
                    << "pixel " << x << "," << y << " bin " << i << ": " << fast.bin(i)
                    << " != " << plain.bin(i);
            }
            ASSERT_EQ(forest.classify(patch), plain.argmax());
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
        std::string texts[2];
        for (const bool plain : {false, true}) {
            RandomizedForest forest(ForestParameters{3, true, 9, 5, components, 0.0, 255.0}, 4);
            for (int x = margin; x < image.cols - margin; ++x) {
                for (int y = margin; y < image.rows - margin; ++y) {
                    const Patch patch(image, x, y, c.side);
                    const auto label = static_cast<std::uint32_t>(
                        image.ptr<std::uint8_t>(y)[x * c.channels + 7] / 86);
                    if (plain) {
                        forest.train(PlainVector(patch), label);
                    } else {
                        forest.train(patch, label);
                    }
                }
            }
            std::ostringstream text;
            text << forest;
            texts[plain] = text.str();
            if (plain) {
                continue;
            }
            for (int x = margin; x < image.cols - margin; ++x) {
                for (int y = margin; y < image.rows - margin; ++y) {
                    const Patch patch(image, x, y, c.side);
                    const Histogram fast = forest.posterior(patch);
                    const Histogram walked = forest.posterior(PlainVector(patch));
                    for (std::uint32_t i = 0; i < walked.getSize(); ++i) {
                        ASSERT_EQ(fast.bin(i), walked.bin(i)) << "pixel " << x << "," << y;
                    }
                }
            }
        }
        EXPECT_EQ(texts[0], texts[1]);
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
    for (int x = 6; x < 14; ++x) {
        for (int y = 6; y < 14; ++y) {
            const Patch patch(image, x, y, 13);
            if (patch.value(84) < 128.0) {
                ++reached;
                EXPECT_THROW(forest.classify(patch), HistogramOperationError);
                EXPECT_THROW(forest.posterior(PlainVector(patch)), HistogramOperationError);
            } else {
                EXPECT_EQ(forest.classify(patch), forest.posterior(PlainVector(patch)).argmax());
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
    EXPECT_EQ(wide.classify(patch), wide.posterior(PlainVector(patch)).argmax());
}

}  // namespace
}  // namespace tamrel
