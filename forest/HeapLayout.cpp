#include "forest/HeapLayout.h"

#include <cmath>
#include <cstring>

namespace tamrel {

namespace {

// The integer c such that, for every whole number v from 0 to 255, v < threshold exactly when
// v < c: the threshold rounded up, held within 0 and 256 (a NaN threshold is never exceeded).
std::int16_t cutFor(double threshold) {
    if (!(threshold > 0.0)) {
        return 0;
    }
    if (threshold > 255.0) {
        return 256;
    }
    return static_cast<std::int16_t>(std::ceil(threshold));
}

}  // namespace

int HeapLayout::sideFor(std::uint32_t components) {
    for (int side = 1; side <= maxSide; ++side) {
        if (static_cast<std::uint32_t>(side * side * 3) == components) {
            return side;
        }
    }
    return 0;
}

std::uint32_t HeapLayout::depthFor(const std::vector<std::unique_ptr<RandomizedTree>>& trees,
                                   std::uint32_t atLeast, std::uint32_t components) {
    if (sideFor(components) == 0) {
        return 0;
    }
    std::uint32_t deepest = atLeast;
    std::vector<std::pair<const RandomizedTree*, std::uint32_t>> pending;
    for (const auto& tree : trees) {
        pending.emplace_back(tree.get(), 0);
    }
    while (!pending.empty()) {
        const auto [node, level] = pending.back();
        pending.pop_back();
        if (node == nullptr || node->isLeaf()) {
            deepest = std::max(deepest, level);
            continue;
        }
        const SplitTest& test = node->getTest();
        const bool compares = (test.getKind() & 1u) != 0;
        if (level + 1 > maxDepth || test.getFirstIndex() >= components ||
            (compares && test.getSecondIndex() >= components)) {
            return 0;
        }
        pending.emplace_back(node->getLeft(), level + 1);
        pending.emplace_back(node->getRight(), level + 1);
    }
    return deepest > maxDepth ? 0 : deepest;
}

HeapLayout::HeapLayout(std::size_t treeCount, std::uint32_t depth, std::uint32_t components)
    : treeCount(treeCount),
      depth(depth),
      side(sideFor(components)),
      entries(treeCount * ((std::size_t{1} << depth) - 1), keepLeft) {}

std::uint16_t HeapLayout::placeOf(std::uint32_t index) const {
    // The flat index runs channel by channel, each row by row; the buffer holds the rows.
    const auto s = static_cast<std::uint32_t>(side);
    const std::uint32_t channel = index / (s * s);
    const std::uint32_t dy = index % (s * s) / s;
    const std::uint32_t dx = index % s;
    return static_cast<std::uint16_t>(dy * 3 * s + dx * 3 + channel);
}

HeapLayout::Entry HeapLayout::entryFor(const SplitTest& test) const {
    // A threshold test reads its first component twice.
    const bool compares = (test.getKind() & 1u) != 0;
    return {placeOf(test.getFirstIndex()),
            placeOf(compares ? test.getSecondIndex() : test.getFirstIndex()),
            compares ? comparison : cutFor(test.getThreshold())};
}

template <std::size_t N>
void HeapLayout::walkGroup(const unsigned char* rows, std::size_t first,
                           std::size_t* positions) const {
    // With N fixed the positions stay in registers; five trees balance the overlap of their
    // reads against the registers they take.
    const std::size_t inner = getWidth() - 1;
    const Entry* tree[N];
    std::size_t at[N];
    for (std::size_t t = 0; t < N; ++t) {
        tree[t] = entries.data() + (first + t) * inner;
        at[t] = 0;
    }
    for (std::uint32_t level = 0; level < depth; ++level) {
        for (std::size_t t = 0; t < N; ++t) {
            const Entry& entry = tree[t][at[t]];
            // The four grandchildren lie side by side: ask for them a level early.
            __builtin_prefetch(tree[t] + std::min(4 * at[t] + 3, inner - 1));
            const int value = rows[entry.first];
            const int other = rows[entry.second];
            const int bound = entry.cut == comparison ? other : entry.cut;
            at[t] = 2 * at[t] + 2 - static_cast<std::size_t>(value < bound);
        }
    }
    for (std::size_t t = 0; t < N; ++t) {
        positions[first + t] = at[t] - inner;
    }
}

void HeapLayout::walk(const Patch& patch, std::size_t* positions) const {
    unsigned char rows[maxSide * maxSide * 3];
    const auto rowBytes = static_cast<std::size_t>(side) * 3;
    if (side == 13) {
        // The program's patches: a copy of constant size, which the compiler does inline.
        for (int dy = 0; dy < 13; ++dy) {
            std::memcpy(rows + dy * 39, patch.rowPixels(dy), 39);
        }
    } else {
        for (int dy = 0; dy < side; ++dy) {
            std::memcpy(rows + static_cast<std::size_t>(dy) * rowBytes, patch.rowPixels(dy),
                        rowBytes);
        }
    }
    constexpr std::size_t group = 5;
    std::size_t first = 0;
    for (; first + group <= treeCount; first += group) {
        walkGroup<group>(rows, first, positions);
    }
    switch (treeCount - first) {
        case 4:
            walkGroup<4>(rows, first, positions);
            break;
        case 3:
            walkGroup<3>(rows, first, positions);
            break;
        case 2:
            walkGroup<2>(rows, first, positions);
            break;
        case 1:
            walkGroup<1>(rows, first, positions);
            break;
        default:
            break;
    }
}

}  // namespace tamrel
