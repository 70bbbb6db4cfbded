#include "forestfile/ForestReader.h"

#include <gtest/gtest.h>

#include <sstream>

#include "forestfile/ForestFileError.h"
#include "forestfile/ForestFixtures.h"

namespace tamrel {
namespace {

using test::exampleText;
using test::ScratchDir;
using test::textOf;
using test::writeText;

// The example file with `from` replaced by `to` (which must occur).
std::string exampleWith(const std::string& from, const std::string& to) {
    std::string text = exampleText();
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// The example file with its tree section (from the tree line on) replaced by `section`.
std::string exampleWithTree(const std::string& section) {
    std::string text = exampleText();
    return text.substr(0, text.find("Tree :")) + section + "\n\n";
}

std::unique_ptr<RandomizedForest> loaded(const ScratchDir& directory, const std::string& text) {
    auto forest = std::make_unique<RandomizedForest>(2, false, 10, 10, 15, 0.0, 255.0);
    forest->load(writeText(directory, "forest.rf", text));
    return forest;
}

// Loading takes the file's parameters, label counts and trees, keeps the balancing switch, and
// the loaded forest writes the same text.
TEST(ForestReader, LoadsTheExampleIntoAForestOfOtherParameters) {
    ScratchDir directory;
    for (const bool balance : {false, true}) {
        RandomizedForest forest(9, balance, 12, 10, 507, 0.0, 255.0);
        forest.load(writeText(directory, "example.rf", exampleText()));
        EXPECT_EQ(forest.getLabelCount(), 2u);
        EXPECT_EQ(forest.getDepth(), 1u);
        EXPECT_EQ(forest.getTreeCount(), 1u);
        EXPECT_EQ(forest.getFeatureCount(), 507u);
        EXPECT_EQ(forest.getLabelHistogram().bin(0), 4.0);
        EXPECT_EQ(forest.getLabelHistogram().bin(1), 3.0);
        EXPECT_EQ(forest.getLabelHistogram().getTotal(), 1.0);
        EXPECT_EQ(forest.getBalanceLabels(), balance);
        EXPECT_EQ(textOf(forest), exampleText());
        const SplitTest& test = forest.getTrees()[0]->getTest();
        EXPECT_EQ(test.getFirstIndex(), 12u);
        EXPECT_EQ(test.getSecondIndex(), 300u);
        EXPECT_EQ(test.getThreshold(), 87.3399);
    }
}

// A file without trees loads as a forest without trees.
TEST(ForestReader, ForestWithoutTrees) {
    ScratchDir directory;
    RandomizedForest empty(3, false, 4, 0, 20, 0.0, 255.0);
    const auto forest = loaded(directory, textOf(empty));
    EXPECT_EQ(forest->getTreeCount(), 0u);
    EXPECT_TRUE(forest->getTrees().empty());
    EXPECT_EQ(forest->getLabelCount(), 3u);
    EXPECT_EQ(textOf(*forest), textOf(empty));
}

// Every inner node of a loaded tree has the depth of its tree line, every leaf depth 0.
TEST(ForestReader, InnerNodesTakeTheTreesDepth) {
    ScratchDir directory;
    const auto forest =
        loaded(directory, exampleWithTree("Tree : depth 3, 2 labels, patch size 507 0 255\n"
                                          "4 Nodes :\n"
                                          "0 S 507 0 255 1 2 10 0 \n"
                                          "1 S 507 0 255 1 2 20 0 \n"
                                          "2 L 1 1 \n"
                                          "3 L 0 1 \n"
                                          "Edges :\n0 1 1\n1 2 1\n0 3 0\n"));
    const RandomizedTree& root = *forest->getTrees()[0];
    EXPECT_EQ(root.getDepth(), 3);
    ASSERT_NE(root.getLeft(), nullptr);
    EXPECT_EQ(root.getLeft()->getDepth(), 3);
    EXPECT_FALSE(root.getLeft()->isLeaf());
    ASSERT_NE(root.getLeft()->getLeft(), nullptr);
    EXPECT_EQ(root.getLeft()->getLeft()->getDepth(), 0);
    EXPECT_EQ(root.getLeft()->getRight(), nullptr);
    ASSERT_NE(root.getRight(), nullptr);
    EXPECT_TRUE(root.getRight()->isLeaf());
}

// The readings that the format leaves lenient: any side but 1 is the right child, any kind but
// "S" is a leaf, a repeated id keeps its first node, and an edge to an unknown child leaves
// that side empty.
TEST(ForestReader, LenientReadings) {
    ScratchDir directory;
    const std::string header = "Tree : depth 1, 2 labels, patch size 507 0 255\n";
    struct Case {
        const char* name;
        std::string section;
        std::vector<double> left;   // empty: no left child
        std::vector<double> right;  // empty: no right child
    };
    const Case cases[] = {
        {"side 2 is right",
         header + "3 Nodes :\n0 S 507 0 255 12 300 87 0 \n1 L 2 0 \n"
                  "2 L 1 2 \nEdges :\n0 1 1\n0 2 2\n",
         {2, 0},
         {1, 2}},
        {"side -7 is right",
         header + "2 Nodes :\n0 S 507 0 255 12 300 87 0 \n1 L 2 0 \n"
                  "Edges :\n0 1 -7\n",
         {},
         {2, 0}},
        {"kind s is a leaf",
         header + "3 Nodes :\n0 S 507 0 255 12 300 87 0 \n1 s 2 0 \n"
                  "2 leaf 1 2 \nEdges :\n0 1 1\n0 2 0\n",
         {2, 0},
         {1, 2}},
        {"repeated id keeps the first node, unknown child empties the side",
         header + "3 Nodes :\n0 S 507 0 255 12 300 87 0 \n1 L 2 0 \n1 L 5 5 \n"
                  "Edges :\n0 1 1\n0 9 0\n",
         {2, 0},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto forest = loaded(directory, exampleWithTree(c.section));
        const RandomizedTree& root = *forest->getTrees()[0];
        for (const auto& [child, counts] :
             {std::pair{root.getLeft(), c.left}, std::pair{root.getRight(), c.right}}) {
            if (counts.empty()) {
                EXPECT_EQ(child, nullptr);
                continue;
            }
            ASSERT_NE(child, nullptr);
            ASSERT_TRUE(child->isLeaf());
            const auto& leaf = static_cast<const LeafNode&>(*child);
            EXPECT_EQ(leaf.bin(0), counts[0]);
            EXPECT_EQ(leaf.bin(1), counts[1]);
        }
    }
}

// Each fault stops the load with a message naming the file, the line and what was expected,
// and the forest keeps what it held.
TEST(ForestReader, RejectsFaultsWithTheirLineAndKeepsTheForest) {
    const std::string tree = "Tree : depth 2, 2 labels, patch size 507 0 255\n";
    struct Case {
        const char* name;
        std::string text;
        int line;
        const char* message;
    };
    const Case cases[] = {
        {"empty file", "", 1, "expected the header line, got end of file"},
        {"file ends in the header", "depth, nb of trees\n1 1 507", 2,
         "expected the smallest feature value, got end of file"},
        {"depth not a number", exampleWith("1 1 507 0 255 2", "x 1 507 0 255 2"), 2,
         "expected the forest's depth, got 'x'"},
        {"negative tree count", exampleWith("1 1 507 0 255 2", "1 -1 507 0 255 2"), 2,
         "expected the number of trees, got '-1'"},
        {"label count 0", exampleWith("1 1 507 0 255 2", "1 1 507 0 255 0"), 2,
         "expected a number of classes of at least 1, got '0'"},
        {"number followed by text", exampleWith("4 3 \n", "4 3x \n"), 5,
         "expected a label count, got '3x'"},
        {"negative label count", exampleWith("4 3 \n", "4 -3 \n"), 5,
         "expected a label count, got '-3'"},
        {"tree labels differ from the header", exampleWith("2 labels", "3 labels"), 7,
         "expected 2 labels, as in the header, got '3'"},
        {"section without nodes", exampleWith("3 Nodes", "0 Nodes"), 8,
         "expected a number of nodes of at least 1, got '0'"},
        {"node id not a number", exampleWith("1 L 2 0", "one L 2 0"), 10,
         "expected a node id, got 'one'"},
        {"root is a leaf", exampleWith("0 S 507 0 255 12 300 87.3399 0", "0 L 1 1"), 9,
         "expected the root to be an inner node, 'S', got 'L'"},
        {"index outside the patch", exampleWith("12 300", "12 507"), 9,
         "expected a test's feature index below 507, got '507'"},
        {"threshold not a number", exampleWith("87.3399", "nan"), 9,
         "expected a test's threshold, got 'nan'"},
        {"leaf count missing", exampleWith("2 L 1 2 \nEdges :\n0 1 1\n0 2 0\n", "2 L 1"), 11,
         "expected a leaf's label count, got end of file"},
        {"edge from an unknown node", exampleWith("0 2 0", "5 2 0"), 14,
         "expected an edge from a node of this tree, got parent '5'"},
        {"edge from a leaf", exampleWith("0 2 0", "1 2 0"), 14,
         "expected an edge from an inner node, got one from leaf '1'"},
        {"node with two parents", exampleWith("0 2 0", "0 1 0"), 14,
         "expected one parent for node '1', got a second one, node '0'"},
        {"edge into the root", exampleWith("0 2 0", "0 0 0"), 14,
         "expected no edge into the root, got one from node '0'"},
        {"node not linked to the root", exampleWith("0 2 0", "0 7 0"), 11,
         "expected node 2 to be linked to the root"},
        {"cycle",
         exampleWithTree(tree + "4 Nodes :\n0 S 507 0 255 1 2 1 0 \n1 S 507 0 255 1 2 1 0 \n"
                                "2 S 507 0 255 1 2 1 0 \n3 L 1 1 \n"
                                "Edges :\n0 3 1\n1 2 1\n2 1 0\n"),
         15, "expected the edges to form a tree, got a cycle through node"},
        {"tree deeper than its depth",
         exampleWithTree(tree + "4 Nodes :\n0 S 507 0 255 1 2 1 0 \n1 S 507 0 255 1 2 1 0 \n"
                                "2 S 507 0 255 1 2 1 0 \n3 L 1 1 \n"
                                "Edges :\n0 1 1\n1 2 1\n2 3 0\n"),
         12,
         "expected at most 2 levels below the root for a tree of depth 2, got node 3 at level 3"},
        {"more trees than sections", exampleWith("1 1 507 0 255 2", "1 2 507 0 255 2"), 14,
         "expected a tree line, got end of file"},
        {"text after the last tree", std::string(exampleText()) + "garbage\n", 17,
         "expected the end of the file after 1 trees, got 'garbage'"},
    };
    ScratchDir directory;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto forest = test::exampleForest();
        const std::string before = textOf(*forest);
        const std::string path = writeText(directory, "bad.rf", c.text);
        try {
            forest->load(path);
            ADD_FAILURE() << "loaded";
        } catch (const ForestFileError& error) {
            EXPECT_EQ(error.getPath(), path);
            EXPECT_EQ(error.getLine(), c.line);
            const std::string expected = path + ":" + std::to_string(c.line) + ": " + c.message;
            EXPECT_EQ(std::string(error.what()).substr(0, expected.size()), expected)
                << error.what();
        }
        EXPECT_EQ(textOf(*forest), before);
    }
}

// A missing file, a directory and a device are reported with their name and no line.
TEST(ForestReader, UnopenableFiles) {
    ScratchDir directory;
    RandomizedForest forest(2, false, 1, 1, 5, 0.0, 255.0);
    for (const auto& [path, message] :
         {std::pair{directory.file("missing.rf"), ": cannot open (No such file or directory)"},
          std::pair{directory.path(), ": is a directory, not a forest file"},
          std::pair{std::string("/dev/zero"), ": is not a regular file"}}) {
        try {
            forest.load(path);
            ADD_FAILURE() << "loaded " << path;
        } catch (const ForestFileError& error) {
            EXPECT_EQ(error.what(), path + message);
            EXPECT_EQ(error.getLine(), 0);
        }
    }
}

// The stream form of a tree reads one section into an existing tree.
TEST(ForestReader, StreamInputOfATree) {
    std::istringstream in(
        "Tree : depth 1, 2 labels, patch size 507 0 255\n2 Nodes :\n"
        "0 S 507 0 255 3 4 9.5 1 \n1 L 0 4 \nEdges :\n0 1 1\n");
    RandomizedTree tree(1, 2, 1, 0.0, 255.0);
    in >> tree;
    EXPECT_EQ(tree.getTest(), SplitTest(507, 0.0, 255.0, 3, 4, 9.5, 1));
    ASSERT_NE(tree.getLeft(), nullptr);
    EXPECT_EQ(static_cast<const LeafNode*>(tree.getLeft())->bin(1), 4.0);
    EXPECT_EQ(tree.getRight(), nullptr);
    std::istringstream bad("Tree : depth 1, 2 labels\n");
    EXPECT_THROW(bad >> tree, ForestFileError);
}

}  // namespace
}  // namespace tamrel
