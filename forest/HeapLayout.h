#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "features/Patch.h"
#include "forest/RandomizedTree.h"

namespace tamrel {

// The routing of a forest's trees, laid out for walking image patches fast. Each tree is stored
// as a complete binary tree of the layout's depth in an array, the children of entry i at
// 2i + 1 and 2i + 2, so that an entry holds only its test:
//
// - On 8-bit pixel values, which are whole numbers from 0 to 255, "value < threshold" is
//   "value < the threshold rounded up", and a comparison test "second > first" is
//   "first < second". The walk's buffer holds the bytes 0 to 255 before the patch's pixels, so
//   that both kinds become "byte at one place < byte at another": a threshold test compares its
//   component with the byte of its rounded threshold, one that no pixel value reaches compares
//   0 with 0 (never true) or 0 with 1 (always true).
// - Below a leaf or a missing child the walk keeps to the left down to the last level. Each
//   leaf and missing child is thus known by one position at the last level, where its owner
//   keeps what belongs to it.
// - Every tree is walked the same number of steps without a branch, all trees in step, so that
//   the memory reads of one overlap those of the others.
// - Before a walk the patch's rows are copied side by side into that buffer, and an entry names
//   a component by its place there: one read per component instead of two. An entry is then
//   two places, four bytes.
class HeapLayout {
  public:
    // The deepest layout that is worth its memory.
    static constexpr std::uint32_t maxDepth = 16;
    // The widest patches whose rows fit the walk's buffer.
    static constexpr int maxSide = 36;

    // The number of levels a layout of `trees` for square patches of `components` components
    // needs: that of their deepest leaf or missing child, and at least `atLeast`; or 0 when
    // that exceeds maxDepth, the patches are not square or wider than maxSide, or a test reads
    // a component at or beyond `components`.
    static std::uint32_t depthFor(const std::vector<std::unique_ptr<RandomizedTree>>& trees,
                                  std::uint32_t atLeast, std::uint32_t components);

    // An empty layout of `treeCount` trees of `depth` levels for square patches of
    // `components` components: every walk keeps to the left.
    HeapLayout(std::size_t treeCount, std::uint32_t depth, std::uint32_t components);

    // Lays out the subtree below `node` (null for a missing child), which sits at entry `at` on
    // `level` of tree `tree`, and calls terminal(position, node) for each of its leaves and
    // missing children (node null), with its position at the last level. Node is
    // RandomizedTree, or const RandomizedTree for a caller that only reads the leaves.
    template <typename Node, typename Terminal>
    void lay(std::size_t tree, Node* node, std::size_t at, std::uint32_t level,
             Terminal&& terminal);

    // For each tree, the position at the last level that `patch` reaches.
    void walk(const Patch& patch, std::size_t* positions) const;

    std::size_t getTreeCount() const { return treeCount; }
    std::uint32_t getDepth() const { return depth; }
    // The number of positions at the last level of one tree.
    std::size_t getWidth() const { return std::size_t{1} << depth; }

  private:
    // Goes left when the byte at place `first` of the walk's buffer is below the one at place
    // `second`.
    struct Entry {
        std::uint16_t first;
        std::uint16_t second;
    };
    // The buffer's first bytes are 0 to 255; the patch's rows follow.
    static constexpr std::uint16_t rowsPlace = 256;
    // An entry below a leaf or a missing child, which always goes left: 0 < 1.
    static constexpr Entry keepLeft = {0, 1};

    // The side of the square patches of `components` components, or 0 when they are not square
    // or wider than maxSide.
    static int sideFor(std::uint32_t components);
    // The place of a component in the walk's buffer: row by row, three bytes per pixel.
    std::uint16_t placeOf(std::uint32_t index) const;
    Entry entryFor(const SplitTest& test) const;

    // Walks all trees, N of them, in step over the buffer.
    template <std::size_t N>
    void walkAll(const unsigned char* buffer, std::size_t* positions) const;
    // Walks the trees of a larger forest, eight at a time.
    void walkMany(const unsigned char* buffer, std::size_t* positions) const;

    std::size_t treeCount;
    std::uint32_t depth;
    int side;
    // Entry `slot` of tree t is entries[slot * treeCount + t]: the trees' entries interleaved,
    // so that a walk in step over all trees keeps one position per tree.
    std::vector<Entry> entries;
};

template <typename Node, typename Terminal>
void HeapLayout::lay(std::size_t tree, Node* node, std::size_t at, std::uint32_t level,
                     Terminal&& terminal) {
    const std::size_t inner = getWidth() - 1;
    const auto entryAt = [&](std::size_t slot) -> Entry& {
        return entries[slot * treeCount + tree];
    };
    struct Pending {
        Node* node;
        std::size_t at;
        std::uint32_t level;
    };
    std::vector<Pending> pending{{node, at, level}};
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        if (next.node == nullptr || next.node->isLeaf()) {
            // Down the left-most path to the last level, keeping left on the way.
            std::size_t last = next.at;
            for (std::uint32_t down = next.level; down < depth; ++down) {
                entryAt(last) = keepLeft;
                last = 2 * last + 1;
            }
            terminal(last - inner, next.node);
            continue;
        }
        entryAt(next.at) = entryFor(next.node->getTest());
        pending.push_back({next.node->getRight(), 2 * next.at + 2, next.level + 1});
        pending.push_back({next.node->getLeft(), 2 * next.at + 1, next.level + 1});
    }
}

}  // namespace tamrel
