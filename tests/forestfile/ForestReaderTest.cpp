// Reading well-formed forest files; malformed ones and the format's lenient readings are the
// cases of MalformedForestFileTest.

#include "forestfile/ForestReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>

#include "forest/RandomGenerator.h"
#include "forest/TreeTasks.h"
#include "forestfile/ForestFileError.h"
#include "forestfile/ForestFixtures.h"
#include "parallel/WorkerPool.h"

namespace tamrel {
namespace {

using test::exampleText;
using test::ScratchDir;
using test::textOf;
using test::withTree;
using test::writeText;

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
        loaded(directory, withTree(exampleText(),
                                   "Tree : depth 3, 2 labels, patch size 507 0 255\n"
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

// Numbers are read as the general parsers of the standard library read them, rounded where a
// double cannot hold them, whatever way the reader takes to their value: a leaf's count as a
// double, a test's kind as a whole number of 32 bits.
TEST(ForestReader, NumbersAreReadAsTheGeneralParsersReadThem) {
    struct Number {
        const char* word;
        std::optional<double> value;  // none when the word is refused
    };
    const Number counts[] = {
        {"0", 0.0},
        {"7", 7.0},
        {"+3", 3.0},
        {"123456789012345", 123456789012345.0},
        {"1234567890123456", 1234567890123456.0},
        {"9007199254740993", 9007199254740992.0},
        {"18014398509481985", 18014398509481984.0},
        {"000000000000000000007", 7.0},
        {"12.5", 12.5},
        {"0.1", 0.1},
        {"5.", 5.0},
        {"12e2", 1200.0},
        {"12E2", 1200.0},
        {"1e400", std::nullopt},
        {"12x", std::nullopt},
        {"-0", -0.0},
    };
    const Number kinds[] = {
        {"0", 0.0},
        {"+7", 7.0},
        {"999999999", 999999999.0},
        {"1000000000", 1000000000.0},
        {"4294967295", 4294967295.0},
        {"0000000000000000000001", 1.0},
        {"4294967296", std::nullopt},
        {"-0", std::nullopt},
        {"5e1", std::nullopt},
        {"3.0", std::nullopt},
    };
    ScratchDir directory;
    const auto load = [&](const std::string& text) {
        auto forest = std::make_unique<RandomizedForest>(2, false, 1, 1, 507, 0.0, 255.0);
        forest->load(writeText(directory, "numbers.rf", text));
        return forest;
    };
    for (const Number& count : counts) {
        SCOPED_TRACE(std::string("count '") + count.word + "'");
        const std::string text =
            test::replaced(exampleText(), "1 L 2 0 \n", "1 L " + std::string(count.word) + " 0 \n");
        if (!count.value) {
            EXPECT_THROW(load(text), ForestFileError);
            continue;
        }
        const auto forest = load(text);
        const auto* leaf = static_cast<const LeafNode*>(forest->getTrees()[0]->getLeft());
        EXPECT_EQ(leaf->bin(0), *count.value);
        EXPECT_EQ(std::signbit(leaf->bin(0)), std::signbit(*count.value));
    }
    for (const Number& kind : kinds) {
        SCOPED_TRACE(std::string("kind '") + kind.word + "'");
        const std::string text = test::replaced(exampleText(), "87.3399 0 \n",
                                                "87.3399 " + std::string(kind.word) + " \n");
        if (!kind.value) {
            EXPECT_THROW(load(text), ForestFileError);
            continue;
        }
        EXPECT_EQ(load(text)->getTrees()[0]->getTest().getKind(), *kind.value);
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

// Serves a text a few bytes at a time, as a pipe does, and takes back only what is still in
// the piece served last.
class Pieces : public std::streambuf {
  public:
    explicit Pieces(std::string text) : text(std::move(text)) {}

  protected:
    int_type underflow() override {
        if (served == text.size()) {
            return traits_type::eof();
        }
        const std::size_t size = std::min<std::size_t>(7, text.size() - served);
        char* piece = text.data() + served;
        served += size;
        setg(piece, piece, piece + size);
        return traits_type::to_int_type(*piece);
    }

  private:
    std::string text;
    std::size_t served = 0;
};

// The stream form takes nothing of the stream beyond the section it reads, even from a stream
// that cannot take much back: two sections read one after the other, and what follows them
// stays in the stream.
TEST(ForestReader, StreamInputLeavesWhatFollowsTheSection) {
    const std::string first =
        "Tree : depth 1, 2 labels, patch size 507 0 255\n2 Nodes :\n"
        "0 S 507 0 255 3 4 9.5 1 \n1 L 0 4 \nEdges :\n0 1 1";
    const std::string second =
        "Tree : depth 1, 2 labels, patch size 507 0 255\n2 Nodes :\n"
        "0 S 507 0 255 5 6 7.5 0 \n1 L 2 0 \nEdges :\n0 1 0";
    Pieces pieces(first + "\n" + second + "\nwhat follows\n");
    std::istream in(&pieces);
    RandomizedTree a(1, 2, 1, 0.0, 255.0);
    RandomizedTree b(1, 2, 1, 0.0, 255.0);
    in >> a >> b;
    EXPECT_EQ(a.getTest(), SplitTest(507, 0.0, 255.0, 3, 4, 9.5, 1));
    EXPECT_EQ(b.getTest(), SplitTest(507, 0.0, 255.0, 5, 6, 7.5, 0));
    ASSERT_NE(b.getRight(), nullptr);
    EXPECT_EQ(static_cast<const LeafNode*>(b.getRight())->bin(0), 2.0);
    const std::string rest{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(rest, "\nwhat follows\n");
}

// A word is read whole, and lines are counted, wherever the boundaries of the blocks that the
// reader takes fall: the first label count, as long as a word may be, starts at each place
// around the first and second boundary, after line breaks that put it there. One character
// more is refused at its line.
TEST(ForestReader, WordsAcrossTheReadersBlocks) {
    const std::string example = exampleText();
    const std::size_t countsAt = example.find("4 3 \n");
    constexpr std::size_t longest = 400;
    ScratchDir directory;
    for (const std::size_t boundary : {ForestReader::blockBytes, 2 * ForestReader::blockBytes}) {
        for (const std::size_t start :
             {boundary - longest - 1, boundary - longest, boundary - longest + 1,
              boundary - longest / 2, boundary - 1, boundary, boundary + 1}) {
            SCOPED_TRACE("word from byte " + std::to_string(start));
            const std::size_t breaks = start - countsAt;
            for (const std::size_t length : {longest, longest + 1}) {
                const std::string count = std::string(length - 1, '0') + "4";
                const std::string text = example.substr(0, countsAt) + std::string(breaks, '\n') +
                                         count + example.substr(countsAt + 1);
                const std::string path = writeText(directory, "blocks.rf", text);
                RandomizedForest forest(2, false, 1, 1, 507, 0.0, 255.0);
                if (length == longest) {
                    forest.load(path);
                    EXPECT_EQ(forest.getLabelHistogram().bin(0), 4.0);
                    EXPECT_EQ(textOf(forest), example);
                    continue;
                }
                const int line = 5 + static_cast<int>(breaks);
                try {
                    forest.load(path);
                    ADD_FAILURE() << "loaded a word of " << length << " characters";
                } catch (const ForestFileError& error) {
                    EXPECT_EQ(error.what(), path + ":" + std::to_string(line) +
                                                ": expected a word of at most 400 characters, "
                                                "got '" +
                                                std::string(40, '0') + "...'");
                }
            }
        }
    }
}

// A file taken whole has its trees read at once by the threads of a pool, a section a task: the
// forest is the one read in turn, and so is the message of a fault in a late tree.
TEST(ForestReader, ReadsTheTreesOfAWholeFileAtOnceOnAPool) {
    RandomizedForest trained(6, false, 3, 40, 507, 0.0, 255.0);
    RandomGenerator::seed(4);
    trained.reset();
    std::mt19937 engine(2);
    for (std::uint32_t i = 0; i < 2000; ++i) {
        trained.train(randomFeatures(engine, 507), i % 3);
    }
    const std::string text = textOf(trained);
    std::string faulty = text;
    std::size_t nodes = 0;
    for (int tree = 0; tree <= 30; ++tree) {
        nodes = faulty.find(" Nodes :", nodes + 1);
    }
    faulty.insert(nodes, "x");

    WorkerPool pool(8);
    std::atomic<std::size_t> run{0};
    const TreeTasks onPool = [&](std::size_t count, const std::function<void(std::size_t)>& task) {
        pool.forEach(count, [&](std::size_t i) {
            task(i);
            ++run;
        });
    };
    // What reading gives: the forest's text, or the message.
    const auto read = [](const std::string& file, const TreeTasks& tasks) {
        std::istringstream in(file);
        ForestReader reader(in, "forest.rf", 1,
                            tasks ? ForestReader::Taking::whole : ForestReader::Taking::inBlocks);
        try {
            const RandomizedForest forest(
                reader.readForest(1, ForestReader::TreeBuild::asLinked, tasks));
            return textOf(forest);
        } catch (const ForestFileError& error) {
            return std::string(error.what());
        }
    };
    const std::string inTurn = read(faulty, {});
    ASSERT_EQ(inTurn.rfind("forest.rf:", 0), 0u) << inTurn.substr(0, 200);
    for (int round = 0; round < 10; ++round) {
        run = 0;
        EXPECT_EQ(read(text, onPool), text);
        EXPECT_EQ(run, 40u) << "the trees were not read at once";
        EXPECT_EQ(read(faulty, onPool), inTurn);
    }
}

}  // namespace
}  // namespace tamrel
