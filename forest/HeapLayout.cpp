#include "forest/HeapLayout.h"

#include <cmath>
#include <cstring>

namespace tamrel {

namespace {

// The integer c such that, for every whole number v from 0 to 255, v < threshold exactly when
// v < c: the threshold rounded up, held within 0 and 256 (a NaN threshold is never exceeded).
int cutFor(double threshold) {
    if (!(threshold > 0.0)) {
        return 0;
    }
    if (threshold > 255.0) {
        return 256;
    }
    return static_cast<int>(std::ceil(threshold));
}

// The walk's buffer: the bytes 0 to 255, then room for the rows of the widest patch. One per
// thread, so that the bytes are written once.
unsigned char* walkBuffer() {
    thread_local unsigned char buffer[256 + HeapLayout::maxSide * HeapLayout::maxSide * 3] = {};
    thread_local bool ready = false;
    if (!ready) {
        for (int byte = 0; byte < 256; ++byte) {
            buffer[byte] = static_cast<unsigned char>(byte);
        }
        ready = true;
    }
    return buffer;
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
    return static_cast<std::uint16_t>(rowsPlace + dy * 3 * s + dx * 3 + channel);
}

HeapLayout::Entry HeapLayout::entryFor(const SplitTest& test) const {
    if ((test.getKind() & 1u) != 0) {
        return {placeOf(test.getFirstIndex()), placeOf(test.getSecondIndex())};
    }
    const int cut = cutFor(test.getThreshold());
    if (cut == 0) {
        return {0, 0};  // no value is below: 0 < 0 never holds
    }
    if (cut == 256) {
        return keepLeft;  // every value is below
    }
    return {placeOf(test.getFirstIndex()), static_cast<std::uint16_t>(cut)};
}

template <std::size_t N>
void HeapLayout::walkAll(const unsigned char* buffer, std::size_t* positions) const {
    // at[t] is slot * N + t. With N fixed the positions stay in registers, and the step from a
    // slot to its child 2 slot + 2 - goesLeft is 2 at[t] + 2N - t - goesLeft N.
    const Entry* const table = entries.data();
    std::size_t at[N];
    for (std::size_t t = 0; t < N; ++t) {
        at[t] = t;
    }
    for (std::uint32_t level = 0; level < depth; ++level) {
        for (std::size_t t = 0; t < N; ++t) {
            const Entry& entry = table[at[t]];
            const std::size_t goesLeft =
                static_cast<std::size_t>(buffer[entry.first] < buffer[entry.second]);
            at[t] = 2 * at[t] + 2 * N - t - goesLeft * N;
        }
    }
    const std::size_t inner = getWidth() - 1;
    for (std::size_t t = 0; t < N; ++t) {
        positions[t] = (at[t] - t) / N - inner;
    }
}

void HeapLayout::walkMany(const unsigned char* buffer, std::size_t* positions) const {
    const std::size_t inner = getWidth() - 1;
    for (std::size_t first = 0; first < treeCount; first += 8) {
        const std::size_t count = std::min<std::size_t>(8, treeCount - first);
        std::size_t slot[8] = {};
        for (std::uint32_t level = 0; level < depth; ++level) {
            for (std::size_t t = 0; t < count; ++t) {
                const Entry& entry = entries[slot[t] * treeCount + first + t];
                slot[t] = 2 * slot[t] + 2 -
                          static_cast<std::size_t>(buffer[entry.first] < buffer[entry.second]);
            }
        }
        for (std::size_t t = 0; t < count; ++t) {
            positions[first + t] = slot[t] - inner;
        }
    }
}

void HeapLayout::walk(const Patch& patch, std::size_t* positions) const {
    unsigned char* const buffer = walkBuffer();
    unsigned char* const rows = buffer + rowsPlace;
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
    switch (treeCount) {
        case 0:
            return;
        case 1:
            return walkAll<1>(buffer, positions);
        case 2:
            return walkAll<2>(buffer, positions);
        case 3:
            return walkAll<3>(buffer, positions);
        case 4:
            return walkAll<4>(buffer, positions);
        case 5:
            return walkAll<5>(buffer, positions);
        case 6:
            return walkAll<6>(buffer, positions);
        case 7:
            return walkAll<7>(buffer, positions);
        case 8:
            return walkAll<8>(buffer, positions);
        case 9:
            return walkAll<9>(buffer, positions);
        case 10:
            return walkAll<10>(buffer, positions);
        case 11:
            return walkAll<11>(buffer, positions);
        case 12:
            return walkAll<12>(buffer, positions);
        default:
            return walkMany(buffer, positions);
    }
}

}  // namespace tamrel
