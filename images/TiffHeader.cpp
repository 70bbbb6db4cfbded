#include "images/TiffHeader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

namespace tamrel {

namespace {

constexpr std::uint64_t imageWidthTag = 256;
constexpr std::uint64_t imageLengthTag = 257;
constexpr std::uint64_t bitsPerSampleTag = 258;

// Bounds on the walk. Real files hold a few dozen entries a page; a crafted one can chain
// directories that overlap, each of up to 65535 entries in a classic file and more in a
// BigTIFF file, and would take the reader far longer than any decoder of its first page.
constexpr std::uint32_t maxPages = std::uint32_t{1} << 16;
constexpr std::uint64_t maxEntries = std::uint64_t{1} << 22;

// How a file lays out its numbers: the byte order, and the widths that differ between classic
// TIFF and BigTIFF.
struct Layout {
    bool mostSignificantFirst = false;
    // The bytes of an offset, and so of an entry's count and of its value field: 4 or 8.
    std::size_t offsetBytes = 4;
    // The bytes of the number of entries at the start of an IFD: 2 or 8.
    std::size_t countBytes = 2;
    // The bytes of an entry: tag (2), type (2), count and value field.
    std::size_t entryBytes = 12;
};

// The unsigned number of `count` bytes (at most 8) at `at`, in the file's byte order. The
// caller makes sure that the bytes are there.
std::uint64_t number(const FileBytes& file, const Layout& layout, std::uint64_t at,
                     std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t byte = layout.mostSignificantFirst ? i : count - 1 - i;
        value = (value << 8) | file[static_cast<std::size_t>(at) + byte];
    }
    return value;
}

// Whether `count` items of `itemBytes` bytes each, from `at` on, lie within the file; without
// the product and the sum, which can overflow for the numbers a file declares.
bool within(const FileBytes& file, std::uint64_t at, std::uint64_t count, std::uint64_t itemBytes) {
    return at <= file.size() && count <= (file.size() - at) / itemBytes;
}

// The bytes of one value of an integer type, 0 for any other type. Every integer type is taken,
// signed ones read as unsigned, since a decoder may take any of them for a size.
std::uint64_t integerBytes(std::uint64_t type) {
    switch (type) {
        case 1:  // BYTE
        case 6:  // SBYTE
            return 1;
        case 3:  // SHORT
        case 8:  // SSHORT
            return 2;
        case 4:  // LONG
        case 9:  // SLONG
            return 4;
        case 16:  // LONG8
        case 17:  // SLONG8
            return 8;
        default:
            return 0;
    }
}

// The first value of the entry at `entry` when it is of an integer type and has a value.
// Values that fit in the entry's value field are held there, others at the offset it holds;
// values that lie past the file's end mark it truncated.
std::optional<std::uint64_t> firstValue(const FileBytes& file, const Layout& layout,
                                        std::uint64_t entry, bool& truncated) {
    const std::uint64_t valueBytes = integerBytes(number(file, layout, entry + 2, 2));
    const std::uint64_t count = number(file, layout, entry + 4, layout.offsetBytes);
    if (valueBytes == 0 || count == 0) {
        return std::nullopt;
    }
    std::uint64_t at = entry + 4 + layout.offsetBytes;
    if (count > layout.offsetBytes / valueBytes) {
        at = number(file, layout, at, layout.offsetBytes);
        if (!within(file, at, count, valueBytes)) {
            truncated = true;
            return std::nullopt;
        }
    }
    return number(file, layout, at, static_cast<std::size_t>(valueBytes));
}

// What one IFD declares. A tag given more than once counts with its largest value, whichever
// of them a decoder takes.
struct Page {
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
    std::optional<std::uint64_t> bitsPerSample;
    // Whether the IFD holds BitsPerSample, read or not: only a page without it has 1 bit.
    bool bitsTagged = false;
};

void keepLargest(std::optional<std::uint64_t>& kept, std::optional<std::uint64_t> value) {
    if (value && (!kept || *value > *kept)) {
        kept = value;
    }
}

// The pixels of `size` as the high and low halves of the 128-bit product, which compare as
// the products do; the 64-bit product can overflow for the sizes a BigTIFF file declares.
std::pair<std::uint64_t, std::uint64_t> pixels(const ImageSize& size) {
    constexpr std::uint64_t low32 = 0xFFFFFFFF;
    const std::uint64_t aLow = size.width & low32;
    const std::uint64_t aHigh = size.width >> 32;
    const std::uint64_t bLow = size.height & low32;
    const std::uint64_t bHigh = size.height >> 32;
    const std::uint64_t lowLow = aLow * bLow;
    const std::uint64_t lowHigh = aLow * bHigh;
    const std::uint64_t highLow = aHigh * bLow;
    const std::uint64_t middle = (lowLow >> 32) + (lowHigh & low32) + (highLow & low32);
    return {aHigh * bHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32),
            (middle << 32) | (lowLow & low32)};
}

// The bits of a sample of `page`: 1 without the tag, unknown when its value could not be read.
std::optional<std::uint32_t> bitsOf(const Page& page) {
    if (!page.bitsTagged) {
        return 1;
    }
    if (!page.bitsPerSample) {
        return std::nullopt;
    }
    constexpr std::uint64_t largest = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(std::min(*page.bitsPerSample, largest));
}

}  // namespace

bool isTiffFile(const FileBytes& file) {
    for (const char* start : {"II*\0", "MM\0*", "II+\0", "MM\0+"}) {
        if (file.size() >= 4 && std::memcmp(file.data(), start, 4) == 0) {
            return true;
        }
    }
    return false;
}

ImageHeader readTiffHeader(const FileBytes& file) {
    ImageHeader header;
    header.pages = 0;
    if (!isTiffFile(file)) {
        return header;
    }
    Layout layout;
    layout.mostSignificantFirst = file[0] == 'M';
    const bool big = number(file, layout, 2, 2) == 43;
    if (big) {
        layout.offsetBytes = 8;
        layout.countBytes = 8;
        layout.entryBytes = 20;
    }
    // The byte order and version, then for BigTIFF the offset width (8) and two zero bytes, and
    // the offset of the first IFD.
    const std::uint64_t firstOffsetAt = big ? 8 : 4;
    if (file.size() < firstOffsetAt + layout.offsetBytes) {
        header.truncated = true;
        return header;
    }
    if (big && (number(file, layout, 4, 2) != 8 || number(file, layout, 6, 2) != 0)) {
        return header;
    }

    std::uint64_t offset = number(file, layout, firstOffsetAt, layout.offsetBytes);
    std::unordered_set<std::uint64_t> walked;
    std::uint64_t entriesLeft = maxEntries;
    while (offset != 0 && header.pages < maxPages && walked.insert(offset).second) {
        // An IFD holds the number of its entries, the entries and the offset of the next IFD.
        // A chain that points past the file's end after the first page ends there: the pages
        // before it are whole, and a decoder reads them as they are.
        if (!within(file, offset, 1, layout.countBytes)) {
            header.truncated = header.pages == 0;
            break;
        }
        const std::uint64_t count = number(file, layout, offset, layout.countBytes);
        const std::uint64_t entries = offset + layout.countBytes;
        if (!within(file, entries, count, layout.entryBytes) ||
            !within(file, entries + count * layout.entryBytes, 1, layout.offsetBytes)) {
            header.truncated = true;
            break;
        }
        if (count > entriesLeft) {
            break;
        }
        entriesLeft -= count;

        Page page;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t entry = entries + i * layout.entryBytes;
            const std::uint64_t tag = number(file, layout, entry, 2);
            if (tag == imageWidthTag) {
                keepLargest(page.width, firstValue(file, layout, entry, header.truncated));
            } else if (tag == imageLengthTag) {
                keepLargest(page.height, firstValue(file, layout, entry, header.truncated));
            } else if (tag == bitsPerSampleTag) {
                keepLargest(page.bitsPerSample, firstValue(file, layout, entry, header.truncated));
                page.bitsTagged = true;
            }
        }
        ++header.pages;
        if (header.pages == 1) {
            header.bitsPerSample = bitsOf(page);
        }
        if (page.width && page.height) {
            const ImageSize size{*page.width, *page.height};
            if (!header.size || pixels(size) > pixels(*header.size)) {
                header.size = size;
                header.bitsPerSample = bitsOf(page);
            }
        }
        offset = number(file, layout, entries + count * layout.entryBytes, layout.offsetBytes);
    }
    return header;
}

}  // namespace tamrel
