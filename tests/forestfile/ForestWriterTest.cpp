#include "forest/TreeEdge.h"
#include "forestfile/ForestWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "forest/RandomGenerator.h"
#include "forest/RandomizedForest.h"
#include "forest/TreeTasks.h"
#include "forestfile/ForestFixtures.h"
#include "parallel/WorkerPool.h"

namespace tamrel {
namespace {

using test::exampleForest;
using test::leafWith;
using test::textOf;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The format is fixed byte for byte: trailing spaces, empty lines and three line breaks at the
// end included, so that stored files keep loading.
TEST(ForestWriter, WritesTheExampleForestExactly) {
    auto forest = exampleForest();
    EXPECT_EQ(textOf(*forest), test::exampleText());
}

// The parameter line holds the six values separated by single spaces and nothing after them.
TEST(ForestWriter, ParameterLineOfTheProgramsForest) {
    RandomizedForest forest(9, true, 12, 10, 507, 0.0, 255.0);
    EXPECT_EQ(linesOf(textOf(forest))[1], "12 10 507 0 255 9");
}

// A forest without trees is the header, the label counts and two more empty lines.
TEST(ForestWriter, ForestWithoutTrees) {
    RandomizedForest forest(3, false, 4, 0, 20, 0.0, 255.0);
    EXPECT_EQ(textOf(forest),
              "depth, nb of trees, size of the patches and nb of classes:\n"
              "4 0 20 0 255 3\n\nOccurence of each label during training\n1 1 1 \n\n\n\n");
}

// An untrained tree is its root alone: a count of 1, one inner-node line and no edge line.
TEST(ForestWriter, UntrainedTree) {
    RandomizedForest forest(2, false, 5, 1, 507, 0.0, 255.0);
    const auto lines = linesOf(textOf(forest));
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[6], "Tree : depth 5, 2 labels, patch size 507 0 255");
    EXPECT_EQ(lines[7], "1 Nodes :");
    EXPECT_EQ(lines[8].substr(0, 4), "0 S ");
    EXPECT_EQ(lines[9], "Edges :");
    EXPECT_EQ(lines[10], "");
}

// A node with one child has one edge line, with side 1 for a left child and 0 for a right one.
TEST(ForestWriter, SingleSidedChildren) {
    for (const bool onTheLeft : {true, false}) {
        SCOPED_TRACE(onTheLeft ? "left child" : "right child");
        RandomizedForest forest(2, false, 1, 1, 507, 0.0, 255.0);
        RandomizedTree root(1, 2, SplitTest(507, 0.0, 255.0, 1, 2, 10.0, 0));
        if (onTheLeft) {
            root.setLeft(leafWith({1, 0}));
        } else {
            root.setRight(leafWith({1, 0}));
        }
        forest.replaceTree(0, root);
        const auto lines = linesOf(textOf(forest));
        ASSERT_EQ(lines.size(), 14u);
        EXPECT_EQ(lines[7], "2 Nodes :");
        EXPECT_EQ(lines[9], "1 L 1 0 ");
        EXPECT_EQ(lines[10], "Edges :");
        EXPECT_EQ(lines[11], onTheLeft ? "0 1 1" : "0 1 0");
        EXPECT_EQ(lines[12], "");
    }
}

// In every section the i-th node line carries id i (pre-order) and the k-th edge leads to node
// k + 1, from its parent, with ids starting again at 0 in each tree.
TEST(ForestWriter, IdsInPreOrderAndEdgesInChildOrder) {
    RandomGenerator::seed(7);
    RandomizedForest forest(4, false, 6, 3, 16, 0.0, 255.0);
    for (const VectorFeatures& vector : randomVectors(7, 300, 16)) {
        forest.train(vector, static_cast<std::uint32_t>(vector.value(0)) % 4);
    }
    std::istringstream in(textOf(forest));
    std::string line;
    for (int i = 0; i < 6; ++i) {
        std::getline(in, line);
    }
    for (std::uint32_t t = 0; t < forest.getTreeCount(); ++t) {
        SCOPED_TRACE("tree " + std::to_string(t));
        const RandomizedTree& root = *forest.getTrees()[t];
        std::getline(in, line);
        ASSERT_EQ(line.rfind("Tree : depth 6, 4 labels", 0), 0u) << line;
        int count = 0;
        in >> count;
        std::getline(in, line);
        ASSERT_EQ(count, root.countNodes());
        for (int i = 0; i < count; ++i) {
            std::getline(in, line);
            EXPECT_EQ(line.substr(0, line.find(' ')), std::to_string(i));
        }
        std::getline(in, line);
        ASSERT_EQ(line, "Edges :");
        std::vector<const RandomizedTree*> nodes;
        std::vector<TreeEdge> edges;
        root.collectNodes(nodes, edges);
        ASSERT_EQ(edges.size(), static_cast<std::size_t>(count - 1));
        for (int k = 0; k + 1 < count; ++k) {
            int parent = 0;
            int child = 0;
            int side = 0;
            in >> parent >> child >> side;
            std::getline(in, line);
            EXPECT_EQ(child, k + 1);
            const RandomizedTree* parentNode = nodes[static_cast<std::size_t>(parent)];
            const RandomizedTree* childNode =
                side == 1 ? parentNode->getLeft() : parentNode->getRight();
            ASSERT_NE(childNode, nullptr);
            EXPECT_EQ(childNode, nodes[static_cast<std::size_t>(child)]);
        }
    }
}

// Writing renumbers but changes nothing else, so an unchanged forest writes the same text again.
TEST(ForestWriter, SavingTwiceGivesIdenticalFiles) {
    test::ScratchDir directory;
    RandomGenerator::seed(3);
    RandomizedForest forest(5, true, 8, 4, 30, 0.0, 255.0);
    for (const VectorFeatures& vector : randomVectors(3, 500, 30)) {
        forest.train(vector, static_cast<std::uint32_t>(vector.value(1)) % 5);
    }
    forest.save(directory.file("first"));
    forest.save(directory.file("second"));
    const std::string first = test::readFile(directory.file("first.rf"));
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, test::readFile(directory.file("second.rf")));
}

// Formatting the trees on threads gives the bytes of operator<< in the stream's own format,
// for trained trees and trees of one leaf, which have no edges.
TEST(ForestWriter, WritingOnThreadsGivesTheSameBytes) {
    RandomGenerator::seed(3);
    RandomizedForest trained(5, true, 8, 4, 30, 0.0, 255.0);
    for (const VectorFeatures& vector : randomVectors(3, 500, 30)) {
        trained.train(vector, static_cast<std::uint32_t>(vector.value(1)) % 5);
    }
    const RandomizedForest untrained(5, true, 8, 2, 30, 0.0, 255.0);
    WorkerPool pool(4);
    const TreeTasks onPool = [&](std::size_t count, const std::function<void(std::size_t)>& task) {
        pool.forEach(count, task);
    };
    for (const RandomizedForest* forest : {&std::as_const(trained), &untrained}) {
        for (const std::streamsize precision : {std::streamsize{6}, std::streamsize{3}}) {
            std::ostringstream expected;
            expected.precision(precision);
            expected << *forest;
            for (const bool threads : {true, false}) {
                SCOPED_TRACE("precision " + std::to_string(precision) +
                             (threads ? ", on threads" : ""));
                std::ostringstream written;
                written.precision(precision);
                writeForest(written, *forest, threads ? onPool : TreeTasks{});
                EXPECT_EQ(written.str(), expected.str());
            }
        }
    }
    EXPECT_GT(linesOf(textOf(trained)).size(), 100u);
}

// Counts of a million and more are written with all their digits, not rounded to six.
TEST(ForestWriter, LargeCountsAreWrittenInFull) {
    Histogram counts(4);
    counts.bin(0) = 999999;
    counts.bin(1) = 1000000;
    counts.bin(2) = 123456789;
    counts.bin(3) = 0.25;
    std::ostringstream out;
    out << counts;
    EXPECT_EQ(out.str(), "999999 1000000 123456789 0.25 ");
}

// A threshold just above a whole number is never written as that number or below it, so a
// whole-number value that the test sent one way is sent the same way after reading.
TEST(ForestWriter, ThresholdsKeepTheirSideOfWholeNumbers) {
    struct Case {
        double threshold;
        const char* written;
    };
    const Case cases[] = {
        {87.3398541215247, "87.3399"},
        {100.0004, "100.001"},
        {12.00000001, "12.0001"},
        {254.9999999, "255"},
        {100.0, "100"},
        {0.0000001, "1e-07"},
        {-3.9999999, "-3.99999"},
        {-99.99999999, "-99.9999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        std::ostringstream out;
        out << SplitTest(507, 0.0, 255.0, 1, 2, c.threshold, 0);
        EXPECT_EQ(out.str(), std::string("507 0 255 1 2 ") + c.written + " 0 ");
    }
}

}  // namespace
}  // namespace tamrel
