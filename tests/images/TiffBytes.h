#pragma once

// TIFF files built byte by byte, classic or BigTIFF, in either byte order, for the tests of the
// header reader and of reading image files. The tests damage them where they need to: cut them
// short, or point a next-IFD offset elsewhere. And a line that describes a header.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "images/ImageHeader.h"

namespace tamrel::test {

// What a header says, as one line that tests compare and print: "640 x 480, 8 bits, 1 pages",
// "no size, no bits, 0 pages, truncated".
inline std::string describe(const ImageHeader& header) {
    std::string text = header.size ? std::to_string(header.size->width) + " x " +
                                         std::to_string(header.size->height)
                                   : "no size";
    text +=
        header.bitsPerSample ? ", " + std::to_string(*header.bitsPerSample) + " bits" : ", no bits";
    text += ", " + std::to_string(header.pages) + " pages";
    return header.truncated ? text + ", truncated" : text;
}

// The TIFF field types the tests use, with the bytes of one value.
enum TiffType : std::uint16_t {
    tiffByte = 1,
    tiffShort = 3,
    tiffLong = 4,
    tiffRational = 5,
    tiffLong8 = 16,
};

inline std::size_t tiffTypeBytes(std::uint16_t type) {
    switch (type) {
        case tiffByte:
            return 1;
        case tiffShort:
            return 2;
        case tiffLong:
            return 4;
        default:
            return 8;
    }
}

// One entry of an IFD: a tag, a type and the values.
struct TiffEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::vector<std::uint64_t> values;
};

// The entries of a page of `samples` samples of `bits` bits a pixel, grey or RGB with alpha
// after the first three, stored with `compression` (1, none) in strips of equal rows, one at
// each of `strips`, each of `stripBytes` bytes; `sizeType` is the type of the width and length.
inline std::vector<TiffEntry> stripPage(std::uint64_t width, std::uint64_t height,
                                        std::uint64_t bits, std::size_t samples,
                                        const std::vector<std::uint64_t>& strips,
                                        std::uint64_t stripBytes, std::uint16_t sizeType = tiffLong,
                                        std::uint64_t compression = 1) {
    std::vector<TiffEntry> entries = {
        {256, sizeType, {width}},
        {257, sizeType, {height}},
        {258, tiffShort, std::vector<std::uint64_t>(samples, bits)},
        {259, tiffShort, {compression}},
        {262, tiffShort, {samples >= 3 ? 2u : 1u}},
        {273, tiffLong, strips},
        {277, tiffShort, {samples}},
        {278, tiffLong, {(height + strips.size() - 1) / strips.size()}},
        {279, tiffLong, std::vector<std::uint64_t>(strips.size(), stripBytes)},
        {284, tiffShort, {1}},
    };
    if (samples == 2 || samples == 4) {
        // The last sample is alpha, not premultiplied.
        entries.push_back({338, tiffShort, {2}});
    }
    return entries;
}

// A built file and where its IFDs and their next-IFD offsets lie.
struct TiffBytes {
    std::string bytes;
    bool mostSignificantFirst = false;
    bool big = false;
    std::vector<std::size_t> ifds;
    std::vector<std::size_t> nextAt;

    // Writes `value` in `count` bytes at `at`, in the file's byte order.
    void put(std::size_t at, std::uint64_t value, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, value >>= 8) {
            bytes[mostSignificantFirst ? at + count - 1 - i : at + i] =
                static_cast<char>(value & 0xFF);
        }
    }
    // Points the next-IFD offset of page `page` at `offset`.
    TiffBytes& next(std::size_t page, std::uint64_t offset) {
        put(nextAt[page], offset, big ? 8 : 4);
        return *this;
    }
    // Cuts the file to its first `size` bytes.
    TiffBytes& cut(std::size_t size) {
        bytes.resize(size);
        return *this;
    }
};

// Lays out a file: the header, the data added (pixels), then each page's IFD followed by the
// values that do not fit in their entries, each IFD chained to the next and the last to none.
class TiffBuilder {
  public:
    TiffBuilder(bool mostSignificantFirst, bool big) {
        file.mostSignificantFirst = mostSignificantFirst;
        file.big = big;
    }

    // The offset at which `bytes` will lie in the file.
    std::uint64_t data(const std::string& bytes) {
        const std::uint64_t at = headerBytes() + pixels.size();
        pixels += bytes;
        return at;
    }

    TiffBuilder& page(std::vector<TiffEntry> entries) {
        // Entries are stored in the order of their tags.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
        pages.push_back(std::move(entries));
        return *this;
    }

    TiffBytes build() const {
        TiffBytes out = file;
        const std::size_t offsetBytes = file.big ? 8 : 4;
        const std::size_t countBytes = file.big ? 8 : 2;
        const std::size_t entryBytes = file.big ? 20 : 12;
        out.bytes.assign(headerBytes(), '\0');
        out.bytes[0] = out.bytes[1] = file.mostSignificantFirst ? 'M' : 'I';
        out.put(2, file.big ? 43 : 42, 2);
        if (file.big) {
            out.put(4, 8, 2);
        }
        out.bytes += pixels;
        std::size_t previousNext = file.big ? 8 : 4;
        for (const std::vector<TiffEntry>& entries : pages) {
            out.bytes.resize((out.bytes.size() + 1) / 2 * 2, '\0');
            const std::size_t ifd = out.bytes.size();
            out.put(previousNext, ifd, offsetBytes);
            out.ifds.push_back(ifd);
            out.bytes.resize(ifd + countBytes + entries.size() * entryBytes + offsetBytes, '\0');
            out.put(ifd, entries.size(), countBytes);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const TiffEntry& entry = entries[i];
                const std::size_t at = ifd + countBytes + i * entryBytes;
                const std::size_t valueBytes = tiffTypeBytes(entry.type);
                out.put(at, entry.tag, 2);
                out.put(at + 2, entry.type, 2);
                out.put(at + 4, entry.values.size(), offsetBytes);
                std::size_t valuesAt = at + 4 + offsetBytes;
                if (entry.values.size() * valueBytes > offsetBytes) {
                    valuesAt = out.bytes.size();
                    out.put(at + 4 + offsetBytes, valuesAt, offsetBytes);
                    out.bytes.resize(valuesAt + entry.values.size() * valueBytes, '\0');
                }
                for (std::size_t v = 0; v < entry.values.size(); ++v) {
                    out.put(valuesAt + v * valueBytes, entry.values[v], valueBytes);
                }
            }
            previousNext = ifd + countBytes + entries.size() * entryBytes;
            out.nextAt.push_back(previousNext);
        }
        return out;
    }

  private:
    std::size_t headerBytes() const { return file.big ? 16 : 8; }

    TiffBytes file;
    std::string pixels;
    std::vector<std::vector<TiffEntry>> pages;
};

}  // namespace tamrel::test
