// Reading image files: what is refused from the header alone, before any pixel is decoded.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io/FileError.h"
#include "io/ImageFiles.h"
#include "support/ScratchDir.h"

namespace tamrel::test {
namespace {

std::string bigEndian(std::uint32_t value, int count) {
    std::string bytes(static_cast<std::size_t>(count), '\0');
    for (int i = count - 1; i >= 0; --i, value >>= 8) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
    }
    return bytes;
}

std::string littleEndian(std::uint32_t value, int count) {
    std::string bytes(static_cast<std::size_t>(count), '\0');
    for (int i = 0; i < count; ++i, value >>= 8) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
    }
    return bytes;
}

// Headers alone, with no pixel data: a decoder that got to them would fail on the missing
// pixels and the run would report a damaged file, so only the check of the header's size can
// give the message these tests want.
std::string pngHeader(std::uint32_t width, std::uint32_t height) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + bigEndian(13, 4) + "IHDR" + bigEndian(width, 4) +
           bigEndian(height, 4) + std::string("\x08\x02\x00\x00\x00", 5) + bigEndian(0, 4) +
           bigEndian(0, 4) + "IEND" + bigEndian(0xAE426082, 4);
}

std::string jpegHeader(std::uint16_t width, std::uint16_t height) {
    // Start of image, a baseline frame of one 8-bit component, end of image.
    return std::string("\xFF\xD8\xFF\xC0", 4) + bigEndian(11, 2) + "\x08" + bigEndian(height, 2) +
           bigEndian(width, 2) + std::string("\x01\x01\x11\x00", 4) + "\xFF\xD9";
}

// The 14-byte file header and then an information header of `infoSize` bytes.
std::string bmpFileHeader(std::uint32_t infoSize) {
    return "BM" + littleEndian(14 + infoSize, 4) + littleEndian(0, 4) +
           littleEndian(14 + infoSize, 4);
}

// A Windows BITMAPINFOHEADER, 40 bytes: signed 32-bit sizes.
std::string windowsBmpHeader(std::int32_t width, std::int32_t height) {
    return bmpFileHeader(40) + littleEndian(40, 4) +
           littleEndian(static_cast<std::uint32_t>(width), 4) +
           littleEndian(static_cast<std::uint32_t>(height), 4) + littleEndian(1, 2) +
           littleEndian(24, 2) + std::string(24, '\0');
}

// An OS/2 BITMAPCOREHEADER, 12 bytes: unsigned 16-bit sizes.
std::string os2BmpHeader(std::uint16_t width, std::uint16_t height) {
    return bmpFileHeader(12) + littleEndian(12, 4) + littleEndian(width, 2) +
           littleEndian(height, 2) + littleEndian(1, 2) + littleEndian(24, 2);
}

// Guards the size checks of each format's header reader: a header that declares more than
// maxImagePixels is refused, with the size it declares, before the decoder sees the file.
TEST(ImageFiles, HeaderDeclaringMoreThanTheLimitIsRefusedBeforeDecoding) {
    // 16385 x 16385 is the smallest square beyond the limit of 2^28 pixels.
    ASSERT_GT(std::uint64_t{16385} * 16385, maxImagePixels);
    ASSERT_LE(std::uint64_t{16384} * 16384, maxImagePixels);
    struct Case {
        const char* name;
        std::string bytes;
        const char* size;
    };
    const Case cases[] = {
        {"huge.png", pngHeader(16385, 16385), "16385 x 16385"},
        {"huge.jpg", jpegHeader(16385, 16385), "16385 x 16385"},
        {"huge.bmp", windowsBmpHeader(16385, 16385), "16385 x 16385"},
        {"top-down.bmp", windowsBmpHeader(16385, -16385), "16385 x 16385"},
        {"os2.bmp", os2BmpHeader(16385, 16385), "16385 x 16385"},
        {"huge.ppm", "P6\n# a comment\n16385 16385\n255\n", "16385 x 16385"},
        {"wide.pgm", "P5 300000000 1 255\n", "300000000 x 1"},
        // 2^32 x 2^32 is 2^64, which a 64-bit product wraps to 0.
        {"overflow.ppm", "P6 4294967296 4294967296 255\n", "4294967296 x 4294967296"},
        // Every digit of the width counts, none is left to be read as the height.
        {"long.pgm", "P5 1099511627776000 1 255\n", "1099511627776000 x 1"},
        {"endless.pgm", "P5 1 99999999999999999999999 255\n", "1 x 18446744073709551615"},
    };
    const ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.writeBytes(c.name, c.bytes);
        try {
            readColorImage(dir.file(c.name));
            ADD_FAILURE() << "read without an error";
        } catch (const FileError& error) {
            EXPECT_EQ(std::string(error.what()),
                      dir.file(c.name) + ": image of " + c.size +
                          " pixels is larger than the limit of 268435456 pixels");
        }
    }
}

}  // namespace
}  // namespace tamrel::test
