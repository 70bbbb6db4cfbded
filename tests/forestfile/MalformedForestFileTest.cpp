// Malformed forest files: each is either read as the format's lenient reading says or rejected
// with one message naming the file, the line and what was expected, leaving the forest as it was,
// and reading takes memory in proportion to the file, whatever counts it declares.
//
// The hand-written cases are one table, in the order of the places in a file that they change;
// the generated ones (every prefix of a file, every wrong token at every place of a number) and
// those that need an input of their own come after it.
//
// Malformed model files follow, the same way: a table of their own, since a model is read into
// a new model rather than into a forest that must stay unchanged, and the cases generated from
// the forest file's table, whose faults a model's forest must report at the model file's lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "forest/RandomGenerator.h"
#include "forest/TreeTasks.h"
#include "forestfile/ForestFileError.h"
#include "forestfile/ForestFixtures.h"
#include "forestfile/ForestReader.h"
#include "model/ModelFile.h"
#include "support/AllocationBudget.h"

namespace tamrel {
namespace {

using test::AllocationBudget;
using test::exampleText;
using test::replaced;
using test::textOf;
using test::withTree;

// The most a load may hold at once for a file of this text: the reader's buffer and some bytes
// per byte, so that no count read from a file makes the reader allocate for data it lacks.
std::size_t budgetFor(const std::string& text) {
    return (std::size_t{1} << 20) + 16 * text.size();
}

// All that a load allocates, held or released, is at most twice what it may hold at once: a
// bound on the work of copying and rebuilding that, unlike a time limit, does not depend on the
// machine. Measured, the large files here make a load allocate 6 to 12 bytes per byte.
std::size_t allocationsFor(std::size_t budget) {
    return 2 * budget;
}

// A forest of depth 2 with an inner node below its root, so that a test's values can be changed
// where they appear only once in what the forest writes. It is what the writer writes for it.
const std::string base =
    "depth, nb of trees, size of the patches and nb of classes:\n"  // 1
    "2 1 507 0 255 2\n"                                             // 2
    "\n"                                                            // 3
    "Occurence of each label during training\n"                     // 4
    "4 3 \n"                                                        // 5
    "\n"                                                            // 6
    "Tree : depth 2, 2 labels, patch size 507 0 255\n"              // 7
    "4 Nodes :\n"                                                   // 8
    "0 S 507 0 255 12 300 87.3399 0 \n"                             // 9
    "1 S 507 0 255 7 8 20 1 \n"                                     // 10
    "2 L 2 0 \n"                                                    // 11
    "3 L 1 2 \n"                                                    // 12
    "Edges :\n"                                                     // 13
    "0 1 1\n"                                                       // 14
    "1 2 1\n"                                                       // 15
    "0 3 0\n"                                                       // 16
    "\n"
    "\n";

// `text` with the space-separated token `index` (from 0) of line `line` (from 1) replaced.
std::string withToken(const std::string& text, int line, int index, const std::string& token) {
    std::size_t begin = 0;
    for (int l = 1; l < line; ++l) {
        begin = text.find('\n', begin) + 1;
    }
    for (int i = 0; i < index; ++i) {
        begin = text.find(' ', begin) + 1;
    }
    const std::size_t end = text.find_first_of(" \n", begin);
    return text.substr(0, begin) + token + text.substr(end);
}

// The base file with its tree section, from the tree line on, replaced by `section`.
std::string withSection(const std::string& section) {
    return withTree(base, section);
}

// The tree section of a chain of `count` nodes, each inner node's left child the next, ending
// in a leaf; `reversed` lists the edges from the deepest one up.
std::string chainSection(int count, int depth, bool reversed) {
    std::string text = "Tree : depth " + std::to_string(depth) +
                       ", 2 labels, patch size 507 0 255\n" + std::to_string(count) + " Nodes :\n";
    text.reserve(std::size_t{48} * static_cast<std::size_t>(count));
    for (int i = 0; i + 1 < count; ++i) {
        text += std::to_string(i) + " S 507 0 255 1 2 10 0 \n";
    }
    text += std::to_string(count - 1) + " L 1 0 \nEdges :\n";
    for (int k = 0; k + 1 < count; ++k) {
        const int parent = reversed ? count - 2 - k : k;
        text += std::to_string(parent) + " " + std::to_string(parent + 1) + " 1\n";
    }
    return text;
}

// A one-tree file of depth `depth` holding `section`.
std::string oneTreeFile(int depth, const std::string& section) {
    return "depth, nb of trees, size of the patches and nb of classes:\n" + std::to_string(depth) +
           " 1 507 0 255 2\n\nOccurence of each label during training\n4 3 \n\n" + section + "\n\n";
}

// A file of `trees` sparse trees of depth `depth`, a root and two leaves each, as the writer
// writes it: about 130 bytes a tree, whatever the depth allows.
std::string sparseTreesFile(int trees, int depth) {
    const std::string d = std::to_string(depth);
    std::string text = "depth, nb of trees, size of the patches and nb of classes:\n" + d + " " +
                       std::to_string(trees) +
                       " 507 0 255 2\n\nOccurence of each label during training\n4 3 \n\n";
    for (int t = 0; t < trees; ++t) {
        text += "Tree : depth " + d +
                ", 2 labels, patch size 507 0 255\n3 Nodes :\n0 S 507 0 255 12 300 87.3399 0 \n"
                "1 L 2 0 \n2 L 1 2 \nEdges :\n0 1 1\n0 2 0\n";
    }
    return text + "\n\n";
}

struct Outcome {
    std::string path;
    bool loaded = false;
    std::string errorPath;
    int line = 0;
    std::string message;
    std::string text;  // what the forest writes afterwards
    bool unchanged = false;
    bool overBudget = false;
    std::size_t allocatedBytes = 0;
};

// Loads `text` as a file into the example forest, holding the load to `budget` bytes.
Outcome loadText(const std::string& text, std::size_t budget) {
    static const test::ScratchDir directory;
    Outcome outcome;
    outcome.path = test::writeText(directory, "case.rf", text);
    const auto forest = test::exampleForest();
    const std::string before = textOf(*forest);
    {
        const AllocationBudget limit(budget);
        try {
            forest->load(outcome.path);
            outcome.loaded = true;
        } catch (const ForestFileError& error) {
            outcome.errorPath = error.getPath();
            outcome.line = error.getLine();
            outcome.message = error.what();
        } catch (const std::bad_alloc&) {
            outcome.message = "memory beyond the budget";
        }
        outcome.overBudget = limit.refusals() > 0;
        outcome.allocatedBytes = limit.allocatedBytes();
    }
    outcome.text = textOf(*forest);
    outcome.unchanged = outcome.text == before;
    return outcome;
}

struct Case {
    std::string name;
    std::string text;
    int line;                // where the load must stop; 0 when it must load
    std::string expected;    // a fragment of the message, or the text the loaded forest writes
    std::size_t budget = 0;  // what the load may hold at once; 0 for budgetFor(text)
};

// A text short enough to show in a failure.
std::string shown(const std::string& text) {
    return text.size() <= 2000 ? text : text.substr(0, 2000) + "...";
}

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    const std::size_t budget = c.budget != 0 ? c.budget : budgetFor(c.text);
    const Outcome outcome = loadText(c.text, budget);
    EXPECT_FALSE(outcome.overBudget) << "took memory out of proportion to the file";
    EXPECT_LE(outcome.allocatedBytes, allocationsFor(budget))
        << "allocated out of proportion to the file";
    if (c.line == 0) {
        ASSERT_TRUE(outcome.loaded) << outcome.message;
        EXPECT_TRUE(outcome.text == c.expected) << "loaded as:\n"
                                                << shown(outcome.text) << "\nnot as:\n"
                                                << shown(c.expected);
        return;
    }
    ASSERT_FALSE(outcome.loaded) << "loaded as:\n" << shown(outcome.text);
    EXPECT_EQ(outcome.errorPath, outcome.path);
    EXPECT_EQ(outcome.line, c.line) << outcome.message;
    const std::string where = outcome.path + ":" + std::to_string(c.line) + ": expected ";
    EXPECT_EQ(outcome.message.substr(0, where.size()), where) << outcome.message;
    EXPECT_NE(outcome.message.find(c.expected), std::string::npos) << outcome.message;
    EXPECT_EQ(outcome.message.find('\n'), std::string::npos) << outcome.message;
    EXPECT_TRUE(outcome.unchanged) << "the forest changed to:\n" << shown(outcome.text);
}

// Every hand-written case: the fault or the lenient reading, where the load must stop and what
// it must say, or what the loaded forest must write.
std::vector<Case> cases() {
    const std::string example = exampleText();
    const std::string over32 = "4294967296";
    const std::string over64 = "99999999999999999999";
    const std::string nodes = "a number of nodes of at least 1, got '";
    const std::string deeper = "levels below the root for a tree of depth ";
    const std::string tree = "Tree : depth 2, 2 labels, patch size 507 0 255\n";
    const std::string root = "0 S 507 0 255 12 300 87.3399 0 \n";
    const auto inner = [](int id) { return std::to_string(id) + " S 507 0 255 7 8 20 1 \n"; };
    const char pngStart[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x02";
    const std::string png(pngStart, sizeof pngStart - 1);
    const std::string header = base.substr(0, base.find('\n') + 1);
    const std::string nul(4096, '\0');
    const std::string word(10 << 20, 'x');
    const std::size_t small = std::size_t{1} << 20;
    const int million = 1000000;

    std::string misspelt = replaced(base, "Tree : depth", "Trea ; dpeth");
    misspelt = replaced(misspelt, "labels, patch size", "lbls; ptch sz");
    misspelt = replaced(misspelt, "Nodes :", "Nods -");
    misspelt = replaced(misspelt, "Edges :", "Egdes =");
    misspelt = replaced(misspelt, "Occurence of each label during training", "x");
    misspelt = replaced(misspelt, "depth, nb of trees, size of the patches and nb of classes:", "");

    return {
        // The file as a whole: its layout, and what is not a forest file at all.
        {"as written", base, 0, base},
        {"misspelt words", misspelt, 0, base},
        {"CRLF line ends", replaced(base, "\n", "\r\n"), 0, base},
        {"trailing white space", base + " \t\r\n\n \v\f\n", 0, base},
        {"a word of 400 characters", replaced(base, "Nodes", std::string(400, 'N')), 0, base},
        {"a word of 401 characters", replaced(base, "Nodes", std::string(401, 'N')), 8,
         "expected a word of at most 400 characters, got 'NNNN"},
        {"empty file", "", 1, "expected the header line, got end of file"},
        {"a lone '-'", "-", 1, "expected the forest's depth, got end of file"},
        {"a PNG's first bytes", png, 2, "expected the forest's depth, got '?'"},
        {"NUL bytes only", nul, 1, "expected the forest's depth, got end of file"},
        {"NUL bytes after the header", header + nul, 2,
         "expected a word of at most 400 characters, got '????"},
        // Without a copy of the long word: a budget below the file's size.
        {"a 10 MB file of one word", word, 1,
         "expected the header line to end within 65536 characters", small},
        {"a 10 MB word as the depth", header + word, 2,
         "expected a word of at most 400 characters, got 'xxxx", small},
        {"a 10 MB number as the node count", withToken(base, 8, 0, std::string(10 << 20, '9')), 8,
         "expected a word of at most 400 characters, got '9999", small},

        // The parameter line and the label counts.
        {"file ends in the header", "depth, nb of trees\n1 1 507", 2,
         "expected the smallest feature value, got end of file"},
        {"tree count -1", withToken(base, 2, 1, "-1"), 2, "the number of trees, got '-1'"},
        {"tree count 0", withToken(base, 2, 1, "0"), 7,
         "the end of the file after 0 trees, got 'Tree'"},
        {"tree count 2^32", withToken(base, 2, 1, over32), 2,
         "the number of trees, got '" + over32},
        {"tree count 10^20", withToken(base, 2, 1, over64), 2,
         "the number of trees, got '" + over64},
        {"more trees than sections", replaced(example, "1 1 507 0 255 2", "1 2 507 0 255 2"), 14,
         "expected a tree line, got end of file"},
        {"tree count 2^32-1", withToken(base, 2, 1, "4294967295"), 16,
         "a tree line, got end of file"},
        {"forest depth 64", withToken(base, 2, 0, "64"), 0, withToken(base, 2, 0, "64")},
        {"forest depth 65", withToken(base, 2, 0, "65"), 2,
         "expected a tree depth of at most 64, got '65'"},
        {"forest depth 2^32-1", withToken(base, 2, 0, "4294967295"), 2,
         "expected a tree depth of at most 64, got '4294967295'"},
        {"label count -1", withToken(base, 2, 5, "-1"), 2, "the number of classes, got '-1'"},
        {"label count 0", withToken(base, 2, 5, "0"), 2,
         "a number of classes of at least 1, got '0'"},
        {"label count 2^32", withToken(base, 2, 5, over32), 2,
         "the number of classes, got '" + over32},
        {"label count 10^20", withToken(base, 2, 5, over64), 2,
         "the number of classes, got '" + over64},
        // More labels than a model can have are refused at the count, before anything is read
        // or allocated for them; 256 is still read, up to the counts the file lacks.
        {"label count 256", withToken(base, 2, 5, "256"), 7, "a label count, got 'Tree'"},
        {"label count 257", withToken(base, 2, 5, "257"), 2,
         "expected a number of classes of at most 256, got '257'"},
        {"label count 20000", withToken(base, 2, 5, "20000"), 2,
         "expected a number of classes of at most 256, got '20000'"},
        {"label count 2^32-1", withToken(base, 2, 5, "4294967295"), 2,
         "expected a number of classes of at most 256, got '4294967295'"},
        {"a negative label count", replaced(example, "4 3 \n", "4 -3 \n"), 5,
         "expected a label count, got '-3'"},

        // The tree line.
        {"tree has more labels than the header", withToken(base, 7, 4, "3"), 7,
         "expected 2 labels, as in the header, got '3'"},
        {"tree has fewer labels than the header", withToken(base, 7, 4, "1"), 7,
         "expected 2 labels, as in the header, got '1'"},
        {"tree depth 64", withToken(base, 7, 3, "64,"), 0, withToken(base, 7, 3, "64,")},
        {"tree depth 65", withToken(base, 7, 3, "65,"), 7,
         "expected a tree depth of at most 64, got '65'"},
        {"tree depth 2^31-1", withToken(base, 7, 3, "2147483647,"), 7,
         "expected a tree depth of at most 64, got '2147483647'"},
        // The tree's depth is read as formatted input reads it, up to the first character that
        // cannot continue the number; what follows is the comma word, which is not compared.
        {"tree depth '12abc,'", withToken(base, 7, 3, "12abc,"), 0, withToken(base, 7, 3, "12,")},
        {"tree depth '1.5,'", withToken(base, 7, 3, "1.5,"), 11,
         "at most 1 " + deeper + "1, got node 2 at level 2"},
        {"tree depth '0x10,'", withToken(base, 7, 3, "0x10,"), 11,
         "at most 1 " + deeper + "0, got node 2 at level 2"},
        // The reader accepts the depth: a negative depth allows one level below the root, as 1
        // does, and leaves only there. Its leaves are copied into the forest with "parent depth
        // - 1", which must not overflow (the undefined-behaviour sanitizer stops the program if
        // it does).
        {"tree depth -2^31 with a leaf",
         withSection("Tree : depth -2147483648, 2 labels, patch size 507 0 255\n2 Nodes :\n" +
                     root + "1 L 2 0 \nEdges :\n0 1 1\n"),
         0,
         withSection("Tree : depth -2147483648, 2 labels, patch size 507 0 255\n2 Nodes :\n" +
                     root + "1 L 2 0 \nEdges :\n0 1 1\n")},
        {"tree depth -2^31 with an inner child",
         withSection("Tree : depth -2147483648, 2 labels, patch size 507 0 255\n2 Nodes :\n" +
                     root + "1 S 507 0 255 7 8 20 1 \nEdges :\n0 1 1\n"),
         10,
         "expected a leaf at level 1, the last for a tree of depth -2147483648, got inner node 1"},

        // The node count and the node lines.
        {"node count -1", withToken(base, 8, 0, "-1"), 8, nodes + "-1'"},
        {"node count 0", withToken(base, 8, 0, "0"), 8, nodes + "0'"},
        {"node count 2^32", withToken(base, 8, 0, over32), 8,
         "the number of nodes, got '" + over32},
        {"node count 10^20", withToken(base, 8, 0, over64), 8,
         "the number of nodes, got '" + over64},
        {"node count 2^31-1", withToken(base, 8, 0, "2147483647"), 13, "a node id, got 'Edges'"},
        {"ids at the int32 limits",
         withSection(tree + "4 Nodes :\n-2147483648 S 507 0 255 12 300 87.3399 0 \n"
                            "2147483647 S 507 0 255 7 8 20 1 \n-1 L 2 0 \n5 L 1 2 \nEdges :\n"
                            "-2147483648 2147483647 1\n2147483647 -1 1\n-2147483648 5 0\n"),
         0, base},
        {"id 2^31", withToken(base, 11, 0, "2147483648"), 11, "a node id, got '2147483648'"},
        {"id -2^31-1", withToken(base, 11, 0, "-2147483649"), 11, "a node id, got '-2147483649'"},
        {"root is a leaf", replaced(example, "0 S 507 0 255 12 300 87.3399 0", "0 L 1 1"), 9,
         "expected the root to be an inner node, 'S', got 'L'"},
        {"a kind other than S is a leaf",
         withTree(example,
                  "Tree : depth 1, 2 labels, patch size 507 0 255\n3 Nodes :\n"
                  "0 S 507 0 255 12 300 87.3399 0 \n1 s 2 0 \n2 leaf 1 2 \n"
                  "Edges :\n0 1 1\n0 2 0\n"),
         0, example},
        {"test index at the feature count", withToken(base, 10, 5, "507"), 10,
         "a test's feature index below 507, got '507'"},
        {"test index 2^32-1", withToken(base, 10, 6, "4294967295"), 10,
         "a test's feature index below 507, got '4294967295'"},
        {"test index below the feature count", withToken(base, 10, 5, "506"), 0,
         withToken(base, 10, 5, "506")},
        {"test feature count above the forest's", withToken(base, 10, 2, "508"), 10,
         "a test's feature count of at most 507, got '508'"},
        {"forest feature count below a test's", withToken(base, 2, 2, "300"), 9,
         "a test's feature count of at most 300, got '507'"},
        // A leaf's counts are read across line breaks, as formatted input reads them, so a leaf
        // with too few or too many counts is reported where reading stopped: the line after it.
        // "2 L 2" takes the next line's id 3 as its second count, then finds 'L' for an id.
        {"leaf with too few counts", withToken(base, 11, 3, ""), 12, "a node id, got 'L'"},
        // "2 L 2 0 7": 7 is read as the next id, 3 as its kind, 'L' as its first count.
        {"leaf with too many counts", withToken(base, 11, 3, "0 7"), 12,
         "a leaf's label count, got 'L'"},
        {"last leaf with too few counts", withToken(base, 12, 3, ""), 13,
         "a leaf's label count, got 'Edges'"},
        // The extra count and 'Edges' are read as the two words of "Edges :".
        {"last leaf with too many counts", withToken(base, 12, 3, "2 9"), 13,
         "an edge's parent id, got ':'"},
        {"file ends in a leaf", replaced(example, "2 L 1 2 \nEdges :\n0 1 1\n0 2 0\n", "2 L 1"), 11,
         "expected a leaf's label count, got end of file"},

        // The edge lines, and the tree that they must form.
        {"edge id 2^31", withToken(base, 16, 1, "2147483648"), 16,
         "an edge's child id, got '2147483648'"},
        {"a repeated id keeps the first node",
         withSection(tree + "4 Nodes :\n" + root +
                     "1 L 2 0 \n1 L 5 5 \n2 L 1 2 \n"
                     "Edges :\n0 9 1\n0 1 1\n0 2 0\n"),
         0,
         withSection(tree + "3 Nodes :\n" + root + "1 L 2 0 \n2 L 1 2 \nEdges :\n0 1 1\n0 2 0\n")},
        {"an edge to an unknown child leaves that side empty",
         withSection(tree + "3 Nodes :\n" + root + "1 L 2 0 \n1 L 5 5 \nEdges :\n0 1 1\n0 9 0\n"),
         0, withSection(tree + "2 Nodes :\n" + root + "1 L 2 0 \nEdges :\n0 1 1\n")},
        {"a side other than 1 is right, a kind other than S a leaf",
         withSection(tree + "2 Nodes :\n" + root + "1 s 1 2 \nEdges :\n0 1 -7\n"), 0,
         withSection(tree + "2 Nodes :\n" + root + "1 L 1 2 \nEdges :\n0 1 0\n")},
        {"side 2 is right", replaced(example, "0 2 0", "0 2 2"), 0, example},
        {"an edge from an unknown node",
         withSection(tree + "3 Nodes :\n" + root + "1 L 2 0 \n2 L 1 2 \nEdges :\n0 1 1\n5 2 0\n"),
         14, "expected an edge from a node of this tree, got parent '5'"},
        {"an edge from a leaf",
         withSection(tree + "3 Nodes :\n" + root + "1 L 2 0 \n2 L 1 2 \nEdges :\n0 1 1\n1 2 0\n"),
         14, "expected an edge from an inner node, got one from leaf '1'"},
        {"an edge into the root",
         withSection(tree + "4 Nodes :\n" + root + inner(1) +
                     "2 L 2 0 \n3 L 1 2 \n"
                     "Edges :\n0 1 1\n1 0 1\n0 3 0\n"),
         15, "expected no edge into the root, got one from node '1'"},
        {"the root as its own child", replaced(example, "0 2 0", "0 0 0"), 14,
         "expected no edge into the root, got one from node '0'"},
        {"a node with two parents",
         withSection(tree + "4 Nodes :\n" + root + inner(1) +
                     "2 L 2 0 \n3 L 1 2 \n"
                     "Edges :\n0 1 1\n1 2 1\n0 2 0\n"),
         16, "expected one parent for node '2', got a second one, node '0'"},
        {"a node on both sides of its parent", replaced(example, "0 2 0", "0 1 0"), 14,
         "expected one parent for node '1', got a second one, node '0'"},
        {"a cycle through two nodes",
         withSection(tree + "4 Nodes :\n" + root + inner(1) + inner(2) +
                     "3 L 1 2 \n"
                     "Edges :\n0 3 1\n1 2 1\n2 1 0\n"),
         15, "expected the edges to form a tree, got a cycle through node 2"},
        {"a node that is its own child",
         withSection(tree + "3 Nodes :\n" + root + inner(1) + "2 L 1 2 \nEdges :\n0 2 1\n1 1 0\n"),
         14, "expected the edges to form a tree, got a cycle through node 1"},
        {"a node without an edge", replaced(example, "0 2 0", "0 7 0"), 11,
         "expected node 2 to be linked to the root"},
        {"a piece not linked to the root",
         withSection(tree + "4 Nodes :\n" + root + "1 L 2 0 \n" + inner(2) +
                     "3 L 1 2 \n"
                     "Edges :\n0 1 1\n2 3 1\n0 9 0\n"),
         11, "expected node 2 to be linked to the root"},
        {"a later edge to an unknown child unlinks the earlier child",
         withSection(tree + "4 Nodes :\n" + root +
                     "1 L 2 0 \n1 L 5 5 \n2 L 1 2 \n"
                     "Edges :\n0 1 1\n0 2 0\n0 9 0\n"),
         12, "expected node 2 to be linked to the root"},
        // Training would grow the children of an inner node on the last level below it, into
        // a tree that this reader refuses.
        {"an inner node on the last level",
         replaced(base, "2 L 2 0 \n", "2 S 507 0 255 1 2 30 0 \n"), 11,
         "expected a leaf at level 2, the last for a tree of depth 2, got inner node 2"},
        {"tree deeper than its depth",
         withSection(tree + "4 Nodes :\n" + root + inner(1) + inner(2) +
                     "3 L 1 2 \nEdges :\n0 1 1\n1 2 1\n2 3 0\n"),
         12, "expected at most 2 " + deeper + "2, got node 3 at level 3"},
        // Node i stands on line 9 + i; node 13 is the first below the 12 levels. The check
        // stops there, a million nodes before the end of the chain.
        {"a million-node chain in a tree of depth 12",
         oneTreeFile(12, chainSection(million, 12, false)), 22,
         "expected at most 12 " + deeper + "12, got node 13 at level 13"},

        // A chain of 10^5 nodes is as deep as it is long: as a file of 4.2 MB it made every
        // pixel walk 10^5 levels. Its depth is refused where it is declared; within the bound
        // the walk that checks the tree stops at the first node below it.
        {"a chain of 10^5 nodes in a forest of that depth",
         oneTreeFile(100000, chainSection(100000, 100000, false)), 2,
         "expected a tree depth of at most 64, got '100000'"},
        {"a chain of 10^5 nodes in a tree of that depth",
         oneTreeFile(64, chainSection(100000, 100000, false)), 7,
         "expected a tree depth of at most 64, got '100000'"},
        {"a chain of 10^5 nodes in a tree of depth 64",
         oneTreeFile(64, chainSection(100000, 64, false)), 74,
         "expected at most 64 " + deeper + "64, got node 65 at level 65"},
        {"a chain of 65 nodes in a tree of depth 64", oneTreeFile(64, chainSection(65, 64, false)),
         0, oneTreeFile(64, chainSection(65, 64, false))},
        // Many sparse trees of a large depth are a valid file of about 0.5 MB, read in memory
        // in proportion to its size, not to the 2^16 nodes that each tree could hold.
        {"4200 trees of depth 16 with three nodes each", sparseTreesFile(4200, 16), 0,
         sparseTreesFile(4200, 16)},

        // After the last tree.
        {"trailing garbage", base + "garbage\n", 19,
         "expected the end of the file after 1 trees, got 'garbage'"},
        {"garbage on the last edge line", withToken(base, 16, 2, "0 x"), 16,
         "expected the end of the file after 1 trees, got 'x'"},
    };
}

TEST(MalformedForestFile, EveryCaseOfTheTable) {
    for (const Case& c : cases()) {
        check(c);
    }
}

// A trained forest of `trees` trees of depth `depth` over 3 labels and `features` features,
// trained on `samples` random samples, in the text the writer writes; by default 2 trees of
// depth 3 over 8 features.
std::string trainedText(std::uint32_t trees = 2, std::uint32_t depth = 3,
                        std::uint32_t features = 8, std::uint32_t samples = 24) {
    RandomizedForest forest(depth, false, 3, trees, features, 0.0, 255.0);
    RandomGenerator::seed(11);
    forest.reset();
    std::mt19937 engine(5);
    for (std::uint32_t i = 0; i < samples; ++i) {
        forest.train(randomFeatures(engine, features), i % 3);
    }
    return textOf(forest);
}

// A cut file is rejected at its end on one of its lines, unless it holds the last token.
TEST(MalformedForestFile, EveryPrefix) {
    for (const std::string& whole : {trainedText(), std::string(exampleText())}) {
        const std::size_t lastTokenEnd = whole.find_last_not_of(" \n") + 1;
        int lines = 0;  // of the prefix, counting a last line without its line break
        for (std::size_t size = 0; size <= whole.size(); ++size) {
            if (size > 0 && whole[size - 1] == '\n') {
                ++lines;
            }
            const int lastLine = lines + (size > 0 && whole[size - 1] != '\n' ? 1 : 0);
            SCOPED_TRACE("prefix of " + std::to_string(size) + " bytes: ..." +
                         whole.substr(size < 30 ? 0 : size - 30, size < 30 ? size : 30));
            const Outcome outcome = loadText(whole.substr(0, size), budgetFor(whole));
            EXPECT_FALSE(outcome.overBudget);
            if (size >= lastTokenEnd) {
                ASSERT_TRUE(outcome.loaded) << outcome.message;
                EXPECT_EQ(outcome.text, whole);
                continue;
            }
            ASSERT_FALSE(outcome.loaded);
            EXPECT_GE(outcome.line, 1) << outcome.message;
            EXPECT_LE(outcome.line, std::max(lastLine, 1)) << outcome.message;
            EXPECT_NE(outcome.message.find(", got end of file"), std::string::npos)
                << outcome.message;
            EXPECT_TRUE(outcome.unchanged);
        }
    }
}

// A token that is not the number expected at its place is rejected on its line.
TEST(MalformedForestFile, TokensThatAreNotTheNumberExpected) {
    struct Place {
        const char* name;
        int line;
        int index;
        const char* what;
        enum { integer, real, dropped, depth } kind;
    };
    const Place places[] = {
        {"header depth", 2, 0, "the forest's depth", Place::integer},
        {"header tree count", 2, 1, "the number of trees", Place::integer},
        {"header feature count", 2, 2, "the patch size", Place::integer},
        {"header smallest value", 2, 3, "the smallest feature value", Place::real},
        {"header largest value", 2, 4, "the largest feature value", Place::real},
        {"header label count", 2, 5, "the number of classes", Place::integer},
        {"label count", 5, 1, "a label count", Place::real},
        {"tree depth", 7, 3, "the tree's depth", Place::depth},
        {"tree label count", 7, 4, "the tree's number of labels", Place::integer},
        {"tree patch size", 7, 8, "the tree's patch size", Place::integer},
        {"tree smallest value", 7, 9, "the tree's smallest value", Place::dropped},
        {"tree largest value", 7, 10, "the tree's largest value", Place::dropped},
        {"node count", 8, 0, "the number of nodes", Place::integer},
        {"test feature count", 10, 2, "a test's feature count of at most 507", Place::integer},
        {"test smallest value", 10, 3, "a test's smallest value", Place::real},
        {"test largest value", 10, 4, "a test's largest value", Place::real},
        {"test first index", 10, 5, "a test's feature index below 507", Place::integer},
        {"test second index", 10, 6, "a test's feature index below 507", Place::integer},
        {"test threshold", 10, 7, "a test's threshold", Place::real},
        {"test kind", 10, 8, "a test's kind", Place::integer},
        {"node id", 11, 0, "a node id", Place::integer},
        {"leaf count", 11, 2, "a leaf's label count", Place::real},
        {"edge parent", 16, 0, "an edge's parent id", Place::integer},
        {"edge child", 16, 1, "an edge's child id", Place::integer},
        {"edge side", 16, 2, "an edge's side", Place::integer},
    };
    for (const Place& place : places) {
        for (const std::string token : {"abc", "1.5", "12abc", "0x10", "nan", "inf", "-"}) {
            // The tree's depth is followed by a comma in its word; the table has the cases of
            // a depth that starts with a digit.
            const std::string word = place.kind == Place::depth ? token + "," : token;
            const std::string name = std::string(place.name) + " '" + word + "'";
            const std::string text = withToken(base, place.line, place.index, word);
            if (token == "1.5" && place.kind == Place::real) {
                check({name, text, 0, text});
            } else if (token == "1.5" && place.kind == Place::dropped) {
                check({name, text, 0, base});
            } else if (place.kind != Place::depth || (token[0] < '0' || token[0] > '9')) {
                check({name, text, place.line,
                       "expected " + std::string(place.what) + ", got '" + word + "'"});
            }
        }
    }
}

// A million-node chain read through the tree stream input, which bounds no depth: in either
// edge order it is read in memory and allocations in proportion to its text, and reading,
// checking, copying, writing and destroying it run without exhausting the stack.
TEST(MalformedForestFile, MillionNodeChainThroughTheTreeStreamInput) {
    constexpr int count = 1000000;
    const std::string forward = chainSection(count, count, false);
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "edges from the deepest up" : "edges from the root down");
        const std::string section = reversed ? chainSection(count, count, true) : forward;
        std::istringstream in(section);
        RandomizedTree tree(1, 2, 507, 0.0, 255.0);
        {
            const AllocationBudget budget(budgetFor(section));
            in >> tree;
            EXPECT_EQ(budget.refusals(), 0u) << "took memory out of proportion to the text";
            EXPECT_LE(budget.allocatedBytes(), allocationsFor(budgetFor(section)));
        }
        std::ostringstream written;
        written << tree;
        EXPECT_TRUE(written.str() == forward) << "the chain was read as another tree";
    }
}

// The stream input of a tree allocates a leaf's bins only for the counts it has read.
TEST(MalformedForestFile, TreeStreamInputAllocatesOnlyForCountsRead) {
    // The tree line's label count has no header to agree with there; were a leaf's bins made
    // before its counts are read, 2000000000 labels would ask for 16 GB on a text of 130 bytes.
    const std::string section =
        "Tree : depth 1, 2000000000 labels, patch size 507 0 255\n2 Nodes :\n"
        "0 S 507 0 255 12 300 87.3399 0 \n1 L 1 \n";
    std::istringstream in(section);
    RandomizedTree tree(1, 2, 507, 0.0, 255.0);
    const AllocationBudget limit(budgetFor(section));
    try {
        in >> tree;
        ADD_FAILURE() << "read";
    } catch (const ForestFileError& error) {
        EXPECT_EQ(error.getLine(), 4);
        EXPECT_NE(std::string(error.what()).find("expected a leaf's label count"),
                  std::string::npos)
            << error.what();
    } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "asked for memory out of proportion to the text";
    }
    EXPECT_EQ(limit.refusals(), 0u);
}

// A repeated id keeps the first node however its id compares with the nodes read before it:
// a small id, one far beyond the nodes read when it first came but not when it came again, a
// negative one and the largest. The root's right child has the id, and its left side is a chain
// of inner nodes 1 to 40 that ends in leaf 101, after which the id comes again.
TEST(MalformedForestFile, ARepeatedIdKeepsTheFirstNodeWhateverItsId) {
    for (const std::string id : {"50", "100", "-3", "2147483647"}) {
        SCOPED_TRACE("id " + id);
        const auto section = [&](bool repeated) {
            std::string text = "Tree : depth 64, 2 labels, patch size 507 0 255\n" +
                               std::to_string(repeated ? 44 : 43) + " Nodes :\n" +
                               "0 S 507 0 255 12 300 87.3399 0 \n" + id + " L 2 0 \n";
            for (int i = 1; i <= 40; ++i) {
                text += std::to_string(i) + " S 507 0 255 7 8 20 1 \n";
            }
            text +=
                "101 L 1 2 \n" + (repeated ? id + " L 9 9 \n" : "") + "Edges :\n0 " + id + " 0\n";
            for (int i = 0; i < 40; ++i) {
                text += std::to_string(i) + " " + std::to_string(i + 1) + " 1\n";
            }
            text += "40 101 1\n";
            // The repeated node line counts among the lines, so one more edge line is read.
            return text + (repeated ? "40 77 0\n" : "");
        };
        const Outcome once = loadText(oneTreeFile(64, section(false)), 1 << 24);
        ASSERT_TRUE(once.loaded) << once.message;
        const Outcome twice = loadText(oneTreeFile(64, section(true)), 1 << 24);
        ASSERT_TRUE(twice.loaded) << twice.message;
        EXPECT_EQ(twice.text, once.text);
    }
}

// Where a fault can be seen early, reading stops there rather than at the end of the input.
TEST(MalformedForestFile, ReadingStopsAtAnEarlyFault) {
    const std::string header = base.substr(0, base.find('\n') + 1);
    const std::string chain = chainSection(100000, 100000, false);
    struct Early {
        const char* name;
        std::string text;
        std::size_t readable;  // where reading must stop at the latest
    };
    const std::string deepForest = oneTreeFile(100000, chain);
    const std::string deepTree = oneTreeFile(64, chain);
    const Early inputs[] = {
        {"a 10 MB word as the depth", header + std::string(10 << 20, 'x'), header.size() + 1000},
        {"a forest depth of 100000", deepForest, deepForest.find('\n', header.size())},
        {"a tree depth of 100000", deepTree, deepTree.find(" Nodes :")},
    };
    for (const Early& input : inputs) {
        SCOPED_TRACE(input.name);
        std::istringstream in(input.text);
        auto forest = test::exampleForest();
        EXPECT_THROW(forest->load(in, "early.rf"), ForestFileError);
        EXPECT_LE(static_cast<std::size_t>(in.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in)),
                  input.readable)
            << "read on past the fault";
    }
}

// An input of `size` NUL bytes without a line break, after `start` when given, served in blocks
// as a device serves them.
class NulBytes : public std::streambuf {
  public:
    explicit NulBytes(std::size_t size, const std::string& start = "") : left(size) {
        std::copy(start.begin(), start.end(), block);
        setg(block, block, block + start.size());
        total = start.size();
    }
    std::size_t served() const { return total - static_cast<std::size_t>(egptr() - gptr()); }

  protected:
    int_type underflow() override {
        if (left == 0) {
            return traits_type::eof();
        }
        std::fill(block, block + sizeof block, '\0');
        const std::size_t size = std::min(left, sizeof block);
        left -= size;
        total += size;
        setg(block, block, block + size);
        return traits_type::to_int_type(block[0]);
    }

  private:
    char block[1 << 16] = {};
    std::size_t left;
    std::size_t total = 0;
};

// A header line without a line break is rejected early, not read to the end of the input.
TEST(MalformedForestFile, EndlessLineIsRejectedEarly) {
    // Without a cap on the skipped lines an input without an end would never be rejected, as
    // load("/dev/zero") would not return. Here the input ends after 64 MB; no line of a forest
    // file comes near 1 MB.
    NulBytes source(std::size_t{64} << 20);
    std::istream in(&source);
    auto forest = test::exampleForest();
    EXPECT_THROW(forest->load(in, "zeros"), ForestFileError);
    EXPECT_LT(source.served(), std::size_t{1} << 20)
        << "read " << (source.served() >> 20) << " MB of a line without a line break";
}

// Model files.

// The settings of the model that the model cases change, in the order json writes them.
const std::vector<std::pair<std::string, std::string>> baseSettings = {
    {"channels", "3"}, {"ignore", "null"}, {"patch", "13"},   {"program", "\"tamrel 0.2.0\""},
    {"samples", "5"},  {"seed", "7"},      {"sittings", "1"}, {"tree_streams", "[123]"},
};

// The settings line with setting `key` given `value` instead, or left out when `value` is
// empty; a key that the settings lack is added at the end.
std::string settingsWith(const std::string& key = "", const std::string& value = "") {
    std::string line = "{";
    bool found = false;
    for (const auto& [name, given] : baseSettings) {
        const bool replacedHere = name == key;
        found = found || replacedHere;
        const std::string& shownValue = replacedHere ? value : given;
        if (!shownValue.empty()) {
            line += (line.size() > 1 ? "," : "") + ("\"" + name + "\":") + shownValue;
        }
    }
    if (!found && !key.empty()) {
        line += ",\"" + key + "\":" + value;
    }
    return line + "}";
}

// A model file of the version line, `settings` and `body`, by default the example forest: one
// tree over the 507 components of 13 x 13 patches of three channels. Its forest starts on
// line 3.
std::string modelWith(const std::string& settings = settingsWith(),
                      const std::string& body = exampleText()) {
    return "tamrel model 1\n" + settings + "\n" + body;
}

// The settings line with label names `names` (a JSON value), in the order json writes keys.
std::string named(const std::string& names) {
    return replaced(settingsWith(), "\"ignore\":null,",
                    "\"ignore\":null,\"label_names\":" + names + ",");
}

// The settings line of labels painted in colours `colours` (a JSON value), unlabelled pixels
// of `unlabelled`.
std::string painted(const std::string& colours, const std::string& unlabelled) {
    std::string line = replaced(settingsWith("ignore", "0"), "\"ignore\":0,",
                                "\"ignore\":0,\"label_colours\":" + colours + ",");
    line.pop_back();
    return line + ",\"unlabelled_colour\":" + unlabelled + "}";
}

// The example forest as a forest of `features` components, its test's indices taken below them.
std::string exampleOver(std::uint32_t features) {
    const std::string count = std::to_string(features);
    std::string text = replaced(exampleText(), "507", count);
    return replaced(text, " 12 300 ", " 0 " + std::to_string(features - 1) + " ");
}

struct ModelOutcome {
    std::string path;
    bool loaded = false;
    std::string errorPath;
    int line = 0;
    std::string message;
    std::string text;  // what the model read writes
    bool overBudget = false;
    std::size_t allocatedBytes = 0;
};

// Reads `text` as a model file, holding the read to `budget` bytes.
ModelOutcome readModelText(const std::string& text, std::size_t budget) {
    static const test::ScratchDir directory;
    ModelOutcome outcome;
    outcome.path = test::writeText(directory, "case.model", text);
    {
        const AllocationBudget limit(budget);
        try {
            const Model model = ModelFile::read(outcome.path);
            outcome.loaded = true;
            std::ostringstream out;
            ModelFile::write(model, out);
            outcome.text = out.str();
        } catch (const ForestFileError& error) {
            outcome.errorPath = error.getPath();
            outcome.line = error.getLine();
            outcome.message = error.what();
        } catch (const std::bad_alloc&) {
            outcome.message = "memory beyond the budget";
        }
        outcome.overBudget = limit.refusals() > 0;
        outcome.allocatedBytes = limit.allocatedBytes();
    }
    return outcome;
}

// A case of the model table: the text is read as a model file and must stop on `line` with a
// message holding `expected`, or read (line 0) as the model that writes `expected`.
void checkModel(const Case& c) {
    SCOPED_TRACE(c.name);
    const std::size_t budget = c.budget != 0 ? c.budget : budgetFor(c.text);
    const ModelOutcome outcome = readModelText(c.text, budget);
    EXPECT_FALSE(outcome.overBudget) << "took memory out of proportion to the file";
    EXPECT_LE(outcome.allocatedBytes, allocationsFor(budget))
        << "allocated out of proportion to the file";
    if (c.line == 0) {
        ASSERT_TRUE(outcome.loaded) << outcome.message;
        EXPECT_TRUE(outcome.text == c.expected) << "read as:\n"
                                                << shown(outcome.text) << "\nnot as:\n"
                                                << shown(c.expected);
        return;
    }
    ASSERT_FALSE(outcome.loaded) << "read as:\n" << shown(outcome.text);
    EXPECT_EQ(outcome.errorPath, outcome.path);
    EXPECT_EQ(outcome.line, c.line) << outcome.message;
    const std::string where = outcome.path + ":" + std::to_string(c.line) + ": ";
    EXPECT_EQ(outcome.message.substr(0, where.size()), where) << outcome.message;
    EXPECT_NE(outcome.message.find(c.expected), std::string::npos) << outcome.message;
    EXPECT_TRUE(std::all_of(outcome.message.begin(), outcome.message.end(),
                            [](char c) { return c >= 0x20 && c < 0x7F; }))
        << "not one line of printable text: " << outcome.message;
}

std::vector<Case> modelCases() {
    const std::string syntax =
        "expected the model's settings as JSON, got a syntax error at column ";
    const std::string notObject = "expected the model's settings as a JSON object, got ";
    const std::string patch = "expected 'patch' to be an odd whole number from 3 to 63, got ";
    const std::string channels = "expected 'channels' to be a whole number from 1 to 4, got ";
    const std::string ignore =
        "expected 'ignore' to be null or a whole number from 0 to 65535, got ";
    const std::string seed =
        "expected 'seed' to be null or a whole number from 0 to 18446744073709551615, got ";
    const std::string streams =
        "expected 'tree_streams' to be an array of whole numbers from 0 to 18446744073709551615, "
        "got ";
    const std::string inStreams =
        "expected 'tree_streams' to hold whole numbers from 0 to 18446744073709551615, got ";
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');

    const std::string header = "depth, nb of trees, size of the patches and nb of classes:";
    // What a forest file of the two-image run holding the example forest is written as.
    const std::string plain = modelWith(
        "{\"channels\":3,\"ignore\":null,\"patch\":13,\"program\":\"\",\"samples\":0,"
        "\"seed\":null,\"sittings\":0,\"tree_streams\":[]}");
    const std::string format = "expected model format 1, got format ";
    const std::string another = ": the model was written by another version of tamrel";

    std::vector<Case> table = {
        {"as written", modelWith(), 0, modelWith()},
        {"settings with spaces", modelWith(replaced(settingsWith(), ",", " , ")), 0, modelWith()},
        {"CRLF line ends", replaced(modelWith(), "\n", "\r\n"), 0, modelWith()},

        // The version line, and the forest files that the first line tells from models.
        {"a forest file", exampleText(), 0, plain},
        {"a forest file whose header starts as a model's",
         replaced(exampleText(), header, "tamrel forest"), 0, plain},
        {"a forest file whose header holds a model's first line after a 't'",
         replaced(exampleText(), header, "ttamrel model 1"), 0, plain},
        // As a model of 13 x 13 patches of three channels, which a model file could not hold
        // with a forest of other components.
        {"a forest file of fewer features", exampleOver(9), 2,
         "expected a forest of 507 features, for 13 x 13 patches of three channels, got 9"},
        {"a forest file of more features", exampleOver(508), 2,
         "expected a forest of 507 features, for 13 x 13 patches of three channels, got 508"},
        {"format 2", replaced(modelWith(), "tamrel model 1", "tamrel model 2"), 1,
         format + "2" + another},
        {"format 10", replaced(modelWith(), "tamrel model 1", "tamrel model 10"), 1,
         format + "10" + another},
        {"format 0", replaced(modelWith(), "tamrel model 1", "tamrel model 0"), 1,
         format + "0" + another},
        {"'tamrel modelx'", replaced(modelWith(), "tamrel model 1", "tamrel modelx"), 1,
         "expected 'tamrel model 1', got 'tamrel modelx'"},
        {"'tamrel model'", replaced(modelWith(), "tamrel model 1", "tamrel model"), 1,
         "expected 'tamrel model 1', got 'tamrel model'"},
        {"'tamrel model' alone", "tamrel model", 1,
         "expected 'tamrel model 1', got 'tamrel model'"},
        {"a space after the format", replaced(modelWith(), "tamrel model 1", "tamrel model 1 "), 1,
         "expected 'tamrel model 1', got 'tamrel model 1 '"},
        {"a format of words", replaced(modelWith(), "tamrel model 1", "tamrel model one"), 1,
         "expected 'tamrel model 1', got 'tamrel model one'"},
        {"control characters in the format",
         replaced(modelWith(), "tamrel model 1", "tamrel model \x1b[2J\r1"), 1,
         "expected 'tamrel model 1', got 'tamrel model ?[2J?1'"},
        {"a long format",
         replaced(modelWith(), "tamrel model 1", "tamrel model " + std::string(5000, '1')), 1,
         "expected 'tamrel model 1', got 'tamrel model 111111111111111111111111111...'"},
        {"a long first line",
         replaced(modelWith(), "tamrel model 1", "tamrel model " + std::string(5000, 'x')), 1,
         "expected 'tamrel model 1', got 'tamrel model xxxxxxxxxxxxxxxxxxxxxxxxxxx...'"},

        // The settings line as JSON.
        {"no settings", "tamrel model 1\n", 2, "expected the model's settings, got end of file"},
        {"an empty settings line", modelWith(""), 2, notObject + "an empty line"},
        {"settings cut short", modelWith("{\"channels\":3,"), 2, syntax + "15 after"},
        {"settings with a trailing comma", modelWith(replaced(settingsWith(), "]}", "],}")), 2,
         syntax},
        {"text after the settings", modelWith(settingsWith() + " x"), 2, syntax},
        {"two settings objects", modelWith(settingsWith() + settingsWith()), 2, syntax},
        {"a control character in a string", modelWith(settingsWith("program", "\"tamrel\x01\"")), 2,
         syntax},
        {"settings as an array", modelWith("[1,2]"), 2, notObject + "an array"},
        {"settings as a number", modelWith("13"), 2, notObject + "13"},
        {"settings as a string", modelWith("\"patch\""), 2, notObject + "\"patch\""},
        {"settings as null", modelWith("null"), 2, notObject + "null"},
        // Nested values are refused where they start: neither parsing nor quoting them may
        // take memory or stack for every level.
        {"settings of a million nested arrays", modelWith(deep), 2, notObject + "an array"},
        {"a million nested arrays as the patch", modelWith(settingsWith("patch", deep)), 2,
         patch + "an array"},
        {"a million nested arrays in the tree streams",
         modelWith(settingsWith("tree_streams", "[" + deep + "]")), 2, inStreams + "an array"},

        // The settings, each of a wrong kind or out of its range.
        {"program not a string", modelWith(settingsWith("program", "5")), 2,
         "expected 'program' to be a string, got 5"},
        {"patch as a string", modelWith(settingsWith("patch", "\"13\"")), 2, patch + "\"13\""},
        {"patch as a fraction", modelWith(settingsWith("patch", "13.0")), 2, patch + "13.0"},
        {"patch negative", modelWith(settingsWith("patch", "-13")), 2, patch + "-13"},
        {"patch as an object", modelWith(settingsWith("patch", "{\"side\":13}")), 2,
         patch + "an object"},
        {"patch 0", modelWith(settingsWith("patch", "0")), 2, patch + "0"},
        {"patch 1", modelWith(settingsWith("patch", "1")), 2, patch + "1"},
        {"patch 2", modelWith(settingsWith("patch", "2")), 2, patch + "2"},
        {"patch 12", modelWith(settingsWith("patch", "12")), 2, patch + "12"},
        {"patch 64", modelWith(settingsWith("patch", "64")), 2, patch + "64"},
        {"patch 65", modelWith(settingsWith("patch", "65")), 2, patch + "65"},
        {"patch 2^64", modelWith(settingsWith("patch", "18446744073709551616")), 2,
         patch + "18446744073709551616"},
        {"patch 3 of one channel", modelWith(settingsWith("patch", "3"), exampleOver(9)), 4,
         "expected a forest of 27 features, for 3 x 3 patches of 3 channels, got 9"},
        {"channels 0", modelWith(settingsWith("channels", "0")), 2, channels + "0"},
        {"channels 5", modelWith(settingsWith("channels", "5")), 2, channels + "5"},
        {"channels true", modelWith(settingsWith("channels", "true")), 2, channels + "true"},
        {"ignore as a string", modelWith(settingsWith("ignore", "\"0\"")), 2, ignore + "\"0\""},
        {"ignore 65536", modelWith(settingsWith("ignore", "65536")), 2, ignore + "65536"},
        {"ignore -1", modelWith(settingsWith("ignore", "-1")), 2, ignore + "-1"},
        {"seed null without tree streams",
         modelWith(replaced(settingsWith("seed", "null"), "[123]", "[]")), 0,
         modelWith(replaced(settingsWith("seed", "null"), "[123]", "[]"))},
        {"seed null with a tree stream", modelWith(settingsWith("seed", "null")), 2,
         "expected no tree streams for a model without a seed, got 1"},
        {"seed negative", modelWith(settingsWith("seed", "-1")), 2, seed + "-1"},
        {"seed as a string", modelWith(settingsWith("seed", "\"7\"")), 2, seed + "\"7\""},
        {"seed as a fraction", modelWith(settingsWith("seed", "7.5")), 2, seed + "7.5"},
        {"seed in exponent form", modelWith(settingsWith("seed", "7e0")), 2, seed + "7e0"},
        {"seed 2^64", modelWith(settingsWith("seed", "18446744073709551616")), 2,
         seed + "18446744073709551616"},
        {"seed false", modelWith(settingsWith("seed", "false")), 2, seed + "false"},
        {"sittings 2^32", modelWith(settingsWith("sittings", "4294967296")), 2,
         "expected 'sittings' to be a whole number from 0 to 4294967295, got 4294967296"},
        {"samples negative", modelWith(settingsWith("samples", "-5")), 2,
         "expected 'samples' to be a whole number from 0 to 18446744073709551615, got -5"},
        {"tree streams as a string", modelWith(settingsWith("tree_streams", "\"123\"")), 2,
         streams + "\"123\""},
        {"tree streams as a number", modelWith(settingsWith("tree_streams", "123")), 2,
         streams + "123"},
        {"tree streams as null", modelWith(settingsWith("tree_streams", "null")), 2,
         streams + "null"},
        {"tree streams as an object", modelWith(settingsWith("tree_streams", "{\"0\":123}")), 2,
         streams + "an object"},
        {"a tree stream as a string", modelWith(settingsWith("tree_streams", "[\"123\"]")), 2,
         inStreams + "\"123\""},
        {"a tree stream negative", modelWith(settingsWith("tree_streams", "[-123]")), 2,
         inStreams + "-123"},
        {"a tree stream as a fraction", modelWith(settingsWith("tree_streams", "[1.5]")), 2,
         inStreams + "1.5"},
        {"a tree stream in an array", modelWith(settingsWith("tree_streams", "[[123]]")), 2,
         inStreams + "an array"},
        {"no tree streams for one tree", modelWith(settingsWith("tree_streams", "[]")), 2,
         "expected a tree stream for each of the 1 trees, got 0"},
        {"two tree streams for one tree", modelWith(settingsWith("tree_streams", "[1,2]")), 2,
         "expected a tree stream for each of the 1 trees, got 2"},
        // The settings of newer models: each holds one name other than its default.
        {"missing_child parent", modelWith(settingsWith("missing_child", "\"parent\"")), 0,
         replaced(modelWith(settingsWith()), "\"ignore\":null,",
                  "\"ignore\":null,\"missing_child\":\"parent\",")},
        {"missing_child uniform", modelWith(settingsWith("missing_child", "\"uniform\"")), 0,
         modelWith(settingsWith())},
        {"missing_child sideways", modelWith(settingsWith("missing_child", "\"sideways\"")), 2,
         "expected 'missing_child' to be \"uniform\" or \"parent\", got \"sideways\""},
        {"missing_child 1", modelWith(settingsWith("missing_child", "1")), 2,
         "expected 'missing_child' to be"},
        {"order random", modelWith(settingsWith("order", "\"random\"")), 2,
         "expected 'order' to be \"shuffled\", got \"random\""},
        {"split_rule fixed", modelWith(settingsWith("split_rule", "\"fixed\"")), 2,
         "expected 'split_rule' to be \"expected\", got \"fixed\""},
        // Names and painted colours of labels: one per label of the forest, which has two.
        {"label names", modelWith(named("[\"\",\"cell\"]")), 0,
         modelWith(named("[\"\",\"cell\"]"))},
        {"label names all empty", modelWith(named("[\"\"]")), 0, modelWith(settingsWith())},
        {"label names beyond the labels", modelWith(named("[\"a\",\"b\",\"c\"]")), 2,
         "expected names and colours of at most the forest's 2 labels, got 3"},
        {"a label name as a number", modelWith(named("[\"a\",1]")), 2,
         "expected 'label_names' to hold strings, got 1"},
        {"label names as a string", modelWith(named("\"a\"")), 2,
         "expected 'label_names' to be an array of label names, got \"a\""},
        {"a label name with a comma", modelWith(named("[\"a,b\"]")), 2,
         "expected the name of label 0 in 'label_names' to be a name, got \"a,b\", which holds a "
         "comma"},
        {"a label name too long", modelWith(named("[\"" + std::string(65, 'n') + "\"]")), 2,
         "which is longer than 64 bytes"},
        {"label colours", modelWith(painted("[\"\",\"#00ff7f\"]", "\"#000000\"")), 0,
         modelWith(painted("[\"\",\"#00ff7f\"]", "\"#000000\""))},
        {"label colours in capitals", modelWith(painted("[\"\",\"#00FF7F\"]", "null")), 0,
         modelWith(painted("[\"\",\"#00ff7f\"]", "null"))},
        {"label colours without the unlabelled one",
         modelWith(
             replaced(painted("[\"\",\"#00ff7f\"]", "null"), ",\"unlabelled_colour\":null", "")),
         2, "expected 'label_colours' and 'unlabelled_colour' together, got only 'label_colours'"},
        {"label colours without ignore 0",
         modelWith(
             replaced(painted("[\"\",\"#00ff7f\"]", "null"), "\"ignore\":0", "\"ignore\":null")),
         2, "expected 'ignore' to be 0 for labels painted in colours"},
        {"a colour for label 0", modelWith(painted("[\"#00ff7f\"]", "null")), 2,
         "expected no colour for label 0 in 'label_colours'"},
        {"a colour that is the unlabelled one",
         modelWith(painted("[\"\",\"#000000\"]", "\"#000000\"")), 2, "got #000000 twice"},
        {"a colour of five digits", modelWith(painted("[\"\",\"#00ff7\"]", "null")), 2,
         "expected the colour of label 1 in 'label_colours' to be \"#rrggbb\" or \"\", got "
         "\"#00ff7\""},
        {"an unlabelled colour by name", modelWith(painted("[\"\",\"#00ff7f\"]", "\"black\"")), 2,
         "expected 'unlabelled_colour' to be null or a colour \"#rrggbb\", got \"black\""},
        {"an unknown setting", modelWith(settingsWith("colour", "1")), 2,
         "unknown setting 'colour': the model was written by a newer tamrel"},
        {"an unknown setting with a line break in its name", modelWith(settingsWith("a\\nb", "1")),
         2, "unknown setting 'a?b'"},
        {"a setting twice", modelWith(replaced(settingsWith(), "{", "{\"patch\":13,")), 2,
         "expected each setting once, got 'patch' twice"},

        // The patch and channels bound the forest's components.
        {"the smallest patch", modelWith(settingsWith("patch", "3"), exampleOver(27)), 0,
         modelWith(settingsWith("patch", "3"), exampleOver(27))},
        {"the largest patch of the most channels",
         modelWith(replaced(settingsWith("patch", "63"), "\"channels\":3", "\"channels\":4"),
                   exampleOver(63 * 63 * 4)),
         0,
         modelWith(replaced(settingsWith("patch", "63"), "\"channels\":3", "\"channels\":4"),
                   exampleOver(63 * 63 * 4))},
        {"more features than the patch has", modelWith(settingsWith(), exampleOver(508)), 4,
         "expected a forest of 507 features, for 13 x 13 patches of 3 channels, got 508"},
        {"fewer features than the patch has", modelWith(settingsWith(), exampleOver(506)), 4,
         "expected a forest of 507 features, for 13 x 13 patches of 3 channels, got 506"},

        // The forest: its faults are reported at the model file's lines.
        // A line missing at the end is reported as the line it should be.
        {"no forest", modelWith(settingsWith(), ""), 3,
         "expected the header line, got end of file"},
        {"a word in place of a threshold",
         modelWith(settingsWith(), replaced(exampleText(), "87.3399", "eighty")), 11,
         "expected a test's threshold, got 'eighty'"},
        {"a test index outside the patch",
         modelWith(settingsWith(), replaced(exampleText(), " 12 300 ", " 12 507 ")), 11,
         "expected a test's feature index below 507, got '507'"},
        {"text after the forest", modelWith() + "garbage\n", 19,
         "expected the end of the file after 1 trees, got 'garbage'"},
        {"a model as the forest", modelWith(settingsWith(), modelWith()), 3,
         "is a model file written by tamrel train, not a forest file"},
    };
    // Trees of chosen splits: the growth settings, and the growing leaves after the trees, each
    // a tree, a node below the root and above the last level, the samples seen and two
    // candidates of a test and four counts. The example forest is made two levels deep so that
    // its leaves may grow.
    const std::string chosen =
        "{\"channels\":3,\"ignore\":null,\"patch\":13,\"program\":\"tamrel 0.2.0\","
        "\"samples\":5,\"seed\":7,\"sittings\":1,\"split_after\":10,"
        "\"split_candidates\":2,\"tree_streams\":[123]}";
    const std::string deeper =
        replaced(replaced(exampleText(), "\n1 1 507", "\n2 1 507"), "depth 1,", "depth 2,");
    const std::string leafLine = "0 1 3 507 0 255 5 6 10 0 1 0 1 0 507 0 255 7 8 20 1 2 0 0 0 \n";
    const auto grown = [&](const std::string& leaves, const std::string& body = "") {
        return modelWith(chosen, (body.empty() ? deeper : body) + leaves);
    };
    const std::string growing = "Growing leaves : ";
    const std::string candidates =
        "expected 'split_candidates' to be a whole number from 2 to "
        "4096, got ";
    const std::vector<Case> growthCases = {
        {"a growing leaf", grown(growing + "1\n" + leafLine), 0, grown(growing + "1\n" + leafLine)},
        {"no growing leaf", grown(growing + "0\n"), 0, grown(growing + "0\n")},
        {"bagging", modelWith(replaced(settingsWith(), "{", "{\"bagging\":true,")), 0,
         modelWith(replaced(settingsWith(), "{", "{\"bagging\":true,"))},
        {"bagging false, as the default is",
         modelWith(replaced(settingsWith(), "{", "{\"bagging\":false,")), 0, modelWith()},
        {"bagging 1", modelWith(replaced(settingsWith(), "{", "{\"bagging\":1,")), 2,
         "expected 'bagging' to be true or false, got 1"},
        {"bagging without a seed",
         modelWith(replaced(replaced(settingsWith("seed", "null"), "[123]", "[]"), "{",
                            "{\"bagging\":true,")),
         2, "expected a seed for trees of chosen splits or bagging"},
        {"split candidates without split after",
         modelWith(replaced(chosen, "\"split_after\":10,", "")), 2,
         "expected 'split_candidates' and 'split_after' together, got only 'split_candidates'"},
        {"split after without split candidates",
         modelWith(replaced(chosen, "\"split_candidates\":2,", "")), 2,
         "expected 'split_candidates' and 'split_after' together, got only 'split_after'"},
        {"split candidates of 1",
         modelWith(replaced(chosen, "\"split_candidates\":2", "\"split_candidates\":1")), 2,
         candidates + "1"},
        {"split candidates of 4097",
         modelWith(replaced(chosen, "\"split_candidates\":2", "\"split_candidates\":4097")), 2,
         candidates + "4097"},
        {"split after 0", modelWith(replaced(chosen, "\"split_after\":10", "\"split_after\":0")), 2,
         "expected 'split_after' to be a whole number from 1 to 4294967295, got 0"},
        {"chosen splits without a seed",
         modelWith(replaced(replaced(chosen, "\"seed\":7", "\"seed\":null"), "[123]", "[]"),
                   deeper + growing + "0\n"),
         2, "expected a seed for trees of chosen splits or bagging"},
        {"chosen splits without growing leaves", grown(""), 16,
         "expected 'Growing leaves :' after the trees of a model of chosen splits, got end of "
         "file"},
        {"growing leaves misspelt", grown("Growing leafs : 0\n"), 19,
         "expected 'Growing leaves :' after the trees of a model of chosen splits, got 'leafs'"},
        {"fewer growing leaves than counted", grown(growing + "2\n" + leafLine), 20,
         "expected a growing leaf's tree, got end of file"},
        {"a growing leaf of a tree beyond the forest",
         grown(growing + "1\n" + replaced(leafLine, "0 1 3 ", "1 1 3 ")), 20,
         "expected a growing leaf's tree below 1, got '1'"},
        {"the root as a growing leaf",
         grown(growing + "1\n" + replaced(leafLine, "0 1 3 ", "0 0 3 ")), 20,
         "expected a growing leaf to be a leaf below the root of tree 0, got node 0"},
        {"a node beyond the tree as a growing leaf",
         grown(growing + "1\n" + replaced(leafLine, "0 1 3 ", "0 3 3 ")), 20,
         "expected a growing leaf to be a leaf below the root of tree 0, got node 3"},
        {"a leaf growing twice", grown(growing + "2\n" + leafLine + leafLine), 21,
         "expected each growing leaf once, got node 1 of tree 0 twice"},
        {"a growing leaf on the last level",
         modelWith(chosen, exampleText() + growing + "1\n" + leafLine), 20,
         "expected a growing leaf above the last level of tree 0, got node 1 on level 1"},
        {"a candidate's test outside the patch",
         grown(growing + "1\n" + replaced(leafLine, " 7 8 20 ", " 7 507 20 ")), 20,
         "expected a test's feature index below 507, got '507'"},
        {"a candidate's count negative",
         grown(growing + "1\n" + replaced(leafLine, " 1 2 0 0 0 ", " 1 2 0 -1 0 ")), 20,
         "a candidate's label count"},
        {"a growing leaf cut short",
         grown(growing + "1\n" + replaced(leafLine, " 1 2 0 0 0 \n", " 1 2 0\n")), 20,
         "expected a candidate's label count, got end of file"},
        {"text after the growing leaves", grown(growing + "1\n" + leafLine + "x\n"), 21,
         "expected the end of the file after 1 trees, got 'x'"},
    };
    table.insert(table.end(), growthCases.begin(), growthCases.end());

    // Images of 16-bit samples, alpha kept, computed features: the maps of values to bytes
    // must be a scale and an offset for every channel, and only where they are used.
    std::string featureMaps = "[";
    for (int c = 0; c < 72; ++c) {
        featureMaps += std::string(c == 0 ? "" : ",") + "1.5," + std::to_string(-c) + ".25";
    }
    featureMaps += "]";
    const auto withSetting = [&](const std::string& settings, const std::string& entry) {
        return replaced(settings, "{", "{" + entry + ",");
    };
    // In the order json writes the keys, so that the model read writes the same text.
    const std::string inputMaps = "\"input_maps\":[0.5,-2.0,1.0,0.0,0.001,7.0]";
    const std::string sixteen = withSetting(settingsWith(), inputMaps);
    const std::string sixteenBits =
        replaced(settingsWith(), "\"patch\"", "\"input_bits\":16," + inputMaps + ",\"patch\"");
    const std::string multiscale =
        replaced(settingsWith(), "\"ignore\"",
                 "\"feature_maps\":" + featureMaps + ",\"features\":\"multiscale\",\"ignore\"");
    const std::string byFormula =
        replaced(multiscale, "\"patch\"", "\"lab_conversion\":\"formula\",\"patch\"");
    const std::string alphaKept =
        replaced(settingsWith(), "\"patch\"", "\"keep_alpha\":true,\"patch\"");
    const std::string maps =
        "expected 'input_maps' to be an array of numbers, a scale and an "
        "offset for every channel, got ";
    const std::vector<Case> inputCases = {
        {"16-bit samples", modelWith(sixteenBits), 0, modelWith(sixteenBits)},
        {"alpha kept", modelWith(alphaKept), 0, modelWith(alphaKept)},
        {"multiscale features", modelWith(multiscale, exampleOver(13 * 13 * 72)), 0,
         modelWith(multiscale, exampleOver(13 * 13 * 72))},
        {"multiscale features over the patch's own count", modelWith(multiscale), 4,
         "expected a forest of 12168 features, for 13 x 13 patches of 72 channels, got 507"},
        {"features unknown", modelWith(withSetting(settingsWith(), "\"features\":\"wavelets\"")), 2,
         "expected 'features' to be \"patch\" or \"multiscale\", got \"wavelets\""},
        {"features as a number", modelWith(withSetting(settingsWith(), "\"features\":1")), 2,
         "expected 'features' to be \"patch\" or \"multiscale\", got 1"},
        {"multiscale features without their maps",
         modelWith(withSetting(settingsWith(), "\"features\":\"multiscale\""), exampleOver(12168)),
         2, "expected the setting 'feature_maps'"},
        {"feature maps for the patch's own values",
         modelWith(withSetting(settingsWith(), "\"feature_maps\":[1.0,0.0]")), 2,
         "expected no 'feature_maps' for patch features"},
        {"a feature map short",
         modelWith(replaced(multiscale, "1.5,-71.25]", "1.5]"), exampleOver(12168)), 2,
         "expected 'feature_maps' to hold 144 numbers, a scale and an offset for each of 72 "
         "channels, got 143"},
        {"input bits 12",
         modelWith(replaced(sixteenBits, "\"input_bits\":16", "\"input_bits\":12")), 2,
         "expected 'input_bits' to be 8 or 16, got 12"},
        {"input bits 8 with input maps", modelWith(sixteen), 2,
         "expected no 'input_maps' for 8-bit images"},
        {"input bits 16 without input maps",
         modelWith(withSetting(settingsWith(), "\"input_bits\":16")), 2,
         "expected the setting 'input_maps'"},
        {"input maps of two channels for three",
         modelWith(replaced(sixteenBits, ",0.001,7.0]", "]")), 2,
         "expected 'input_maps' to hold 6 numbers, a scale and an offset for each of 3 channels, "
         "got 4"},
        {"an input map as a string", modelWith(replaced(sixteenBits, "0.001", "\"0.001\"")), 2,
         maps + "\"0.001\""},
        // The parser itself refuses a number beyond the range of a double.
        {"an input map beyond a double", modelWith(replaced(sixteenBits, "0.001", "1e400")), 2,
         syntax},
        {"an input map as an array", modelWith(replaced(sixteenBits, "0.001", "[0.001]")), 2,
         maps + "an array"},
        {"input maps as a number",
         modelWith(replaced(sixteenBits, "[0.5,-2.0,1.0,0.0,0.001,7.0]", "0.5")), 2, maps + "0.5"},
        {"keep alpha 1", modelWith(withSetting(settingsWith(), "\"keep_alpha\":1")), 2,
         "expected 'keep_alpha' to be true or false, got 1"},
        // Colours to L*a*b*: by OpenCV's tables unless the model says otherwise.
        {"multiscale features by the formula", modelWith(byFormula, exampleOver(13 * 13 * 72)), 0,
         modelWith(byFormula, exampleOver(13 * 13 * 72))},
        {"multiscale features by OpenCV's tables, said",
         modelWith(replaced(byFormula, "\"formula\"", "\"opencv\""), exampleOver(13 * 13 * 72)), 0,
         modelWith(multiscale, exampleOver(13 * 13 * 72))},
        {"lab conversion unknown",
         modelWith(replaced(byFormula, "\"formula\"", "\"srgb\""), exampleOver(13 * 13 * 72)), 2,
         "expected 'lab_conversion' to be \"opencv\" or \"formula\", got \"srgb\""},
        {"lab conversion for patch features",
         modelWith(withSetting(settingsWith(), "\"lab_conversion\":\"formula\"")), 2,
         "expected no 'lab_conversion' for patch features"},
    };
    table.insert(table.end(), inputCases.begin(), inputCases.end());
    for (const auto& [key, value] : baseSettings) {
        table.push_back({"without '" + key + "'", modelWith(settingsWith(key, "")), 2,
                         "expected the setting '" + key + "'"});
    }
    // Settings lines far longer than any model's, read in memory in proportion to them.
    std::string manyStreams = "[0";
    for (int i = 1; i < 3000000; ++i) {
        manyStreams += ",0";
    }
    manyStreams += "]";
    table.push_back({"three million tree streams for one tree",
                     modelWith(settingsWith("tree_streams", manyStreams)), 2,
                     "expected a tree stream for each of the 1 trees, got 3000000"});
    const std::string longProgram = "\"" + std::string(10 << 20, 'x') + "\"";
    table.push_back({"a program name of 10 MB", modelWith(settingsWith("program", longProgram)), 0,
                     modelWith(settingsWith("program", longProgram))});
    table.push_back({"a settings line of 10 MB that is no JSON",
                     modelWith(std::string(10 << 20, 'x')), 2, syntax + "1 after 'x'"});
    return table;
}

TEST(MalformedModelFile, EveryCaseOfTheTable) {
    for (const Case& c : modelCases()) {
        checkModel(c);
    }
}

// Every fault of the forest file table, in the forest of a model, is reported as there, two
// lines further down.
TEST(MalformedModelFile, TheForestFileFaultsAtTheModelFilesLines) {
    for (Case c : cases()) {
        if (c.line == 0) {
            continue;
        }
        c.name = "in a model: " + c.name;
        c.text = modelWith(settingsWith(), c.text);
        c.line += 2;
        checkModel(c);
    }
}

// A cut model file is refused on one of its lines, or on the line missing after them, unless
// it holds the last token.
TEST(MalformedModelFile, EveryPrefix) {
    const std::string whole = modelWith();
    const std::size_t lastTokenEnd = whole.find_last_not_of(" \n") + 1;
    int lines = 0;
    for (std::size_t size = 0; size <= whole.size(); ++size) {
        if (size > 0 && whole[size - 1] == '\n') {
            ++lines;
        }
        const int lastLine = lines + (size > 0 && whole[size - 1] != '\n' ? 1 : 0);
        SCOPED_TRACE("prefix of " + std::to_string(size) + " bytes: ..." +
                     whole.substr(size < 30 ? 0 : size - 30, size < 30 ? size : 30));
        const ModelOutcome outcome = readModelText(whole.substr(0, size), budgetFor(whole));
        EXPECT_FALSE(outcome.overBudget);
        if (size >= lastTokenEnd) {
            ASSERT_TRUE(outcome.loaded) << outcome.message;
            EXPECT_EQ(outcome.text, whole);
            continue;
        }
        ASSERT_FALSE(outcome.loaded);
        EXPECT_GE(outcome.line, 1) << outcome.message;
        EXPECT_LE(outcome.line, lastLine + 1) << outcome.message;
        if (outcome.line > lastLine) {
            EXPECT_NE(outcome.message.find(", got end of file"), std::string::npos)
                << outcome.message;
        }
        EXPECT_EQ(outcome.message.find('\n'), std::string::npos) << outcome.message;
    }
}

// A settings line without a line break is refused once it is longer than any model's, in
// memory bounded by that length rather than the input's.
TEST(MalformedModelFile, EndlessSettingsLineIsRejectedEarly) {
    const std::string versionLine = "tamrel model 1\n";
    NulBytes source(std::size_t{256} << 20, versionLine);
    std::istream in(&source);
    const AllocationBudget budget(std::size_t{64} << 20);
    try {
        ModelFile::read(in, "zeros");
        ADD_FAILURE() << "read a model";
    } catch (const ForestFileError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "zeros:2: expected the model's settings within 16777216 bytes");
    } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "took more than 64 MiB";
    }
    EXPECT_EQ(budget.refusals(), 0u);
    EXPECT_LT(source.served(), std::size_t{17} << 20)
        << "read " << (source.served() >> 20) << " MB of a line without a line break";
}

// Trees read at once.

// What reading a file as a model gives: what the model writes, or the message.
struct ModelRead {
    bool loaded = false;
    std::string text;
    std::string message;
};

ModelRead readModelFile(const std::string& path, const TreeTasks& tasks) {
    ModelRead read;
    try {
        const Model model = tasks ? ModelFile::read(path, tasks) : ModelFile::read(path);
        std::ostringstream out;
        ModelFile::write(model, out);
        read.loaded = true;
        read.text = out.str();
    } catch (const ForestFileError& error) {
        read.message = error.what();
    }
    return read;
}

// Runs the tasks on four threads, the last first, counting those run.
struct FourThreads {
    std::atomic<std::size_t> run{0};

    TreeTasks tasks() {
        return [this](std::size_t count, const std::function<void(std::size_t)>& task) {
            std::atomic<std::ptrdiff_t> left{static_cast<std::ptrdiff_t>(count)};
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&] {
                    for (std::ptrdiff_t i = left.fetch_sub(1); i > 0; i = left.fetch_sub(1)) {
                        task(static_cast<std::size_t>(i - 1));
                        ++run;
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
        };
    }
};

// Reads `text` as a model file in turn and with its trees at once; both must give the same
// model or the same message. Returns how many tasks reading at once ran.
std::size_t checkReadAtOnce(const std::string& name, const std::string& text) {
    SCOPED_TRACE(name);
    static const test::ScratchDir directory;
    const std::string path = test::writeText(directory, "at-once.model", text);
    FourThreads threads;
    const ModelRead inTurn = readModelFile(path, {});
    const ModelRead atOnce = readModelFile(path, threads.tasks());
    EXPECT_EQ(atOnce.loaded, inTurn.loaded) << (inTurn.loaded ? atOnce.message : inTurn.message);
    EXPECT_TRUE(atOnce.text == inTurn.text) << "read at once as:\n"
                                            << shown(atOnce.text) << "\nin turn as:\n"
                                            << shown(inTurn.text);
    EXPECT_EQ(atOnce.message, inTurn.message);
    return threads.run;
}

// A trained forest of `trees` trees of depth 6 over the 507 features of a forest file.
std::string trainedForestText(std::uint32_t trees) {
    return trainedText(trees, 6, 507, 400);
}

// `text` with the `n`th (from 0) occurrence of `what` replaced by `by`.
std::string replacedAt(const std::string& text, const std::string& what, int n,
                       const std::string& by) {
    std::size_t at = text.find(what);
    for (int i = 0; i < n && at != std::string::npos; ++i) {
        at = text.find(what, at + 1);
    }
    EXPECT_NE(at, std::string::npos) << what << " " << n;
    return text.substr(0, at) + by + text.substr(at + what.size());
}

// A forest whose text splits at its tree lines is read at once as it is read in turn; one
// that does not, whatever its fault, is read in turn, with the message of reading in turn.
TEST(ReadAtOnce, GivesTheModelOrMessageOfReadingInTurn) {
    const std::string forest = trainedForestText(5);
    ASSERT_EQ(checkReadAtOnce("as written", forest), 5u) << "the trees were not read at once";
    ASSERT_EQ(checkReadAtOnce("in a model",
                              modelWith(settingsWith("tree_streams", "[1,2,3,4,5]"), forest)),
              5u);
    const std::string tree = "Tree : depth ";
    const std::string edges = "Edges :\n";
    const std::pair<const char*, std::string> variants[] = {
        {"CRLF line ends", replaced(forest, "\n", "\r\n")},
        {"blank lines and spaces between trees", replaced(forest, tree, "\n \t\n" + tree)},
        {"the third tree line misspelt", replacedAt(forest, tree, 2, "Trea : dpeth ")},
        {"the first tree line misspelt", replacedAt(forest, tree, 0, "Xree : depth ")},
        {"the last tree line indented", replacedAt(forest, tree, 4, " " + tree)},
        {"a word between the second and third trees", replacedAt(forest, tree, 2, "x\n" + tree)},
        {"text after the second tree's last edge",
         replacedAt(forest, "\n" + tree, 2, " x\n" + tree)},
        {"a tree line inside the second tree's nodes",
         replacedAt(forest, edges, 1, tree + "6, 3 labels, patch size 507 0 255\n" + edges)},
        {"a fault in the fourth tree", replacedAt(forest, " Nodes :", 3, "x Nodes :")},
        {"an edge from a leaf in the fifth tree", replacedAt(forest, edges, 4, edges + "1 2 1\n")},
        {"one tree fewer than the header says",
         forest.substr(0, forest.find(tree, forest.find(tree) + 1))},
        {"a tree more than the header says", forest + forest.substr(forest.rfind(tree))},
        {"a line of 70000 characters after the first tree",
         replacedAt(forest, "\n" + tree, 1, " " + std::string(70000, 'y') + "\n" + tree)},
    };
    for (const auto& [name, text] : variants) {
        checkReadAtOnce(name, text);
        checkReadAtOnce(std::string("in a model: ") + name,
                        modelWith(settingsWith("tree_streams", "[1,2,3,4,5]"), text));
    }
    // Cut anywhere, so that the cut falls in every section and between them.
    const std::string small = trainedForestText(3);
    for (std::size_t size = 0; size <= small.size(); size += 7) {
        checkReadAtOnce("prefix of " + std::to_string(size) + " bytes", small.substr(0, size));
    }
}

// A file larger than the bytes a reading may hold whole is read in turn, by no task, to the
// same model; one of exactly that size is still read at once.
TEST(ReadAtOnce, AFileTooLargeToHoldWholeIsReadInTurn) {
    const test::ScratchDir directory;
    const std::string text =
        modelWith(settingsWith("tree_streams", "[1,2,3,4,5]"), trainedForestText(5));
    const std::string path = test::writeText(directory, "large.model", text);
    const ModelRead expected = readModelFile(path, {});
    ASSERT_TRUE(expected.loaded) << expected.message;
    for (const std::uint64_t wholeBytes : {std::uint64_t{text.size()} - 1, std::uint64_t{0}}) {
        FourThreads threads;
        std::ostringstream out;
        ModelFile::write(ModelFile::read(path, threads.tasks(), wholeBytes), out);
        EXPECT_EQ(out.str(), expected.text);
        EXPECT_EQ(threads.run, 0u) << wholeBytes;
    }
    FourThreads threads;
    ModelFile::read(path, threads.tasks(), text.size());
    EXPECT_EQ(threads.run, 5u);
}

// Every case of the tables, as a forest file, in a model, and the model cases themselves.
TEST(ReadAtOnce, EveryCaseOfTheTablesAsInTurn) {
    for (const Case& c : cases()) {
        checkReadAtOnce(c.name, c.text);
        checkReadAtOnce("in a model: " + c.name, modelWith(settingsWith(), c.text));
    }
    for (const Case& c : modelCases()) {
        checkReadAtOnce(c.name, c.text);
    }
}

}  // namespace
}  // namespace tamrel
