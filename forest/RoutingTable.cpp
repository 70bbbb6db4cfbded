#include "forest/RoutingTable.h"

#include <array>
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

// The walk's buffer: the bytes 0 to 255, then room for the rows of the largest window. One per
// thread, so that the bytes are written once and threads walk side by side. Kept out of line,
// so that the walk reads the buffer through a plain pointer: inlined into position-independent
// code (the Python module's), the thread-local address would hold a register of the walk's
// loops of its own and slow them by a tenth.
[[gnu::noinline]] std::uint8_t* walkBuffer() {
    thread_local std::uint8_t buffer[256 + RoutingTable::maxComponents] = {};
    thread_local bool ready = false;
    if (!ready) {
        for (int byte = 0; byte < 256; ++byte) {
            buffer[byte] = static_cast<std::uint8_t>(byte);
        }
        ready = true;
    }
    return buffer;
}

// The bytes 0 to 255, each at its own place: the row of constants that the direct walk reads
// beside the window's rows.
constexpr std::array<std::uint8_t, 256> everyByte = [] {
    std::array<std::uint8_t, 256> bytes{};
    for (int byte = 0; byte < 256; ++byte) {
        bytes[static_cast<std::size_t>(byte)] = static_cast<std::uint8_t>(byte);
    }
    return bytes;
}();

// Copies `count` bytes in pieces of fixed size, the last one overlapping the one before, so
// that the compiler makes each piece a move or two of registers and never reads past the row.
void copyRow(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
    if (count >= 16) {
        std::size_t at = 0;
        for (; at + 16 <= count; at += 16) {
            std::memcpy(to + at, from + at, 16);
        }
        if (at < count) {
            std::memcpy(to + count - 16, from + count - 16, 16);
        }
    } else if (count >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + count - 8, from + count - 8, 8);
    } else {
        for (std::size_t at = 0; at < count; ++at) {
            to[at] = from[at];
        }
    }
}

}  // namespace

bool RoutingTable::fits(TreeView trees, WindowShape shape) {
    const std::uint64_t components = shape.componentCount();
    if (components == 0 || components > maxComponents) {
        return false;
    }
    std::vector<std::pair<const RandomizedTree*, std::uint32_t>> pending;
    for (const auto& tree : trees) {
        pending.emplace_back(tree, 0);
    }
    while (!pending.empty()) {
        const auto [node, level] = pending.back();
        pending.pop_back();
        if (level > maxDepth) {
            return false;
        }
        if (node == nullptr || node->isLeaf()) {
            continue;
        }
        const SplitTest& test = node->getTest();
        const bool compares = (test.getKind() & 1u) != 0;
        if (test.getFirstIndex() >= components ||
            (compares && test.getSecondIndex() >= components)) {
            return false;
        }
        pending.emplace_back(node->getLeft(), level + 1);
        pending.emplace_back(node->getRight(), level + 1);
    }
    return true;
}

RoutingTable::RoutingTable(std::size_t treeCount, WindowShape shape)
    : treeCount(treeCount),
      shape(shape),
      direct(shape.componentCount() > directAbove &&
             std::uint64_t{shape.side} * shape.channels <= directRowBytes &&
             shape.side <= directRows) {
    for (std::size_t t = 0; t < treeCount; ++t) {
        entries.push_back(Entry{0, 1, static_cast<std::uint32_t>(t)});
    }
}

std::uint16_t RoutingTable::placeOf(std::uint32_t index) const {
    // The flat index runs channel by channel, each row by row; the buffer holds the rows.
    const std::uint32_t side = shape.side;
    const std::uint32_t area = side * side;
    const std::uint32_t channel = index / area;
    const std::uint32_t dy = index % area / side;
    const std::uint32_t dx = index % side;
    if (direct) {
        return static_cast<std::uint16_t>(((dy + 1) << 10) | (dx * shape.channels + channel));
    }
    return static_cast<std::uint16_t>(rowsPlace + (dy * side + dx) * shape.channels + channel);
}

RoutingTable::Entry RoutingTable::entryFor(const SplitTest& test, std::uint32_t leftChild) const {
    if ((test.getKind() & 1u) != 0) {
        return {placeOf(test.getFirstIndex()), placeOf(test.getSecondIndex()), leftChild};
    }
    const int cut = cutFor(test.getThreshold());
    if (cut == 0) {
        return {0, 0, leftChild};  // no value is below: 0 < 0 never holds
    }
    if (cut == 256) {
        return {0, 1, leftChild};  // every value is below
    }
    return {placeOf(test.getFirstIndex()), static_cast<std::uint16_t>(cut), leftChild};
}

template <std::size_t N, typename ByteAt>
void RoutingTable::walkGroup(const ByteAt& byteAt, std::size_t first, std::uint32_t* at) const {
    // With N fixed the positions stay in registers.
    const Entry* const table = entries.data();
    std::uint32_t position[N];
    for (std::size_t t = 0; t < N; ++t) {
        position[t] = static_cast<std::uint32_t>(first + t);
    }
    for (std::uint32_t level = 0; level < depth; ++level) {
        for (std::size_t t = 0; t < N; ++t) {
            const Entry entry = table[position[t]];
            const std::uint32_t goesLeft = byteAt(entry.first) < byteAt(entry.second) ? 1u : 0u;
            position[t] = entry.next + 1u - goesLeft;
        }
    }
    for (std::size_t t = 0; t < N; ++t) {
        at[first + t] = position[t];
    }
}

template <typename ByteAt>
void RoutingTable::walkAll(const ByteAt& byteAt, std::uint32_t* terminals) const {
    switch (treeCount) {
        case 0:
            return;
        case 1:
            return walkGroup<1>(byteAt, 0, terminals);
        case 2:
            return walkGroup<2>(byteAt, 0, terminals);
        case 3:
            return walkGroup<3>(byteAt, 0, terminals);
        case 4:
            return walkGroup<4>(byteAt, 0, terminals);
        case 5:
            return walkGroup<5>(byteAt, 0, terminals);
        case 6:
            return walkGroup<6>(byteAt, 0, terminals);
        case 7:
            return walkGroup<7>(byteAt, 0, terminals);
        case 8:
            return walkGroup<8>(byteAt, 0, terminals);
        case 9:
            return walkGroup<9>(byteAt, 0, terminals);
        case 10:
            return walkGroup<10>(byteAt, 0, terminals);
        case 11:
            return walkGroup<11>(byteAt, 0, terminals);
        case 12:
            return walkGroup<12>(byteAt, 0, terminals);
        default:
            break;
    }
    // Larger forests: eight trees at a time, then what is left one by one.
    std::size_t first = 0;
    for (; first + 8 <= treeCount; first += 8) {
        walkGroup<8>(byteAt, first, terminals);
    }
    for (; first < treeCount; ++first) {
        walkGroup<1>(byteAt, first, terminals);
    }
}

void RoutingTable::walk(const ByteWindow& window, std::uint32_t* terminals) const {
    if (direct) {
        // Row 0 is the bytes 0 to 255, rows 1 and up the window's own: no buffer of the
        // thread's, whose address costs a call in position-independent code.
        const std::uint8_t* rows[directRows + 1];
        rows[0] = everyByte.data();
        for (std::uint32_t dy = 0; dy < shape.side; ++dy) {
            rows[dy + 1] = window.origin + static_cast<std::ptrdiff_t>(dy) * window.rowStride;
        }
        walkAll([&rows](std::uint16_t place) { return rows[place >> 10][place & 1023u]; },
                terminals);
        return;
    }
    std::uint8_t* const buffer = walkBuffer();
    std::uint8_t* const rows = buffer + rowsPlace;
    const std::size_t rowBytes = std::size_t{shape.side} * shape.channels;
    for (std::uint32_t dy = 0; dy < shape.side; ++dy) {
        copyRow(rows + dy * rowBytes,
                window.origin + static_cast<std::ptrdiff_t>(dy) * window.rowStride, rowBytes);
    }
    walkAll([buffer](std::uint16_t place) { return buffer[place]; }, terminals);
}

}  // namespace tamrel
