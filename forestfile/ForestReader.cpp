#include "forestfile/ForestReader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <unordered_map>

#include "forest/LeafNode.h"
#include "forestfile/ForestFileError.h"
#include "forestfile/ForestFormat.h"
#include "io/InputFile.h"

namespace tamrel {

namespace {

// No word of a well-formed file comes near this; a longer one is garbage, and reading it whole
// would let a single word take memory without bound.
constexpr std::size_t maxWordLength = 400;
// Lines that the reader skips hold a fixed text or the end of a line of numbers.
constexpr std::size_t maxLineLength = 1 << 16;
// How much of an offending word a message shows.
constexpr std::size_t shownWordLength = 40;
constexpr std::size_t textCapacity = ForestReader::blockBytes;
static_assert(textCapacity > maxWordLength, "a word must fit whole in the text taken");

constexpr int endOfFile = std::char_traits<char>::eof();

// The white space between words, as formatted input in the classic locale sees it, by byte.
constexpr std::array<bool, 256> spaceBytes = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : {' ', '\n', '\t', '\r', '\v', '\f'}) {
        table[c] = true;
    }
    return table;
}();

bool isSpace(char c) {
    return spaceBytes[static_cast<unsigned char>(c)];
}

// The word as a message quotes it: printable, and cut short when long.
std::string shown(std::string_view word) {
    std::string text;
    for (const char c : word.substr(0, shownWordLength)) {
        text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    if (word.size() > shownWordLength) {
        text += "...";
    }
    return "'" + text + "'";
}

std::string depthAtMost(std::uint32_t maxDepth) {
    return "a tree depth of at most " + std::to_string(maxDepth);
}

// Formatted input accepts a leading plus sign; the number parsers below do not.
const char* skipPlus(std::string_view word) {
    const char* begin = word.data();
    if (word.size() > 1 && word[0] == '+' && word[1] != '-') {
        ++begin;
    }
    return begin;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Parses a number at the start of `word` as formatted input does, and returns where it ends:
// null when the word does not start with one.
template <typename Integer>
const char* parseInteger(std::string_view word, Integer& value) {
    const char* begin = skipPlus(word);
    const char* end = word.data() + word.size();
    if (std::is_unsigned_v<Integer> && begin != end && *begin == '-') {
        return nullptr;
    }
    const auto result = std::from_chars(begin, end, value);
    return result.ec == std::errc() ? result.ptr : nullptr;
}

const char* parseDouble(std::string_view word, double& value) {
    const char* begin = skipPlus(word);
    const char* end = word.data() + word.size();
    const auto result = std::from_chars(begin, end, value, std::chars_format::general);
    return result.ec == std::errc() && std::isfinite(value) ? result.ptr : nullptr;
}

// Whole numbers of at most this many digits read as the number of type Number that the parsers
// above give: an integer of at most 9 digits fits 32 bits, and one of at most 15 is below 2^53,
// which a double holds exactly.
template <typename Number>
constexpr std::ptrdiff_t shortDigits = std::is_integral_v<Number> ? 9 : 15;

}  // namespace

// The nodes of one tree section with distinct ids, in reading order; the first is the root.
// Links are indices into `entries`, -1 for none, until the tree has been checked.
struct ForestReader::TreeNodes {
    struct Entry {
        std::unique_ptr<RandomizedTree> node;
        int line;
        // Kept beside the node, so that checking the edges need not reach into the nodes,
        // which lie all over memory.
        bool leaf;
        int parent = -1;
        int edgeLine = 0;
        int left = -1;
        int right = -1;
    };
    std::vector<Entry> entries;
    // The node lines read, repeated ids included; the section holds one edge line fewer.
    int lineCount = 0;

    // The index in `entries` of the node with this id, -1 for none.
    int find(int id) const {
        if (id >= 0 && static_cast<std::size_t>(id) < indexOfSmallId.size() &&
            indexOfSmallId[static_cast<std::size_t>(id)] >= 0) {
            return indexOfSmallId[static_cast<std::size_t>(id)];
        }
        if (indexOfOtherId.empty()) {
            return -1;
        }
        const auto found = indexOfOtherId.find(id);
        return found == indexOfOtherId.end() ? -1 : found->second;
    }

    // Adds the node of a new id.
    void add(int id, std::unique_ptr<RandomizedTree> node, int line) {
        const int index = static_cast<int>(entries.size());
        // The writer numbers the nodes from 0, so their ids index a table, which grows only
        // with the nodes read; other ids are looked up by hashing.
        const std::size_t bound = 2 * entries.size() + 64;
        if (id >= 0 && static_cast<std::size_t>(id) < bound) {
            if (static_cast<std::size_t>(id) >= indexOfSmallId.size()) {
                indexOfSmallId.resize(bound, -1);
            }
            indexOfSmallId[static_cast<std::size_t>(id)] = index;
        } else {
            indexOfOtherId.emplace(id, index);
        }
        const bool leaf = node->isLeaf();
        entries.push_back({std::move(node), line, leaf});
    }

    void clear() {
        entries.clear();
        indexOfSmallId.clear();
        indexOfOtherId.clear();
        lineCount = 0;
    }

  private:
    std::vector<int> indexOfSmallId;
    std::unordered_map<int, int> indexOfOtherId;
};

ForestReader::ForestReader(std::istream& in, std::string name, int firstLine, Taking taking)
    : source(in.rdbuf()),
      taking(taking),
      name(std::move(name)),
      line(firstLine),
      wordLine(firstLine),
      nodes(std::make_unique<TreeNodes>()) {
    if (taking != Taking::whole) {
        text = std::make_unique<char[]>(textCapacity);
        next = text.get();
        end = text.get();
        return;
    }
    // Taken into one buffer of what the stream says it holds, grown should it hold more; the
    // text is then read as if the stream had nothing more, and nothing is given back.
    std::size_t capacity = textCapacity;
    const std::streampos failed(std::streamoff(-1));
    const std::streampos here =
        source != nullptr ? source->pubseekoff(0, std::ios_base::cur, std::ios_base::in) : failed;
    if (here != failed) {
        const std::streampos last = source->pubseekoff(0, std::ios_base::end, std::ios_base::in);
        if (source->pubseekpos(here, std::ios_base::in) != here) {
            fail(line, "could not be read on from where it was after seeking its end");
        }
        if (last != failed && last > here) {
            // One more than it holds, so that the read which finds its end needs no more room.
            capacity = static_cast<std::size_t>(last - here) + 1;
        }
    }
    text.reset(new char[capacity]);
    std::size_t size = 0;
    while (source != nullptr) {
        if (size == capacity) {
            std::unique_ptr<char[]> larger(new char[2 * capacity]);
            std::memcpy(larger.get(), text.get(), size);
            text = std::move(larger);
            capacity *= 2;
        }
        const std::streamsize count =
            source->sgetn(text.get() + size, static_cast<std::streamsize>(capacity - size));
        if (count <= 0) {
            break;
        }
        size += static_cast<std::size_t>(count);
    }
    source = nullptr;
    sourceEnded = true;
    next = text.get();
    end = next + size;
}

ForestReader::ForestReader(const ForestReader& whole, char* begin, char* end, int firstLine)
    : source(nullptr),
      taking(Taking::whole),
      name(whole.name),
      line(firstLine),
      next(begin),
      end(end),
      sourceEnded(true),
      wordLine(firstLine),
      nodes(std::make_unique<TreeNodes>()) {}

ForestReader::~ForestReader() = default;

bool ForestReader::takeMore(char*& keep) {
    if (sourceEnded || source == nullptr) {
        return false;
    }
    char* const start = text.get();
    if (end == start + textCapacity) {
        // What is kept moves to the start; only a word in progress is ever kept.
        const std::size_t kept = static_cast<std::size_t>(end - keep);
        std::memmove(start, keep, kept);
        next = start + (next - keep);
        keep = start;
        end = start + kept;
    }
    std::streamsize count = 0;
    if (taking == Taking::asRead) {
        const int c = source->sbumpc();
        if (c != endOfFile) {
            *end = static_cast<char>(c);
            count = 1;
        }
    } else {
        count = source->sgetn(end, static_cast<std::streamsize>(start + textCapacity - end));
    }
    if (count <= 0) {
        sourceEnded = true;
        return false;
    }
    end += count;
    return true;
}

int ForestReader::peek() {
    if (next == end) {
        char* keep = next;
        if (!takeMore(keep)) {
            return endOfFile;
        }
    }
    return static_cast<unsigned char>(*next);
}

void ForestReader::giveBackUnread() {
    // The rest of a word after its number is no longer in the stream, as with formatted input.
    char* const unread = restEnd != nullptr ? restEnd : next;
    while (end != unread && source != nullptr) {
        if (source->sputbackc(end[-1]) == endOfFile) {
            break;
        }
        --end;
    }
    sourceEnded = false;
}

namespace {

// Gives back what the reader took and did not read when one of its reads ends, however it ends.
class GivingBack {
  public:
    explicit GivingBack(ForestReader& reader) : reader(reader) {}
    GivingBack(const GivingBack&) = delete;
    GivingBack& operator=(const GivingBack&) = delete;
    ~GivingBack() { reader.giveBackUnread(); }

  private:
    ForestReader& reader;
};

}  // namespace

int ForestReader::skipSpace() {
    for (;;) {
        char* at = next;
        int lineBreaks = 0;
        while (at != end && isSpace(*at)) {
            lineBreaks += *at == '\n' ? 1 : 0;
            ++at;
        }
        next = at;
        line += lineBreaks;
        if (at != end) {
            return static_cast<unsigned char>(*at);
        }
        char* keep = next;
        if (!takeMore(keep)) {
            return endOfFile;
        }
    }
}

bool ForestReader::nextWord() {
    if (restEnd != nullptr) {
        word = std::string_view(next, static_cast<std::size_t>(restEnd - next));
        next = restEnd;
        restEnd = nullptr;
        return true;
    }
    if (skipSpace() == endOfFile) {
        word = std::string_view();
        return false;  // wordLine stays at the last word, where the file ended early
    }
    wordLine = line;
    char* start = next;
    for (;;) {
        // The scan stops at the end of the text taken, or where the word would grow too long.
        char* at = next;
        const auto room = static_cast<std::ptrdiff_t>(maxWordLength) - (at - start);
        char* const stop = end - at < room ? end : at + room;
        while (at != stop && !isSpace(*at)) {
            ++at;
        }
        next = at;
        if (at == end) {
            if (takeMore(start)) {
                continue;
            }
            break;
        }
        if (isSpace(*at)) {
            break;
        }
        fail(wordLine, "expected a word of at most " + std::to_string(maxWordLength) +
                           " characters, got " + shown(std::string_view(start, maxWordLength)));
    }
    word = std::string_view(start, static_cast<std::size_t>(next - start));
    return true;
}

void ForestReader::skipLine(const char* what) {
    if (restEnd != nullptr) {
        next = restEnd;
        restEnd = nullptr;
    }
    if (peek() == endOfFile) {
        fail(wordLine, std::string("expected ") + what + ", got end of file");
    }
    // Skipped lines hold fixed texts or nothing; one without an end in sight is not a forest
    // file, and reading on would never stop on an endless input.
    std::size_t length = 0;
    for (;;) {
        char* const lineBreak =
            static_cast<char*>(std::memchr(next, '\n', static_cast<std::size_t>(end - next)));
        length += static_cast<std::size_t>((lineBreak != nullptr ? lineBreak : end) - next);
        if (length > maxLineLength) {
            fail(line, std::string("expected ") + what + " to end within " +
                           std::to_string(maxLineLength) + " characters");
        }
        if (lineBreak != nullptr) {
            next = lineBreak + 1;
            ++line;
            return;
        }
        next = end;
        char* keep = next;
        if (!takeMore(keep)) {
            return;
        }
    }
}

void ForestReader::fail(int at, const std::string& problem) const {
    throw ForestFileError(name, at, problem);
}

void ForestReader::expected(const char* what) const {
    if (word.empty()) {
        fail(wordLine, std::string("expected ") + what + ", got end of file");
    }
    fail(wordLine, std::string("expected ") + what + ", got " + shown(word));
}

void ForestReader::readWord(const char* what) {
    if (!nextWord()) {
        expected(what);
    }
}

bool ForestReader::readShortWhole(std::uint64_t& value, std::ptrdiff_t maxDigits) {
    if (restEnd != nullptr || skipSpace() == endOfFile || end - next <= maxDigits) {
        return false;
    }
    // The text holds the digits and the character after them, so no more need be taken.
    char* const start = next;
    char* at = start;
    std::uint64_t whole = 0;
    while (at - start < maxDigits && isDigit(*at)) {
        whole = whole * 10 + static_cast<std::uint64_t>(*at - '0');
        ++at;
    }
    if (at == start || !isSpace(*at)) {
        return false;
    }
    wordLine = line;
    word = std::string_view(start, static_cast<std::size_t>(at - start));
    next = at;
    value = whole;
    return true;
}

template <typename Number, typename Parse>
Number ForestReader::readNumber(const char* what, Parse parse, bool textMayFollow) {
    std::uint64_t whole = 0;
    if (readShortWhole(whole, shortDigits<Number>)) {
        return static_cast<Number>(whole);
    }
    Number value{};
    if (!nextWord()) {
        expected(what);
    }
    const char* numberEnd = parse(word, value);
    if (numberEnd == nullptr) {
        expected(what);
    }
    // A number ends a word except where the format puts punctuation right after it; there the
    // rest of the word is the next word, as formatted input would leave it.
    if (numberEnd != word.data() + word.size()) {
        if (!textMayFollow) {
            expected(what);
        }
        restEnd = next;
        next -= restEnd - numberEnd;
    }
    return value;
}

std::uint32_t ForestReader::readUnsigned(const char* what) {
    return readNumber<std::uint32_t>(what, parseInteger<std::uint32_t>, false);
}

std::int32_t ForestReader::readInt(const char* what, bool textMayFollow) {
    return readNumber<std::int32_t>(what, parseInteger<std::int32_t>, textMayFollow);
}

double ForestReader::readDouble(const char* what) {
    return readNumber<double>(what, parseDouble, false);
}

double ForestReader::readCount(const char* what) {
    const double value = readDouble(what);
    if (value < 0.0) {
        expected(what);
    }
    return value;
}

SplitTest ForestReader::readTest(std::uint64_t featureLimit) {
    // The names of what is read with the limit in them are made only for a message.
    const auto forFeatures = [featureLimit] {
        return "a test's feature count of at most " + std::to_string(featureLimit);
    };
    const auto belowLimit = [featureLimit] {
        return "a test's feature index below " + std::to_string(featureLimit);
    };
    const auto readBounded = [&](const auto& what, std::uint64_t bound) {
        std::uint64_t whole = 0;
        std::uint32_t value = 0;
        if (readShortWhole(whole, shortDigits<std::uint32_t>)) {
            value = static_cast<std::uint32_t>(whole);
        } else {
            if (!nextWord()) {
                expected(what().c_str());
            }
            const char* numberEnd = parseInteger<std::uint32_t>(word, value);
            if (numberEnd != word.data() + word.size()) {
                expected(what().c_str());
            }
        }
        if (value >= bound) {
            expected(what().c_str());
        }
        return value;
    };
    const std::uint32_t featureCount = readBounded(forFeatures, featureLimit + 1);
    const double minValue = readDouble("a test's smallest value");
    const double maxValue = readDouble("a test's largest value");
    const std::uint32_t firstIndex = readBounded(belowLimit, featureLimit);
    const std::uint32_t secondIndex = readBounded(belowLimit, featureLimit);
    const double threshold = readDouble("a test's threshold");
    const std::uint32_t kind = readUnsigned("a test's kind");
    return SplitTest(featureCount, minValue, maxValue, firstIndex, secondIndex, threshold, kind);
}

ForestReader::TreeLine ForestReader::readTreeLine(std::int64_t expectedLabelCount,
                                                  std::uint32_t maxDepth) {
    // Its words are not compared; only the depth and the label count are used.
    readWord("a tree line");
    readWord("a tree line");
    readWord("a tree line");
    TreeLine tree;
    tree.depth = readInt("the tree's depth", true);
    if (tree.depth > 0 && static_cast<std::uint32_t>(tree.depth) > maxDepth) {
        // The comma after the depth is in its word; the message quotes the number alone.
        const std::size_t numberLength =
            restEnd != nullptr ? static_cast<std::size_t>(next - word.data()) : word.size();
        fail(wordLine,
             "expected " + depthAtMost(maxDepth) + ", got " + shown(word.substr(0, numberLength)));
    }
    readWord("the tree line's ','");
    tree.labelCount = readInt("the tree's number of labels");
    if (expectedLabelCount > 0 && tree.labelCount != expectedLabelCount) {
        const std::string what = std::to_string(expectedLabelCount) + " labels, as in the header";
        expected(what.c_str());
    }
    if (tree.labelCount < 1) {
        expected("a number of labels of at least 1");
    }
    readWord("the tree line's 'labels,'");
    readWord("the tree line's 'patch'");
    readWord("the tree line's 'size'");
    readInt("the tree's patch size");
    readDouble("the tree's smallest value");
    readDouble("the tree's largest value");
    return tree;
}

std::unique_ptr<RandomizedTree> ForestReader::readNode(const TreeLine& tree, bool root,
                                                       std::uint64_t featureLimit,
                                                       std::vector<double>& counts) {
    readWord("a node kind");
    const bool inner = word == ForestFormat::innerKind;
    if (root && !inner) {
        expected("the root to be an inner node, 'S'");
    }
    if (inner) {
        return std::make_unique<RandomizedTree>(tree.depth, tree.labelCount,
                                                readTest(featureLimit));
    }
    // The counts are read before the leaf is made, so that a label count given by the file
    // cannot make the reader allocate for counts the file does not hold.
    counts.clear();
    for (int j = 0; j < tree.labelCount; ++j) {
        counts.push_back(readCount("a leaf's label count"));
    }
    auto leaf = std::make_unique<LeafNode>(tree.labelCount);
    for (int j = 0; j < tree.labelCount; ++j) {
        leaf->bin(static_cast<std::uint32_t>(j)) = counts[static_cast<std::size_t>(j)];
    }
    return leaf;
}

void ForestReader::readNodes(const TreeLine& tree, std::uint64_t featureLimit, TreeNodes& nodes) {
    nodes.lineCount = readInt("the number of nodes");
    if (nodes.lineCount < 1) {
        expected("a number of nodes of at least 1");
    }
    readWord("'Nodes'");
    readWord("'Nodes :'");
    std::vector<double> counts;
    for (int i = 0; i < nodes.lineCount; ++i) {
        const int id = readInt("a node id");
        const int nodeLine = wordLine;
        std::unique_ptr<RandomizedTree> node = readNode(tree, i == 0, featureLimit, counts);
        node->setId(id);
        // An id read again keeps the node it was first given; the later node is dropped.
        if (nodes.find(id) < 0) {
            nodes.add(id, std::move(node), nodeLine);
        }
    }
}

void ForestReader::readEdges(TreeNodes& nodes) {
    readWord("'Edges'");
    readWord("'Edges :'");
    for (int k = 0; k + 1 < nodes.lineCount; ++k) {
        const int parentId = readInt("an edge's parent id");
        const int edgeLine = wordLine;
        parentWord.assign(word);
        const int childId = readInt("an edge's child id");
        childWord.assign(word);
        const int side = readInt("an edge's side");

        const int parentAt = nodes.find(parentId);
        if (parentAt < 0) {
            fail(edgeLine,
                 "expected an edge from a node of this tree, got parent " + shown(parentWord));
        }
        TreeNodes::Entry& parent = nodes.entries[static_cast<std::size_t>(parentAt)];
        if (parent.leaf) {
            fail(edgeLine,
                 "expected an edge from an inner node, got one from leaf " + shown(parentWord));
        }
        int& slot = side == ForestFormat::leftSide ? parent.left : parent.right;
        if (slot >= 0) {
            nodes.entries[static_cast<std::size_t>(slot)].parent = -1;
        }
        slot = -1;
        const int childAt = nodes.find(childId);
        if (childAt < 0) {
            continue;  // an unknown child leaves this side without a child
        }
        if (childAt == 0) {
            fail(edgeLine,
                 "expected no edge into the root, got one from node " + shown(parentWord));
        }
        TreeNodes::Entry& child = nodes.entries[static_cast<std::size_t>(childAt)];
        if (child.parent >= 0) {
            fail(edgeLine, "expected one parent for node " + shown(childWord) +
                               ", got a second one, node " + shown(parentWord));
        }
        slot = childAt;
        child.parent = parentAt;
        child.edgeLine = edgeLine;
    }
}

void ForestReader::checkTree(const TreeLine& tree, const TreeNodes& nodes) const {
    // Every node has at most one parent and the root none, so a walk from the root meets each
    // node once. It checks the depth; whatever it does not reach is detached or on a cycle.
    const auto& entries = nodes.entries;
    const int maxLevel = std::max(tree.depth, 1);
    std::vector<char> reached(entries.size(), 0);
    std::vector<std::pair<int, int>> pending{{0, 0}};
    std::size_t reachedCount = 0;
    // The first inner node on the last level, where only leaves belong: the depth counts the
    // levels of tests, and training would grow such a node's children below it.
    int innerOnLastLevel = -1;
    while (!pending.empty()) {
        const auto [index, level] = pending.back();
        pending.pop_back();
        const TreeNodes::Entry& entry = entries[static_cast<std::size_t>(index)];
        if (level == maxLevel && !entry.leaf && innerOnLastLevel < 0) {
            innerOnLastLevel = index;
        }
        if (level > maxLevel) {
            fail(entry.line, "expected at most " + std::to_string(maxLevel) +
                                 " levels below the root for a tree of depth " +
                                 std::to_string(tree.depth) + ", got node " +
                                 std::to_string(entry.node->getId()) + " at level " +
                                 std::to_string(level));
        }
        reached[static_cast<std::size_t>(index)] = 1;
        ++reachedCount;
        for (const int child : {entry.right, entry.left}) {
            if (child >= 0) {
                pending.emplace_back(child, level + 1);
            }
        }
    }
    if (reachedCount == entries.size()) {
        if (innerOnLastLevel >= 0) {
            const TreeNodes::Entry& entry = entries[static_cast<std::size_t>(innerOnLastLevel)];
            fail(entry.line, "expected a leaf at level " + std::to_string(maxLevel) +
                                 ", the last for a tree of depth " + std::to_string(tree.depth) +
                                 ", got inner node " + std::to_string(entry.node->getId()));
        }
        return;
    }
    const auto first =
        static_cast<std::size_t>(std::find(reached.begin(), reached.end(), 0) - reached.begin());
    // Climb from the first unreached node: a node without a parent is the top of a detached
    // piece; climbing longer than there are nodes means a cycle.
    std::size_t top = first;
    std::size_t steps = 0;
    while (entries[top].parent >= 0 && steps <= entries.size()) {
        top = static_cast<std::size_t>(entries[top].parent);
        ++steps;
    }
    if (entries[top].parent < 0) {
        fail(entries[top].line, "expected node " + std::to_string(entries[top].node->getId()) +
                                    " to be linked to the root");
    }
    fail(entries[top].edgeLine, "expected the edges to form a tree, got a cycle through node " +
                                    std::to_string(entries[top].node->getId()));
}

std::unique_ptr<RandomizedTree> ForestReader::linkTree(TreeNodes& nodes) {
    // A node may already have moved into its parent when its own children are linked, so links
    // go through plain pointers.
    auto& entries = nodes.entries;
    std::vector<RandomizedTree*> linked;
    linked.reserve(entries.size());
    for (const TreeNodes::Entry& entry : entries) {
        linked.push_back(entry.node.get());
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].left >= 0) {
            linked[i]->setLeft(std::move(entries[static_cast<std::size_t>(entries[i].left)].node));
        }
        if (entries[i].right >= 0) {
            linked[i]->setRight(
                std::move(entries[static_cast<std::size_t>(entries[i].right)].node));
        }
    }
    std::unique_ptr<RandomizedTree> root = std::move(entries.front().node);
    nodes.clear();
    return root;
}

std::unique_ptr<RandomizedTree> ForestReader::readTreeSection(std::int64_t expectedLabelCount,
                                                              std::uint64_t featureLimit,
                                                              std::uint32_t maxDepth) {
    const TreeLine tree = readTreeLine(expectedLabelCount, maxDepth);
    nodes->clear();
    readNodes(tree, featureLimit, *nodes);
    readEdges(*nodes);
    checkTree(tree, *nodes);
    return linkTree(*nodes);
}

std::unique_ptr<RandomizedTree> ForestReader::readLinkedTree(std::int64_t expectedLabelCount,
                                                             std::uint64_t featureLimit,
                                                             std::uint32_t maxDepth) {
    const GivingBack givingBack(*this);
    return readTreeSection(expectedLabelCount, featureLimit, maxDepth);
}

void ForestReader::readTree(RandomizedTree& target, std::int64_t expectedLabelCount,
                            std::uint64_t featureLimit, std::uint32_t maxDepth) {
    const GivingBack givingBack(*this);
    // The target becomes a copy of the checked tree, so that it changes only once all is read.
    const std::unique_ptr<RandomizedTree> root =
        readTreeSection(expectedLabelCount, featureLimit, maxDepth);
    target.copyFrom(*root);
}

ForestContents ForestReader::readForest(TreeBuild build) {
    return readForest(1, build);
}

void ForestReader::readGrowingLeaves(ForestContents& contents, std::uint32_t candidateCount) {
    // Unlike the forest's own words, these are compared: only models of chosen splits have
    // them, and a forest without them is not one.
    for (const char* expectedWord : {"Growing", "leaves", ":"}) {
        if (!nextWord() || word != expectedWord) {
            expected("'Growing leaves :' after the trees of a model of chosen splits");
        }
    }
    const std::uint32_t count = readUnsigned("the number of growing leaves");
    // The nodes of every tree by their number, in pre-order as the writer numbers them, with
    // how many levels below the root each lies.
    struct Numbered {
        RandomizedTree* node;
        std::int64_t level;
    };
    std::vector<std::vector<Numbered>> numbered(contents.trees.size());
    const auto nodesOf = [&](std::uint32_t tree) -> std::vector<Numbered>& {
        std::vector<Numbered>& nodes = numbered[tree];
        if (nodes.empty()) {
            std::vector<Numbered> pending{{contents.trees[tree].get(), 0}};
            while (!pending.empty()) {
                const Numbered next = pending.back();
                pending.pop_back();
                nodes.push_back(next);
                if (next.node->getRight() != nullptr) {
                    pending.push_back({next.node->getRight(), next.level + 1});
                }
                if (next.node->getLeft() != nullptr) {
                    pending.push_back({next.node->getLeft(), next.level + 1});
                }
            }
        }
        return nodes;
    };
    const auto labels = static_cast<std::size_t>(contents.labelCount);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t tree = readUnsigned("a growing leaf's tree");
        if (tree >= contents.trees.size()) {
            const std::string what =
                "a growing leaf's tree below " + std::to_string(contents.trees.size());
            expected(what.c_str());
        }
        const int leafLine = wordLine;
        const std::uint32_t id = readUnsigned("a growing leaf's node");
        std::vector<Numbered>& nodes = nodesOf(tree);
        if (id == 0 || id >= nodes.size() || !nodes[id].node->isLeaf()) {
            fail(leafLine, "expected a growing leaf to be a leaf below the root of tree " +
                               std::to_string(tree) + ", got node " + std::to_string(id));
        }
        // A leaf grows into an inner node, which the last level of a tree cannot hold.
        const std::int64_t treeDepth = contents.trees[tree]->getDepth();
        if (nodes[id].level >= std::max<std::int64_t>(treeDepth, 1)) {
            fail(leafLine, "expected a growing leaf above the last level of tree " +
                               std::to_string(tree) + ", got node " + std::to_string(id) +
                               " on level " + std::to_string(nodes[id].level));
        }
        auto& leaf = static_cast<LeafNode&>(*nodes[id].node);
        if (leaf.isGrowing()) {
            fail(leafLine, "expected each growing leaf once, got node " + std::to_string(id) +
                               " of tree " + std::to_string(tree) + " twice");
        }
        const double seen = readCount("the samples a growing leaf has seen");
        std::vector<SplitTest> tests;
        std::vector<double> counts;
        for (std::uint32_t c = 0; c < candidateCount; ++c) {
            tests.push_back(readTest(contents.featureCount));
            for (std::size_t j = 0; j < 2 * labels; ++j) {
                counts.push_back(readCount("a candidate's label count"));
            }
        }
        leaf.setCandidates(std::make_unique<SplitCandidates>(std::move(tests), contents.labelCount,
                                                             std::move(counts), seen));
    }
}

std::vector<std::unique_ptr<RandomizedTree>> ForestReader::readTreesAtOnce(
    const ForestContents& contents, const TreeTasks& tasks) {
    const std::size_t count = contents.treeCount;
    if (count == 0 || restEnd != nullptr) {
        return {};
    }
    // Where the tree lines would start: the lines that start as the writer starts them, the
    // first after the rest of the current line. Found only as far as the text holds them.
    struct Section {
        char* start;
        int line;
    };
    std::vector<Section> sections;
    const std::string_view treeLine = ForestFormat::treeLineStart;
    int lineAt = line;
    for (char* at = next; sections.size() < count;) {
        char* const lineBreak =
            static_cast<char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        if (lineBreak == nullptr) {
            return {};
        }
        at = lineBreak + 1;
        ++lineAt;
        if (static_cast<std::size_t>(end - at) >= treeLine.size() &&
            std::memcmp(at, treeLine.data(), treeLine.size()) == 0) {
            sections.push_back({at, lineAt});
        }
    }
    // Each section is read by a reader of its own, which stops where its tree ends; where and
    // with what word is kept.
    struct Read {
        std::unique_ptr<RandomizedTree> tree;
        char* next = nullptr;
        char* restEnd = nullptr;
        int line = 0;
        std::string_view word;
        int wordLine = 0;
    };
    std::vector<Read> reads(count);
    tasks(count, [&](std::size_t i) {
        char* const sectionEnd = i + 1 < count ? sections[i + 1].start : end;
        ForestReader reader(*this, sections[i].start, sectionEnd, sections[i].line);
        Read& read = reads[i];
        try {
            read.tree = reader.readTreeSection(contents.labelCount, contents.featureCount,
                                               ForestFormat::maxDepth);
        } catch (const ForestFileError&) {
            return;  // read again in turn, which says what is wrong where
        }
        read.next = reader.next;
        read.restEnd = reader.restEnd;
        read.line = reader.line;
        read.word = reader.word;
        read.wordLine = reader.wordLine;
    });
    // Reading in turn skips the rest of the line where the last section ended and then white
    // space; these sections hold the trees it reads only where that space ends at their start.
    const char* stop = next;
    for (std::size_t i = 0; i < count; ++i) {
        if (!reads[i].tree) {
            return {};
        }
        const char* const start = sections[i].start;
        const char* const lineBreak = static_cast<const char*>(
            std::memchr(stop, '\n', static_cast<std::size_t>(start - stop)));
        if (lineBreak == nullptr || static_cast<std::size_t>(lineBreak - stop) > maxLineLength ||
            !std::all_of(lineBreak + 1, start, isSpace)) {
            return {};
        }
        stop = reads[i].restEnd != nullptr ? reads[i].restEnd : reads[i].next;
    }
    // The reader goes on after the last tree as reading in turn would.
    const Read& last = reads.back();
    next = last.next;
    restEnd = last.restEnd;
    line = last.line;
    word = last.word;
    wordLine = last.wordLine;
    std::vector<std::unique_ptr<RandomizedTree>> trees;
    for (Read& read : reads) {
        trees.push_back(std::move(read.tree));
    }
    return trees;
}

ForestContents ForestReader::readForest(std::uint32_t candidateCount, TreeBuild build,
                                        const TreeTasks& tasks) {
    const GivingBack givingBack(*this);
    ForestContents contents;
    // The header line is not compared, but a model file is told from a forest file by its
    // first line, and refused rather than misread. The characters matched are part of the
    // line that is skipped either way.
    const std::string model = ForestFormat::modelFileStart;
    std::size_t matched = 0;
    while (matched < model.size() && peek() == static_cast<unsigned char>(model[matched])) {
        ++next;
        ++matched;
    }
    if (matched == model.size()) {
        fail(line,
             "is a model file written by tamrel train, not a forest file; read it with "
             "tamrel classify, eval or info");
    }
    skipLine("the header line");
    contents.depth = readUnsigned("the forest's depth");
    if (contents.depth > ForestFormat::maxDepth) {
        expected(depthAtMost(ForestFormat::maxDepth).c_str());
    }
    contents.treeCount = readUnsigned("the number of trees");
    contents.featureCount = readUnsigned("the patch size");
    contents.minValue = readDouble("the smallest feature value");
    contents.maxValue = readDouble("the largest feature value");
    contents.labelCount = readUnsigned("the number of classes");
    if (contents.labelCount == 0) {
        expected("a number of classes of at least 1");
    }
    if (contents.labelCount > ForestFormat::maxLabelCount) {
        const std::string most =
            "a number of classes of at most " + std::to_string(ForestFormat::maxLabelCount);
        expected(most.c_str());
    }
    skipLine("the end of the parameter line");
    skipLine("an empty line");
    skipLine("the label counts' heading");

    // Counts are collected as they are read, so that a count in the header cannot make the
    // reader allocate for data the file does not hold.
    std::vector<double> counts;
    for (std::uint32_t i = 0; i < contents.labelCount; ++i) {
        counts.push_back(readCount("a label count"));
    }
    contents.labelHistogram = Histogram(contents.labelCount);
    for (std::uint32_t i = 0; i < contents.labelCount; ++i) {
        contents.labelHistogram.bin(i) = counts[i];
    }

    std::vector<std::unique_ptr<RandomizedTree>> readAtOnce;
    if (tasks && taking == Taking::whole) {
        readAtOnce = readTreesAtOnce(contents, tasks);
    }
    for (std::uint32_t t = 0; t < contents.treeCount; ++t) {
        std::unique_ptr<RandomizedTree> read;
        if (readAtOnce.empty()) {
            skipLine("a tree section");
            read =
                readTreeSection(contents.labelCount, contents.featureCount, ForestFormat::maxDepth);
        } else {
            read = std::move(readAtOnce[t]);
        }
        if (build == TreeBuild::asLinked) {
            contents.trees.push_back(std::move(read));
            continue;
        }
        auto tree = std::make_unique<RandomizedTree>(1, 2, 1, 0.0, 255.0);
        tree->copyFrom(*read);
        contents.trees.push_back(std::move(tree));
    }
    if (candidateCount > 1) {
        readGrowingLeaves(contents, candidateCount);
    }
    if (nextWord()) {
        const std::string what =
            "the end of the file after " + std::to_string(contents.treeCount) + " trees";
        expected(what.c_str());
    }
    return contents;
}

ForestContents ForestReader::readFile(const std::string& path, TreeBuild build) {
    InputFile file(path, "a forest file");
    if (!file.isOpen()) {
        throw ForestFileError(path, 0, file.problem());
    }
    ForestReader reader(file.stream(), path);
    return reader.readForest(build);
}

std::istream& operator>>(std::istream& in, RandomizedTree& tree) {
    // Taken as read, so that the stream goes on after the section as formatted input leaves it.
    ForestReader reader(in, "input", 1, ForestReader::Taking::asRead);
    reader.readTree(tree, 0, std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1,
                    std::numeric_limits<std::int32_t>::max());
    return in;
}

}  // namespace tamrel
