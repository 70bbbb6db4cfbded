#include "forest/HeapLayout.h"

#include <cmath>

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

std::uint32_t HeapLayout::depthFor(const std::vector<std::unique_ptr<RandomizedTree>>& trees,
                                   std::uint32_t atLeast, std::uint32_t components) {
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

HeapLayout::HeapLayout(std::size_t treeCount, std::uint32_t depth)
    : treeCount(treeCount),
      depth(depth),
      entries(treeCount * ((std::size_t{1} << depth) - 1), keepLeft) {}

HeapLayout::Entry HeapLayout::entryFor(const SplitTest& test) {
    // Indices beyond 16 bits are refused by depthFor; a threshold test reads its first
    // component twice.
    const bool compares = (test.getKind() & 1u) != 0;
    return {static_cast<std::uint16_t>(test.getFirstIndex()),
            static_cast<std::uint16_t>(compares ? test.getSecondIndex() : test.getFirstIndex()),
            compares ? comparison : cutFor(test.getThreshold())};
}

template <std::size_t N>
void HeapLayout::walkGroup(const Patch& patch, std::size_t first, std::size_t* positions) const {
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
            const int value = patch.byteAt(entry.firstIndex);
            const int other = patch.byteAt(entry.secondIndex);
            const int bound = entry.cut == comparison ? other : entry.cut;
            at[t] = 2 * at[t] + 2 - static_cast<std::size_t>(value < bound);
        }
    }
    for (std::size_t t = 0; t < N; ++t) {
        positions[first + t] = at[t] - inner;
    }
}

void HeapLayout::walk(const Patch& patch, std::size_t* positions) const {
    constexpr std::size_t group = 5;
    std::size_t first = 0;
    for (; first + group <= treeCount; first += group) {
        walkGroup<group>(patch, first, positions);
    }
    switch (treeCount - first) {
        case 4:
            walkGroup<4>(patch, first, positions);
            break;
        case 3:
            walkGroup<3>(patch, first, positions);
            break;
        case 2:
            walkGroup<2>(patch, first, positions);
            break;
        case 1:
            walkGroup<1>(patch, first, positions);
            break;
        default:
            break;
    }
}

}  // namespace tamrel
