#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "forest/ForestContents.h"
#include "forest/RandomizedTree.h"
#include "forest/TreeTasks.h"
#include "histogram/Histogram.h"

namespace tamrel {

// Reads the forest file format. Words of the format are read as words and not compared, an edge
// side other than 1 means the right child, a node kind other than "S" means a leaf, a repeated
// id keeps the earlier node and an edge to an unknown child leaves that side empty. Anything
// else that a writer cannot have produced stops the read with a ForestFileError naming the
// line and what was expected there: a missing or unparsable number, a label count of 0, a tree
// whose label count differs from the header's, a section without nodes, an edge from an unknown
// node or from a leaf, a node with two parents, a cycle, a node that is not linked to the root,
// a node deeper than its tree's depth allows or an inner node on its last level, a depth above
// ForestFormat::maxDepth in the header or a tree line, a test index outside the feature vector,
// and text after the last tree.
//
// The text is taken from the stream in blocks and its words are read in place, as views of the
// block. Memory grows only with what has been read, never with a count read from the file, and
// every walk runs in a loop, so no input can exhaust the stack.
//
// A reader that takes its stream whole can read a forest's trees at once, on tasks: each tree
// section from the line where its tree line would start to the next such line. That is how a
// file the writer wrote splits; the trees are taken only when every section read so, and its
// text around them is what reading in turn skips. Any other text, a faulty one among them, is
// then read in turn, so the trees, the messages and their lines are always those of one
// reading in turn.
class ForestReader {
  public:
    // How the trees read become the trees of the contents: taken as the reader linked them,
    // which draws nothing, or copied with copyFrom into trees made for them, as a forest's
    // own load does, which moves the process-wide generator on by one test per inner node
    // below a root (RandomizedTree::copyFrom). Both give the same trees.
    enum class TreeBuild { asLinked, throughCopyFrom };

    // How much of the stream the reader takes: a block at a time, when it reads on to the
    // stream's end as readForest does; no character beyond those it has looked at, so that
    // what follows a tree section stays in the stream (see giveBackUnread); or the whole stream
    // when the reader is made, for a stream that ends, such as a regular file's, whose trees
    // readForest can then read at once. A whole stream stays in memory while it is read.
    enum class Taking { inBlocks, asRead, whole };

    // How much of the stream's text the reader holds at once, and takes at once in blocks: far
    // more than the longest word it accepts, which must fit whole.
    static constexpr std::size_t blockBytes = std::size_t{1} << 16;

    // Reads from `in`; `name` is the file name that messages give.
    ForestReader(std::istream& in, std::string name, int firstLine = 1,
                 Taking taking = Taking::inBlocks);
    ForestReader(const ForestReader&) = delete;
    ForestReader& operator=(const ForestReader&) = delete;
    ~ForestReader();

    // Reads the file at `path`.
    static ForestContents readFile(const std::string& path, TreeBuild build = TreeBuild::asLinked);

    // Reads a whole forest file.
    ForestContents readForest(TreeBuild build = TreeBuild::asLinked);
    // Reads a whole forest file followed, when candidateCount exceeds 1, by the section of
    // growing leaves that a model of chosen splits holds after its trees: the line
    // "Growing leaves : N", then N lines, each a tree's index, a node's number in it (as the
    // writer numbers them, from 0 in pre-order), the samples it has seen and candidateCount
    // candidates, each a test and the label counts on its left and then its right side. Every
    // node named must be a leaf, named once. A reader of Taking::whole reads the trees at once
    // with `tasks` when they are given.
    ForestContents readForest(std::uint32_t candidateCount, TreeBuild build = TreeBuild::asLinked,
                              const TreeTasks& tasks = {});

    // Reads one tree section into `target`, which becomes a copy of the tree read. A positive
    // expectedLabelCount is the count that the tree line must give; test indices must lie
    // below featureLimit, and the tree line's depth may not exceed maxDepth.
    void readTree(RandomizedTree& target, std::int64_t expectedLabelCount,
                  std::uint64_t featureLimit, std::uint32_t maxDepth);
    // Reads one tree section and gives the tree as read, drawing nothing.
    std::unique_ptr<RandomizedTree> readLinkedTree(std::int64_t expectedLabelCount,
                                                   std::uint64_t featureLimit,
                                                   std::uint32_t maxDepth);
    // Returns to the stream what the reader took from it and has not read, as far as the stream
    // takes it back, so that the stream stands after the last word read; every read above does
    // so when it ends or fails. With Taking::asRead that is at most one character, which every
    // stream takes back.
    void giveBackUnread();

  private:
    // Reads [begin, end) of the text of `whole`, a reader of Taking::whole, from line
    // `firstLine` on: one of the sections that it reads at once.
    ForestReader(const ForestReader& whole, char* begin, char* end, int firstLine);

    // What a tree line gives: the depth of its nodes and its number of labels.
    struct TreeLine {
        int depth = 0;
        int labelCount = 0;
    };
    // The nodes of a tree section as read, and their links once the edges are read.
    struct TreeNodes;

    // The steps of readTree, in order: the tree line, the node count and node lines, the edge
    // lines, the check that the edges form one tree within the depth, and the linking.
    TreeLine readTreeLine(std::int64_t expectedLabelCount, std::uint32_t maxDepth);
    void readNodes(const TreeLine& tree, std::uint64_t featureLimit, TreeNodes& nodes);
    // The rest of a node line after its id: the kind, then the test or the label counts, read
    // through `counts`.
    std::unique_ptr<RandomizedTree> readNode(const TreeLine& tree, bool root,
                                             std::uint64_t featureLimit,
                                             std::vector<double>& counts);
    void readEdges(TreeNodes& nodes);
    // readLinkedTree without giving anything back, for the trees of a forest.
    std::unique_ptr<RandomizedTree> readTreeSection(std::int64_t expectedLabelCount,
                                                    std::uint64_t featureLimit,
                                                    std::uint32_t maxDepth);
    void checkTree(const TreeLine& tree, const TreeNodes& nodes) const;
    // The trees of `contents`, read at once with `tasks`, the reader then standing after the
    // last as reading in turn leaves it; none, with nothing read, when the text does not split
    // into the sections of its trees as the writer writes them, or one of them fails to read.
    std::vector<std::unique_ptr<RandomizedTree>> readTreesAtOnce(const ForestContents& contents,
                                                                 const TreeTasks& tasks);
    // Links the checked nodes into their tree and returns its root; `nodes` is left empty.
    static std::unique_ptr<RandomizedTree> linkTree(TreeNodes& nodes);

    // Makes more of the stream's text available after `end`, keeping what lies from `keep` on
    // (which moves with the text when the buffer is full); false at the end of the stream.
    bool takeMore(char*& keep);
    // The next character, not yet read, or end of file.
    int peek();
    // Skips white space, counting lines; the next character or end of file.
    int skipSpace();
    // Makes `word` the next white-space-delimited word; false, with `word` empty, at end of file.
    bool nextWord();
    // One whole-line read: the rest of the current line with its line break.
    void skipLine(const char* what);

    void readWord(const char* what);
    // Reads a word of at most maxDigits digits, the most common of numbers, in one pass over
    // the text; false, having read only white space, for any other word, which the general
    // parsers read, or where the text taken ends within the next maxDigits characters.
    bool readShortWhole(std::uint64_t& value, std::ptrdiff_t maxDigits);
    // Reads a number with `parse`; text right after it is an error unless textMayFollow.
    template <typename Number, typename Parse>
    Number readNumber(const char* what, Parse parse, bool textMayFollow);
    std::uint32_t readUnsigned(const char* what);
    std::int32_t readInt(const char* what, bool textMayFollow = false);
    double readDouble(const char* what);
    double readCount(const char* what);
    SplitTest readTest(std::uint64_t featureLimit);

    void readGrowingLeaves(ForestContents& contents, std::uint32_t candidateCount);

    [[noreturn]] void fail(int line, const std::string& problem) const;
    [[noreturn]] void expected(const char* what) const;

    std::streambuf* source;
    Taking taking;
    std::string name;
    int line = 1;
    // The text taken from the stream and not yet read is [next, end) of `text`, which holds
    // the whole stream in a reader of Taking::whole; the readers of its sections read it there.
    std::unique_ptr<char[]> text;
    char* next = nullptr;
    char* end = nullptr;
    bool sourceEnded = false;
    // The last word read, a view of `text` until the next read, and the line it started on;
    // an early end of the file is reported at that line, the last one that held anything.
    std::string_view word;
    int wordLine = 1;
    // Where the word ends whose start was a number and whose rest, from `next` on, is to be
    // read as the next word, as formatted input would leave it; null when there is none.
    char* restEnd = nullptr;
    // The nodes of the tree section being read, kept from tree to tree for their memory.
    std::unique_ptr<TreeNodes> nodes;
    // The words of an edge that its messages quote, kept for their memory.
    std::string parentWord;
    std::string childWord;
};

// Reads one tree section into `tree`. Throws ForestFileError, naming the stream "input", when
// the section is malformed. A section stands here without the forest around it, so nothing
// bounds it but its own lines: any number of labels, test indices below 2^32, and any depth,
// since the depth bound is the forest file's promise about the cost of classifying with it.
// Reading still takes memory in proportion to the text and never recurses, however deep the
// tree.
std::istream& operator>>(std::istream& in, RandomizedTree& tree);

}  // namespace tamrel
