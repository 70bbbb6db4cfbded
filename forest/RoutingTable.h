#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "features/ByteWindow.h"
#include "forest/RandomizedTree.h"
#include "forest/TreeTasks.h"
#include "forest/TreeView.h"

namespace tamrel {

// The routing of a forest's trees, laid out for walking windows of 8-bit values of one shape:
//
// - The trees share one array of entries, one for every inner node and one for every leaf and
//   missing child (a terminal); entry t is the root of tree t. Memory is eight bytes per entry,
//   proportional to the nodes that exist, however deep or sparse the trees.
// - An entry goes left when the byte at place `first` of the walk's buffer is below the one at
//   place `second`. The buffer holds the bytes 0 to 255 and then the window's rows, so both
//   kinds of test are such a comparison: on whole numbers from 0 to 255, "value < threshold"
//   is "value < the threshold rounded up", and a comparison test "second > first" is
//   "first < second". A threshold that no value reaches compares 0 with 0 (never true), one
//   that every value is below, 0 with 1 (always true).
// - An inner entry names the entry of its left child; the right child's follows it. A terminal
//   goes left to itself, so a walk that reached it stays there: every tree is walked the same
//   number of steps without a branch, all trees in step so that the memory reads of one overlap
//   those of the others, and each ends at the entry of the terminal it reached. The owner of
//   the table keeps what belongs to a terminal by its entry.
// - Before a walk the window's rows are copied into that buffer: one read per component, and
//   an entry names a component by its place there in sixteen bits. A window of many components,
//   such as a patch of dozens of feature channels, is instead read where it lies: a walk reads
//   a few hundred of its bytes, and copying thousands would cost more than the walk. An entry
//   then names a component by its row (1 and up; row 0 holds the bytes 0 to 255) in its high
//   six bits and its byte in the row in the low ten.
class RoutingTable {
  public:
    // The deepest trees the table lays out; deeper ones are walked as trees.
    static constexpr std::uint32_t maxDepth = 64;
    // The largest windows whose rows fit the walk's buffer behind the 256 bytes of values.
    static constexpr std::uint64_t maxComponents = 65536 - 256;
    // Windows of more components than this are read where they lie, when their rows are at
    // most directRowBytes long and they have at most directRows rows.
    static constexpr std::uint64_t directAbove = 2048;
    static constexpr std::uint32_t directRowBytes = 1024;
    static constexpr std::uint32_t directRows = 63;

    // Whether `trees` can be laid out for windows of `shape`: the windows fit the buffer, every
    // test of an inner node reads a component of such a window, and no terminal lies deeper
    // than maxDepth.
    static bool fits(TreeView trees, WindowShape shape);

    // A table of `treeCount` trees, each a root that goes left to itself, for windows of
    // `shape`, which must fit the buffer.
    RoutingTable(std::size_t treeCount, WindowShape shape);

    // Lays out every tree anew from its root, tree by tree and each breadth first so that the
    // nodes near a root share cache lines, and calls terminal(entry, node, place) for each leaf
    // and missing child (node null), with where it hangs. Node is RandomizedTree, or const
    // RandomizedTree for an owner that only reads the leaves.
    template <typename Node, typename Terminal>
    void layTrees(const std::vector<Node*>& roots, Terminal&& terminal);

    // Lays out the same table as layTrees, each tree by a task of `tasks` (TreeTasks): the
    // trees' sizes are counted first, so that each task lays its tree into its own part of the
    // entries. Once the entries are sized, sized(entryCount()) is called, on the calling thread
    // and before any terminal; then terminal(tree, entry, node, place) for each terminal of tree
    // `tree`, in the same order within a tree as layTrees, from the tasks and so at once for
    // different trees.
    template <typename Node, typename Sized, typename Terminal>
    void layTrees(const std::vector<Node*>& roots, const TreeTasks& tasks, Sized&& sized,
                  Terminal&& terminal);

    // Replaces terminal `entry`, at `level` below its tree's root, with the subtree below
    // `node`, which has grown where the terminal was, and calls terminal(entry, node, place)
    // for the terminals of that subtree as layTrees does.
    template <typename Node, typename Terminal>
    void layBelow(std::uint32_t entry, std::uint32_t level, Node& node, Node* parent, bool left,
                  Terminal&& terminal);

    // For each tree, the entry of the terminal that `window` reaches. The window must have the
    // table's shape.
    void walk(const ByteWindow& window, std::uint32_t* terminals) const;

    // Where a terminal hangs: its parent (null for a root), the side it hangs on, and its level
    // below the root.
    template <typename Node>
    struct Place {
        Node* parent;
        bool left;
        std::uint32_t level;
    };

    // Whether `entry` is a terminal: a walk that reaches it stays there.
    bool isTerminal(std::uint32_t entry) const { return entries[entry].next == entry; }
    // The entry that a walk takes from inner entry `entry` on the given side.
    std::uint32_t childOf(std::uint32_t entry, bool left) const {
        return entries[entry].next + (left ? 0u : 1u);
    }
    // The number of entries of all trees.
    std::size_t entryCount() const { return entries.size(); }
    std::size_t getTreeCount() const { return treeCount; }
    // The number of steps of a walk: the level of the deepest terminal.
    std::uint32_t getDepth() const { return depth; }
    WindowShape getShape() const { return shape; }
    // Whether walks read the windows where they lie rather than from a copy.
    bool readsInPlace() const { return direct; }

  private:
    struct Entry {
        std::uint16_t first;
        std::uint16_t second;
        std::uint32_t next;
    };
    // The buffer's first bytes are 0 to 255; the window's rows follow.
    static constexpr std::uint16_t rowsPlace = 256;

    // The place of a component in the walk's buffer: row by row, `channels` bytes per pixel.
    std::uint16_t placeOf(std::uint32_t index) const;
    Entry entryFor(const SplitTest& test, std::uint32_t leftChild) const;

    // Lays out the subtree below `node` from `entry` on, the entries of each inner node's
    // children at allocate(), which gives the first of two entries in a row; returns the level of
    // its deepest terminal.
    template <typename Node, typename Allocate, typename Terminal>
    std::uint32_t lay(std::uint32_t entry, std::uint32_t level, Node* node, Node* parent, bool left,
                      Allocate&& allocate, Terminal&& terminal);
    // What lay() takes to append its entries to the table.
    auto appended() {
        return [this] {
            const auto first = static_cast<std::uint32_t>(entries.size());
            entries.resize(entries.size() + 2);
            return first;
        };
    }
    // The entries that laying out the tree below `root` takes besides the root's own.
    template <typename Node>
    static std::size_t entriesBelow(Node* root);

    // Walks N trees from `first` on in step, reading the byte of a place with `byteAt`.
    template <std::size_t N, typename ByteAt>
    void walkGroup(const ByteAt& byteAt, std::size_t first, std::uint32_t* at) const;
    template <typename ByteAt>
    void walkAll(const ByteAt& byteAt, std::uint32_t* terminals) const;

    std::size_t treeCount;
    WindowShape shape;
    bool direct;
    std::uint32_t depth = 0;
    std::vector<Entry> entries;
};

template <typename Node, typename Terminal>
void RoutingTable::layTrees(const std::vector<Node*>& roots, Terminal&& terminal) {
    depth = 0;
    entries.clear();
    for (std::size_t t = 0; t < treeCount; ++t) {
        entries.push_back(Entry{0, 1, static_cast<std::uint32_t>(t)});
    }
    for (std::size_t t = 0; t < treeCount; ++t) {
        depth = std::max(depth, lay(static_cast<std::uint32_t>(t), 0, roots[t],
                                    static_cast<Node*>(nullptr), true, appended(), terminal));
    }
}

template <typename Node, typename Sized, typename Terminal>
void RoutingTable::layTrees(const std::vector<Node*>& roots, const TreeTasks& tasks, Sized&& sized,
                            Terminal&& terminal) {
    // Tree t's entries follow those of the trees before it, as layTrees appends them.
    std::vector<std::size_t> firsts(treeCount + 1, 0);
    runTreeTasks(tasks, treeCount, [&](std::size_t t) { firsts[t + 1] = entriesBelow(roots[t]); });
    firsts[0] = treeCount;
    for (std::size_t t = 0; t < treeCount; ++t) {
        firsts[t + 1] += firsts[t];
    }
    entries.assign(firsts[treeCount], Entry{0, 1, 0});
    sized(entries.size());
    std::vector<std::uint32_t> depths(treeCount, 0);
    runTreeTasks(tasks, treeCount, [&](std::size_t t) {
        auto next = static_cast<std::uint32_t>(firsts[t]);
        depths[t] = lay(
            static_cast<std::uint32_t>(t), 0, roots[t], static_cast<Node*>(nullptr), true,
            [&next] {
                next += 2;
                return next - 2;
            },
            [&terminal, t](std::uint32_t entry, Node* node, Place<Node> place) {
                terminal(t, entry, node, place);
            });
    });
    depth = 0;
    for (const std::uint32_t level : depths) {
        depth = std::max(depth, level);
    }
}

template <typename Node, typename Terminal>
void RoutingTable::layBelow(std::uint32_t entry, std::uint32_t level, Node& node, Node* parent,
                            bool left, Terminal&& terminal) {
    depth = std::max(depth, lay(entry, level, &node, parent, left, appended(), terminal));
}

template <typename Node>
std::size_t RoutingTable::entriesBelow(Node* root) {
    // Every inner node takes an entry for each of its children, missing ones included.
    std::size_t count = 0;
    std::vector<Node*> pending{root};
    while (!pending.empty()) {
        Node* node = pending.back();
        pending.pop_back();
        if (node == nullptr || node->isLeaf()) {
            continue;
        }
        count += 2;
        pending.push_back(node->getRight());
        pending.push_back(node->getLeft());
    }
    return count;
}

template <typename Node, typename Allocate, typename Terminal>
std::uint32_t RoutingTable::lay(std::uint32_t entry, std::uint32_t level, Node* node, Node* parent,
                                bool left, Allocate&& allocate, Terminal&& terminal) {
    std::uint32_t deepest = 0;
    struct Pending {
        Node* node;
        Node* parent;
        bool left;
        std::uint32_t entry;
        std::uint32_t level;
    };
    // Breadth first: a queue in a vector, read from `next` on.
    std::vector<Pending> queue{{node, parent, left, entry, level}};
    for (std::size_t next = 0; next < queue.size(); ++next) {
        const Pending at = queue[next];
        if (at.node == nullptr || at.node->isLeaf()) {
            entries[at.entry] = Entry{0, 1, at.entry};
            deepest = std::max(deepest, at.level);
            terminal(at.entry, at.node, Place<Node>{at.parent, at.left, at.level});
            continue;
        }
        const std::uint32_t leftChild = allocate();
        entries[leftChild] = Entry{0, 1, leftChild};
        entries[leftChild + 1] = Entry{0, 1, leftChild + 1};
        entries[at.entry] = entryFor(at.node->getTest(), leftChild);
        queue.push_back({at.node->getLeft(), at.node, true, leftChild, at.level + 1});
        queue.push_back({at.node->getRight(), at.node, false, leftChild + 1, at.level + 1});
    }
    return deepest;
}

}  // namespace tamrel
