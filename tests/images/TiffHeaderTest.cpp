// Reading a TIFF file's header: the size, bits and pages its IFDs declare, and where its
// structure leaves the file.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "images/TiffBytes.h"
#include "images/TiffHeader.h"

namespace tamrel::test {
namespace {

using Entries = std::vector<TiffEntry>;

// A page that declares its size in `type` and, when given, the bits of each sample.
Entries sized(std::uint64_t width, std::uint64_t height, std::uint16_t type,
              std::vector<std::uint64_t> bits = {}) {
    Entries entries = {{256, type, {width}}, {257, type, {height}}};
    if (!bits.empty()) {
        entries.push_back({258, tiffShort, bits});
    }
    return entries;
}

TiffBytes tiff(bool mostSignificantFirst, bool big, const std::vector<Entries>& pages) {
    TiffBuilder builder(mostSignificantFirst, big);
    for (const Entries& page : pages) {
        builder.page(page);
    }
    return builder.build();
}

constexpr bool intel = false;    // least significant byte first, "II"
constexpr bool motorola = true;  // most significant byte first, "MM"
constexpr bool classic = false;
constexpr bool bigTiff = true;
constexpr std::uint64_t two32 = std::uint64_t{1} << 32;

struct Case {
    const char* name;
    std::string bytes;
    const char* header;
};

void expectHeaders(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileBytes file(c.bytes.begin(), c.bytes.end());
        ASSERT_TRUE(isTiffFile(file));
        EXPECT_EQ(describe(readTiffHeader(file)), c.header);
    }
}

// Guards the reading of sizes and bits in both byte orders and both layouts: a SHORT held in a
// 4- or 8-byte value field lies in its first bytes, values that do not fit lie at the offset
// the field holds, and BigTIFF numbers take 64 bits.
TEST(TiffHeader, SizesAndBitsAreReadInEveryByteOrderAndLayout) {
    expectHeaders({
        {"II, SHORT sizes", tiff(intel, classic, {sized(640, 480, tiffShort, {8})}).bytes,
         "640 x 480, 8 bits, 1 pages"},
        {"MM, SHORT sizes", tiff(motorola, classic, {sized(300, 200, tiffShort, {8})}).bytes,
         "300 x 200, 8 bits, 1 pages"},
        {"MM, LONG sizes, three samples past the entry",
         tiff(motorola, classic, {sized(70000, 3, tiffLong, {16, 16, 16})}).bytes,
         "70000 x 3, 16 bits, 1 pages"},
        {"II BigTIFF, LONG8 sizes, four samples in the entry",
         tiff(intel, bigTiff, {sized(5 * two32, 2, tiffLong8, {16, 16, 16, 16})}).bytes,
         "21474836480 x 2, 16 bits, 1 pages"},
        {"MM BigTIFF, SHORT sizes, five samples past the entry",
         tiff(motorola, bigTiff, {sized(20000, 20000, tiffShort, {16, 16, 16, 16, 16})}).bytes,
         "20000 x 20000, 16 bits, 1 pages"},
        {"MM BigTIFF, LONG sizes",
         tiff(motorola, bigTiff, {sized(4000, 3000, tiffLong, {1})}).bytes,
         "4000 x 3000, 1 bits, 1 pages"},
        {"no BitsPerSample is one bit", tiff(intel, classic, {sized(16, 16, tiffShort)}).bytes,
         "16 x 16, 1 bits, 1 pages"},
        {"BYTE sizes", tiff(motorola, classic, {sized(200, 100, tiffByte, {8})}).bytes,
         "200 x 100, 8 bits, 1 pages"},
        {"a width given twice counts with the larger",
         tiff(intel, classic,
              {{{256, tiffShort, {1}}, {256, tiffShort, {20000}}, {257, tiffShort, {20000}}}})
             .bytes,
         "20000 x 20000, 1 bits, 1 pages"},
        {"no ImageLength, no size",
         tiff(intel, classic, {{{256, tiffShort, {100}}, {258, tiffShort, {8}}}}).bytes,
         "no size, 8 bits, 1 pages"},
        {"a RATIONAL width is no width",
         tiff(intel, classic,
              {{{256, tiffRational, {20000}}, {257, tiffShort, {20000}}, {258, tiffShort, {8}}}})
             .bytes,
         "no size, 8 bits, 1 pages"},
        {"no IFD", tiff(intel, classic, {}).bytes, "no size, no bits, 0 pages"},
    });
}

// Guards the choice of page: the header carries the page of most pixels wherever it is, counted
// without the 64-bit product, which for 2^32 x 2^32 wraps to 0 and would lose to 10 x 10.
TEST(TiffHeader, TheLargestPageIsReportedWithItsBits) {
    expectHeaders({
        {"huge second page",
         tiff(intel, classic,
              {sized(2, 2, tiffShort, {8}), sized(20000, 20000, tiffLong, {16, 16, 16, 16})})
             .bytes,
         "20000 x 20000, 16 bits, 2 pages"},
        {"largest first",
         tiff(motorola, classic,
              {sized(3000, 2000, tiffShort, {16}), sized(10, 10, tiffShort, {8}),
               sized(4, 4, tiffShort, {1})})
             .bytes,
         "3000 x 2000, 16 bits, 3 pages"},
        {"beyond 64 bits of pixels",
         tiff(intel, bigTiff, {sized(two32, two32, tiffLong8, {16}), sized(10, 10, tiffLong8, {8})})
             .bytes,
         "4294967296 x 4294967296, 16 bits, 2 pages"},
        {"no page sized, the first page's bits",
         tiff(intel, classic, {{{256, tiffShort, {9}}, {258, tiffShort, {16}}}, {}}).bytes,
         "no size, 16 bits, 2 pages"},
    });
}

TiffBytes twoPages(bool mostSignificantFirst, bool big) {
    return tiff(mostSignificantFirst, big,
                {sized(30, 20, tiffShort, {8}), sized(60, 40, tiffShort, {8, 8, 8})});
}

// Guards the walk over the IFD chain: what lies past the file's end marks it truncated, what
// is before it still counts, and a chain that comes back to an IFD ends there, each page
// counted once.
TEST(TiffHeader, TheIfdChainEndsAtTheFilesEndOrAtALoop) {
    const TiffBytes little = twoPages(intel, classic);
    const TiffBytes big = twoPages(motorola, bigTiff);
    // Three SHORTs of bits take 6 bytes, more than the value field: the second page's values
    // lie right after its next-IFD offset.
    const std::size_t secondBitsAt = little.nextAt[1] + 4;
    const TiffBytes three = tiff(intel, classic,
                                 {sized(5, 5, tiffShort, {8}), sized(9000, 9000, tiffShort, {8}),
                                  sized(7, 7, tiffShort, {8})});
    expectHeaders({
        {"header cut short", TiffBytes(little).cut(6).bytes,
         "no size, no bits, 0 pages, truncated"},
        {"BigTIFF header cut short", TiffBytes(big).cut(12).bytes,
         "no size, no bits, 0 pages, truncated"},
        {"first IFD past the end", TiffBytes(little).cut(little.ifds[0]).bytes,
         "no size, no bits, 0 pages, truncated"},
        {"entries cut", TiffBytes(little).cut(little.ifds[0] + 2 + 12 + 5).bytes,
         "no size, no bits, 0 pages, truncated"},
        {"no next-IFD offset", TiffBytes(little).cut(little.nextAt[0] + 3).bytes,
         "no size, no bits, 0 pages, truncated"},
        {"BigTIFF entries cut", TiffBytes(big).cut(big.ifds[1] + 8 + 20).bytes,
         "30 x 20, 8 bits, 1 pages, truncated"},
        // A chain that leaves the file after a whole page ends there: that page is read.
        {"next IFD past the end", TiffBytes(little).next(0, little.bytes.size()).bytes,
         "30 x 20, 8 bits, 1 pages"},
        {"BigTIFF next IFD far past the end", TiffBytes(big).next(0, ~std::uint64_t{0}).bytes,
         "30 x 20, 8 bits, 1 pages"},
        {"bits past the end", TiffBytes(little).cut(secondBitsAt + 4).bytes,
         "60 x 40, no bits, 2 pages, truncated"},
        {"loop to the first IFD", TiffBytes(little).next(1, little.ifds[0]).bytes,
         "60 x 40, 8 bits, 2 pages"},
        {"BigTIFF IFD that is its own next", TiffBytes(big).next(0, big.ifds[0]).bytes,
         "30 x 20, 8 bits, 1 pages"},
        {"loop into the middle", TiffBytes(three).next(2, three.ifds[1]).bytes,
         "9000 x 9000, 8 bits, 3 pages"},
    });
}

// Guards the refusal of a BigTIFF layout that no decoder reads: offsets of other than 8 bytes
// are not guessed at, so nothing is read of the directories.
TEST(TiffHeader, BigTiffOfOtherOffsetsDeclaresNothing) {
    TiffBytes file = twoPages(intel, bigTiff);
    file.put(4, 4, 2);
    expectHeaders({{"4-byte offsets", file.bytes, "no size, no bits, 0 pages"}});
}

// Guards the recognition of the four TIFF headers, and only them.
TEST(TiffHeader, OnlyTheFourTiffHeadersAreTiff) {
    struct Start {
        std::string bytes;
        bool tiff;
    };
    const Start starts[] = {
        {std::string("II*\0", 4), true},  {std::string("MM\0*", 4), true},
        {std::string("II+\0", 4), true},  {std::string("MM\0+", 4), true},
        {std::string("II\0*", 4), false}, {std::string("MM*\0", 4), false},
        {std::string("IM*\0", 4), false}, {std::string("II*", 3), false},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(testing::PrintToString(start.bytes));
        EXPECT_EQ(isTiffFile(FileBytes(start.bytes.begin(), start.bytes.end())), start.tiff);
    }
}

}  // namespace
}  // namespace tamrel::test
