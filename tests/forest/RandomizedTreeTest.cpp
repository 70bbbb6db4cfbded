#include "forest/RandomizedTree.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "forest/FakeFeatureVectors.h"
#include "forest/LeafNode.h"
#include "forest/RandomGenerator.h"
#include "forest/SplitTest.h"
#include "histogram/Histogram.h"
#include "support/HistogramBins.h"

namespace tamrel {
namespace {

// A threshold test on component `index`: true (left) for values below `threshold`.
SplitTest thresholdTest(std::uint32_t featureCount, std::uint32_t index, double threshold) {
    return SplitTest(featureCount, 0.0, 255.0, index, (index + 1) % featureCount, threshold, 0);
}

using test::binsOf;

// The nodes of a subtree in pre-order (a node, its left subtree, its right subtree), each with
// its parent (null for the first).
std::vector<std::pair<const RandomizedTree*, const RandomizedTree*>> preOrder(
    const RandomizedTree& root) {
    std::vector<std::pair<const RandomizedTree*, const RandomizedTree*>> order;
    std::vector<std::pair<const RandomizedTree*, const RandomizedTree*>> pending{{&root, nullptr}};
    while (!pending.empty()) {
        const auto entry = pending.back();
        pending.pop_back();
        order.push_back(entry);
        if (entry.first->getRight() != nullptr) {
            pending.emplace_back(entry.first->getRight(), entry.first);
        }
        if (entry.first->getLeft() != nullptr) {
            pending.emplace_back(entry.first->getLeft(), entry.first);
        }
    }
    return order;
}

// Checks that two trees have the same shape and, node for node, the same members: tests and
// value ranges for inner nodes, histograms for leaves.
void expectSameTree(const RandomizedTree& expected, const RandomizedTree& actual) {
    const auto expectedNodes = preOrder(expected);
    const auto actualNodes = preOrder(actual);
    ASSERT_EQ(actualNodes.size(), expectedNodes.size());
    for (std::size_t i = 0; i < expectedNodes.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "node " << i << " in pre-order");
        const RandomizedTree& e = *expectedNodes[i].first;
        const RandomizedTree& a = *actualNodes[i].first;
        ASSERT_NE(&e, &a) << "the copy shares a node with its source";
        ASSERT_EQ(a.isLeaf(), e.isLeaf());
        EXPECT_EQ(a.getDepth(), e.getDepth());
        EXPECT_EQ(a.getLabelCount(), e.getLabelCount());
        EXPECT_EQ(a.getFeatureCount(), e.getFeatureCount());
        EXPECT_EQ(a.getId(), e.getId());
        EXPECT_EQ(a.getLeft() == nullptr, e.getLeft() == nullptr);
        EXPECT_EQ(a.getRight() == nullptr, e.getRight() == nullptr);
        if (e.isLeaf()) {
            const Histogram& eh = *static_cast<const LeafNode&>(e).getHistogram();
            const Histogram& ah = *static_cast<const LeafNode&>(a).getHistogram();
            EXPECT_NE(&eh, &ah);
            EXPECT_EQ(binsOf(ah), binsOf(eh));
            EXPECT_EQ(ah.getTotal(), eh.getTotal());
        } else {
            EXPECT_EQ(a.getMinValue(), e.getMinValue());
            EXPECT_EQ(a.getMaxValue(), e.getMaxValue());
            EXPECT_EQ(a.getTest(), e.getTest());
        }
    }
}

// Checks that both trees route every vector to corresponding leaves (same id, same counts), or
// both to a missing child.
void expectSameLeaves(const RandomizedTree& expected, const RandomizedTree& actual,
                      const std::vector<VectorFeatures>& vectors) {
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "vector " << i);
        const LeafNode* e = expected.findLeaf(vectors[i]);
        const LeafNode* a = actual.findLeaf(vectors[i]);
        ASSERT_EQ(a == nullptr, e == nullptr);
        if (e != nullptr) {
            EXPECT_NE(a, e);
            EXPECT_EQ(a->getId(), e->getId());
            EXPECT_EQ(binsOf(*a->getHistogram()), binsOf(*e->getHistogram()));
        }
    }
}

// A tree of depth 4 over 6 components and 3 labels, trained on `samples` random vectors, with
// its nodes numbered from 100 so that copied ids are told apart from unassigned ones.
std::unique_ptr<RandomizedTree> trainedTree(std::uint32_t seed, int samples,
                                            std::uint32_t featureCount = 6) {
    RandomGenerator::seed(seed);
    auto tree = std::make_unique<RandomizedTree>(4, 3, featureCount, 0.0, 255.0);
    std::uint32_t label = 0;
    for (const VectorFeatures& features : randomVectors(seed, samples, featureCount)) {
        tree->train(features, label++ % 3);
    }
    int counter = 100;
    tree->numberNodes(counter);
    return tree;
}

// Runs `body` on a new thread whose stack holds `bytes`, and waits for it.
void runOnSmallStack(std::size_t bytes, const std::function<void()>& body) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    void* (*run)(void*) = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// Guards that a new tree is a single childless root that leads no vector to a leaf.
TEST(RandomizedTree, FreshTreeIsOneNodeWithoutLeaves) {
    RandomGenerator::seed(1);
    const RandomizedTree tree(12, 9, 507, 0.0, 255.0);
    EXPECT_EQ(tree.countNodes(), 1);
    EXPECT_EQ(tree.getDepth(), 12);
    for (const VectorFeatures& features : randomVectors(2, 50, 507)) {
        EXPECT_EQ(tree.findLeaf(features), nullptr);
    }
}

// Guards lazy growth: the first sample through a tree of depth D creates D - 1 inner nodes of
// falling depth, each drawing one test in top-down order, and one leaf that counts the label.
TEST(RandomizedTree, FirstSampleCreatesOneNodePerLevel) {
    constexpr std::uint32_t featureCount = 8;
    const VectorFeatures features = randomVectors(3, 1, featureCount).front();
    for (const int depth : {1, 2, 5, 12}) {
        SCOPED_TRACE(::testing::Message() << "depth " << depth);
        RandomGenerator::seed(static_cast<std::uint32_t>(depth));
        RandomizedTree tree(depth, 4, featureCount, 0.0, 255.0);
        const std::uint64_t before = RandomGenerator::state();
        tree.train(features, 2);
        const std::uint64_t after = RandomGenerator::state();

        RandomGenerator::restore(before);
        std::vector<SplitTest> expectedTests;
        for (int i = 0; i < depth - 1; ++i) {
            expectedTests.emplace_back(featureCount, 0.0, 255.0);
        }
        EXPECT_EQ(RandomGenerator::state(), after);
        EXPECT_EQ(tree.countNodes(), depth + 1);

        // Follow the only path: one child per inner node.
        const RandomizedTree* node = &tree;
        for (int level = 1; level <= depth; ++level) {
            SCOPED_TRACE(::testing::Message() << "level " << level);
            ASSERT_TRUE((node->getLeft() == nullptr) != (node->getRight() == nullptr));
            node = node->getLeft() != nullptr ? node->getLeft() : node->getRight();
            if (level < depth) {
                ASSERT_FALSE(node->isLeaf());
                EXPECT_EQ(node->getDepth(), depth - level);
                EXPECT_EQ(node->getTest(), expectedTests[level - 1]);
            }
        }
        ASSERT_TRUE(node->isLeaf());
        const LeafNode* leaf = static_cast<const LeafNode*>(node);
        EXPECT_EQ(binsOf(*leaf->getHistogram()), (std::vector<double>{0, 0, 1, 0}));
        EXPECT_EQ(tree.findLeaf(features), leaf);
    }
}

// Guards that a sample that has passed once creates nothing and draws nothing the second time
// and is counted again in the same leaf.
TEST(RandomizedTree, SameSampleTwiceCreatesNodesOnce) {
    const VectorFeatures features = randomVectors(4, 1, 20).front();
    RandomGenerator::seed(4);
    RandomizedTree tree(6, 3, 20, 0.0, 255.0);
    tree.train(features, 1);
    const LeafNode* leaf = tree.findLeaf(features);
    ASSERT_NE(leaf, nullptr);
    const std::uint64_t before = RandomGenerator::state();

    tree.train(features, 1);
    EXPECT_EQ(RandomGenerator::state(), before);
    EXPECT_EQ(tree.countNodes(), 7);
    EXPECT_EQ(tree.findLeaf(features), leaf);
    EXPECT_EQ(binsOf(*leaf->getHistogram()), (std::vector<double>{0, 2, 0}));
}

// Guards that a depth of 1 or less, negative ones down to INT_MIN included, makes the root's
// children leaves at once, drawing nothing.
TEST(RandomizedTree, DepthOneOrLessGivesLeafChildren) {
    const VectorFeatures goesLeft({50, 0, 0});
    const VectorFeatures goesRight({150, 0, 0});
    for (const int depth : {1, 0, -1, -12, INT_MIN}) {
        SCOPED_TRACE(::testing::Message() << "depth " << depth);
        RandomGenerator::seed(7);
        RandomizedTree tree(depth, 2, thresholdTest(3, 0, 100.0));
        const std::uint64_t before = RandomGenerator::state();
        tree.train(goesLeft, 0);
        tree.train(goesRight, 1);
        EXPECT_EQ(RandomGenerator::state(), before);
        EXPECT_EQ(tree.countNodes(), 3);
        ASSERT_NE(tree.getLeft(), nullptr);
        ASSERT_NE(tree.getRight(), nullptr);
        EXPECT_TRUE(tree.getLeft()->isLeaf());
        EXPECT_TRUE(tree.getRight()->isLeaf());
        EXPECT_EQ(binsOf(*tree.findLeaf(goesLeft)->getHistogram()), (std::vector<double>{1, 0}));
        EXPECT_EQ(binsOf(*tree.findLeaf(goesRight)->getHistogram()), (std::vector<double>{0, 1}));
    }
}

// Guards that a label at or above the label count is counted in bin label mod labelCount.
TEST(RandomizedTree, LargeLabelWrapsIntoItsBin) {
    const VectorFeatures features({10, 20, 30, 40});
    struct Case {
        std::uint32_t label;
        std::vector<double> bins;
    };
    const Case cases[] = {
        {3, {1, 0, 0}},
        {7, {0, 1, 0}},
        {302, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "label " << c.label);
        RandomGenerator::seed(8);
        RandomizedTree tree(3, 3, 4, 0.0, 255.0);
        tree.train(features, c.label);
        ASSERT_NE(tree.findLeaf(features), nullptr);
        EXPECT_EQ(binsOf(*tree.findLeaf(features)->getHistogram()), c.bins);
    }
}

// Guards that findLeaf on a leaf returns that leaf itself, without reading the vector.
TEST(RandomizedTree, FindLeafOnALeafReturnsIt) {
    LeafNode leaf(3);
    const CountingFeatures features({1, 2});
    EXPECT_EQ(leaf.findLeaf(features), &leaf);
    EXPECT_EQ(static_cast<const LeafNode&>(leaf).findLeaf(features), &leaf);
    EXPECT_TRUE(features.readIndices().empty());
}

// Guards numbering and counting: ids run on from the counter in pre-order, the counter ends
// past the last node, and countNodes counts every node.
TEST(RandomizedTree, NumberNodesGivesPreOrderIds) {
    const std::unique_ptr<RandomizedTree> tree = trainedTree(9, 80);
    const auto order = preOrder(*tree);
    ASSERT_GT(order.size(), 20u);
    ASSERT_NE(tree->getLeft(), nullptr);
    EXPECT_EQ(tree->countNodes(), static_cast<int>(order.size()));

    for (const int start : {0, 10}) {
        SCOPED_TRACE(::testing::Message() << "counter starting at " << start);
        int counter = start;
        tree->numberNodes(counter);
        EXPECT_EQ(counter, start + static_cast<int>(order.size()));
        EXPECT_EQ(tree->getId(), start);
        EXPECT_EQ(tree->getLeft()->getId(), start + 1);
        for (std::size_t i = 0; i < order.size(); ++i) {
            ASSERT_EQ(order[i].first->getId(), start + static_cast<int>(i)) << "node " << i;
        }
    }
}

// Guards copy construction: an equal, independent deep copy that draws nothing.
TEST(RandomizedTree, CopyIsEqualIndependentAndDrawsNothing) {
    const std::unique_ptr<RandomizedTree> source = trainedTree(10, 30);
    const std::vector<VectorFeatures> probes = randomVectors(11, 300, 6);
    const RandomizedTree snapshot(*source);

    const std::uint64_t before = RandomGenerator::state();
    RandomizedTree copy(*source);
    EXPECT_EQ(RandomGenerator::state(), before);
    expectSameTree(*source, copy);
    expectSameLeaves(*source, copy, probes);

    // Training the copy grows and counts only the copy.
    for (const VectorFeatures& features : probes) {
        copy.train(features, 2);
    }
    EXPECT_GT(copy.countNodes(), source->countNodes());
    expectSameTree(snapshot, *source);
}

// Guards copyFrom from a trained tree into fresh and grown trees alike: the result equals the
// source, the old subtree is gone, and the generator advanced by one test per inner node
// created below the root, drawn in pre-order for the parent's feature count and range.
TEST(RandomizedTree, CopyFromRebuildsTheSourceDrawingOneTestPerInnerNode) {
    struct Case {
        const char* name;
        std::uint32_t featureCount;  // of the source
        int targetSamples;           // samples trained on the target beforehand
    };
    const Case cases[] = {
        {"two features into a fresh tree", 2, 0},
        {"six features into a fresh tree", 6, 0},
        {"six features into a grown tree", 6, 120},
        {"fifty features into a grown tree", 50, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<RandomizedTree> source = trainedTree(12, 150, c.featureCount);
        RandomizedTree target(9, 5, 11, -1.0, 1.0);
        for (const VectorFeatures& features : randomVectors(13, c.targetSamples, 11)) {
            target.train(features, 4);
        }
        RandomGenerator::seed(14);
        const std::uint64_t before = RandomGenerator::state();
        target.copyFrom(*source);
        const std::uint64_t after = RandomGenerator::state();

        RandomGenerator::restore(before);
        int innerBelowRoot = 0;
        for (const auto& [node, parent] : preOrder(*source)) {
            if (parent != nullptr && !node->isLeaf()) {
                const SplitTest drawn(parent->getFeatureCount(), parent->getMinValue(),
                                      parent->getMaxValue());
                static_cast<void>(drawn);
                ++innerBelowRoot;
            }
        }
        ASSERT_GT(innerBelowRoot, 5);
        EXPECT_EQ(RandomGenerator::state(), after);
        expectSameTree(*source, target);
        expectSameLeaves(*source, target, randomVectors(15, 300, c.featureCount));
    }
}

// Guards the order of copyFrom's draws, which only shows when nodes differ in feature count:
// each inner node created is drawn for its parent's feature count, in pre-order. The fixture is
// checked to tell that order from right-before-left and from the nodes' own feature counts.
TEST(RandomizedTree, CopyFromDrawsInPreOrderForTheParentsFeatureCount) {
    // Feature counts: 2 repeats half the attempts, 40000 almost none, so the draws that a
    // test takes depend on where in the stream it is drawn.
    constexpr std::uint32_t few = 2;
    constexpr std::uint32_t many = 40000;
    auto node = [](std::uint32_t featureCount) {
        return std::make_unique<RandomizedTree>(3, 2,
                                                SplitTest(featureCount, -1.0, 1.0, 0, 1, 0.0, 0));
    };
    // Pre-order: root(many), b(few), d(many), e(many), c(many), f(few), g(few).
    std::unique_ptr<RandomizedTree> source = node(many);
    auto b = node(few);
    b->setLeft(node(many));
    b->setRight(node(many));
    auto c = node(many);
    c->setLeft(node(few));
    c->setRight(node(few));
    source->setLeft(std::move(b));
    source->setRight(std::move(c));

    // The state after drawing one test for each feature count in turn.
    auto stateAfter = [](std::uint64_t start, const std::vector<std::uint32_t>& featureCounts) {
        RandomGenerator::restore(start);
        for (const std::uint32_t featureCount : featureCounts) {
            const SplitTest drawn(featureCount, 0.0, 1.0);
            static_cast<void>(drawn);
        }
        return RandomGenerator::state();
    };
    const std::vector<std::uint32_t> parentsInPreOrder = {many, few, few, many, many, many};
    const std::vector<std::uint32_t> rightFirst = {many, many, many, many, few, few};
    const std::vector<std::uint32_t> ownCounts = {few, many, many, many, few, few};
    bool rightFirstDiffers = false;
    bool ownCountsDiffer = false;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        RandomizedTree target(1, 2, SplitTest());
        RandomGenerator::seed(seed);
        const std::uint64_t start = RandomGenerator::state();
        target.copyFrom(*source);
        const std::uint64_t actual = RandomGenerator::state();
        EXPECT_EQ(actual, stateAfter(start, parentsInPreOrder));
        expectSameTree(*source, target);
        rightFirstDiffers |= stateAfter(start, rightFirst) != actual;
        ownCountsDiffer |= stateAfter(start, ownCounts) != actual;
    }
    EXPECT_TRUE(rightFirstDiffers);
    EXPECT_TRUE(ownCountsDiffer);
}

// Guards that copyFrom draws nothing when the nodes have a single feature, whose tests are
// never drawn.
TEST(RandomizedTree, CopyFromSingleFeatureTreeDrawsNothing) {
    RandomizedTree source(3, 2, SplitTest(1, 0.0, 255.0, 0, 0, 100.0, 0));
    auto inner = std::make_unique<RandomizedTree>(2, 2, SplitTest(1, 0.0, 255.0, 0, 0, 50.0, 0));
    inner->setLeft(std::make_unique<LeafNode>(2));
    source.setLeft(std::move(inner));
    source.setRight(std::make_unique<LeafNode>(2));

    RandomGenerator::seed(16);
    RandomizedTree target(3, 2, 4, 0.0, 255.0);
    const std::uint64_t before = RandomGenerator::state();
    target.copyFrom(source);
    EXPECT_EQ(RandomGenerator::state(), before);
    expectSameTree(source, target);
}

// Guards LeafNode::copyFrom: depth, label count, feature count and id come from any node, the
// histogram only from a leaf; the value range and the test stay the leaf's own.
TEST(LeafNode, CopyFromTakesTheHistogramOnlyFromALeaf) {
    LeafNode target(3);
    target.bin(0) = 5.0;
    target.setId(7);

    RandomizedTree inner(5, 4, SplitTest(30, -1.0, 2.0, 0, 1, 0.5, 1));
    inner.setId(17);
    target.copyFrom(inner);
    EXPECT_EQ(target.getDepth(), 5);
    EXPECT_EQ(target.getLabelCount(), 4);
    EXPECT_EQ(target.getFeatureCount(), 30u);
    EXPECT_EQ(target.getId(), 17);
    EXPECT_EQ(binsOf(*target.getHistogram()), (std::vector<double>{5, 0, 0}));
    EXPECT_EQ(target.getMinValue(), 0.0);
    EXPECT_EQ(target.getMaxValue(), 255.0);
    EXPECT_EQ(target.getTest(), SplitTest());

    LeafNode source(5);
    source.bin(1) = 2.0;
    source.bin(4) = 6.0;
    source.getHistogram()->normalize();
    source.setId(3);
    target.copyFrom(source);
    EXPECT_EQ(target.getDepth(), 0);
    EXPECT_EQ(target.getLabelCount(), 5);
    EXPECT_EQ(target.getFeatureCount(), 1u);
    EXPECT_EQ(target.getId(), 3);
    EXPECT_EQ(binsOf(*target.getHistogram()), (std::vector<double>{0, 0.25, 0, 0, 0.75}));
    EXPECT_EQ(target.getHistogram()->getTotal(), 8.0);
    EXPECT_NE(target.getHistogram(), source.getHistogram());
}

// Guards that every walk over a tree runs in constant stack space: on a thread with a stack of
// 128 KiB, where a recursion over 50000 levels would overflow many times over, chains of that
// depth are trained, copied, rebuilt, counted, numbered, searched and destroyed.
TEST(RandomizedTree, VeryDeepTreesNeedNoDeepStack) {
    static constexpr int chainLength = 50000;
    enum class Shape { trained, leftChain, rightChain };
    for (const Shape shape : {Shape::trained, Shape::leftChain, Shape::rightChain}) {
        runOnSmallStack(128 * 1024, [shape] {
            SCOPED_TRACE(::testing::Message() << "shape " << static_cast<int>(shape));
            const VectorFeatures features({0, 1});
            RandomGenerator::seed(17);
            std::unique_ptr<RandomizedTree> tree;
            if (shape == Shape::trained) {
                tree = std::make_unique<RandomizedTree>(chainLength, 2, 2, 0.0, 255.0);
                tree->train(features, 1);
            } else {
                // Thresholds beyond the values send the vector always left or always right;
                // the tail is a leaf.
                const SplitTest test = thresholdTest(2, 0, shape == Shape::leftChain ? 1e3 : -1e3);
                tree = std::make_unique<RandomizedTree>(chainLength, 2, test);
                RandomizedTree* tail = tree.get();
                for (int i = 1; i <= chainLength; ++i) {
                    std::unique_ptr<RandomizedTree> child;
                    if (i < chainLength) {
                        child = std::make_unique<RandomizedTree>(chainLength - i, 2, test);
                    } else {
                        auto leaf = std::make_unique<LeafNode>(2);
                        leaf->bin(1) = 1.0;
                        child = std::move(leaf);
                    }
                    RandomizedTree* next = child.get();
                    if (shape == Shape::leftChain) {
                        tail->setLeft(std::move(child));
                    } else {
                        tail->setRight(std::move(child));
                    }
                    tail = next;
                }
            }
            ASSERT_EQ(tree->countNodes(), chainLength + 1);
            int counter = 0;
            tree->numberNodes(counter);
            EXPECT_EQ(counter, chainLength + 1);

            auto copy = std::make_unique<RandomizedTree>(*tree);
            EXPECT_EQ(copy->countNodes(), chainLength + 1);
            RandomizedTree rebuilt(1, 2, 2, 0.0, 255.0);
            rebuilt.copyFrom(*copy);
            EXPECT_EQ(rebuilt.countNodes(), chainLength + 1);
            for (const RandomizedTree* t : {tree.get(), copy.get(), &rebuilt}) {
                const LeafNode* leaf = t->findLeaf(features);
                ASSERT_NE(leaf, nullptr);
                EXPECT_EQ(leaf->getId(), chainLength);
                EXPECT_EQ(leaf->bin(1), 1.0);
            }
        });
    }
}

}  // namespace
}  // namespace tamrel
