// Reading image files: what is refused from the header alone, before any pixel is decoded.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "images/ImageFiles.h"
#include "images/TiffBytes.h"
#include "io/FileError.h"
#include "support/AllocationBudget.h"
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

// TIFF pages that declare a size in `type` and nothing more, the last `width` x `height`
// after `smallPages` pages of 2 x 2.
std::string tiffHeader(bool mostSignificantFirst, bool big, std::uint16_t type, std::uint64_t width,
                       std::uint64_t height, int smallPages = 0) {
    TiffBuilder builder(mostSignificantFirst, big);
    for (int i = 0; i < smallPages; ++i) {
        builder.page({{256, type, {2}}, {257, type, {2}}});
    }
    return builder.page({{256, type, {width}}, {257, type, {height}}}).build().bytes;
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
        {"huge.tif", tiffHeader(false, false, tiffShort, 16385, 16385), "16385 x 16385"},
        {"motorola.tif", tiffHeader(true, false, tiffLong, 300000000, 1), "300000000 x 1"},
        {"big.tif", tiffHeader(false, true, tiffLong8, std::uint64_t{1} << 32, 1),
         "4294967296 x 1"},
        {"big-motorola.tif", tiffHeader(true, true, tiffLong, 16385, 16385), "16385 x 16385"},
        {"third-page.tif", tiffHeader(true, false, tiffShort, 16385, 16385, 2), "16385 x 16385"},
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

// The message of the FileError that reading `path` throws, or "" when it reads.
std::string readError(const std::string& path) {
    try {
        readColorImage(path);
    } catch (const FileError& error) {
        return error.what();
    }
    return "";
}

// Writes `bytes` to the descriptor `fd` and closes it.
void feed(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    ::close(fd);
}

// Guards the refusal of files that cannot hold an image: each is refused by its kind before it
// is read (/dev/zero would be read for a whole GiB, a socket fails to open, a block device
// would be read to its end).
TEST(ImageFiles, WhatCannotHoldAnImageIsRefusedByItsKind) {
    const ScratchDir dir;
    dir.makeDirectory("folder.png");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.file("socket.png");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    // Device 0:0 has no driver, so this node would fail to open if anything opened it.
    const bool blockDevice =
        ::mknod(dir.file("disk.png").c_str(), S_IFBLK | 0600, makedev(0, 0)) == 0;

    struct Case {
        std::string path;
        const char* kind;
    };
    std::vector<Case> cases = {
        {"/dev/zero", "a character device"},
        {dir.file("folder.png"), "a directory"},
        {socketPath, "a socket"},
    };
    if (blockDevice) {
        cases.push_back({dir.file("disk.png"), "a block device"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(readError(c.path), c.path + ": is " + c.kind + ", not an image");
    }
    ::close(listener);
    if (!blockDevice) {
        GTEST_SKIP() << "no block device node can be made here; the other kinds were checked";
    }
}

// Guards what stays readable besides regular files: a FIFO and a pipe named through /dev/fd,
// as a shell's <(...) passes one.
TEST(ImageFiles, FifosAndPipesAreRead) {
    cv::Mat image(5, 7, CV_8UC3);
    cv::randu(image, 0, 256);
    std::vector<unsigned char> encoded;
    ASSERT_TRUE(cv::imencode(".png", image, encoded));
    const std::string png(encoded.begin(), encoded.end());
    const ScratchDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo.png").c_str(), 0600), 0) << std::strerror(errno);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0) << std::strerror(errno);
    const int pipeWriter = ends[1];
    const std::string pipePath = "/dev/fd/" + std::to_string(ends[0]);

    for (const std::string& path : {dir.file("fifo.png"), pipePath}) {
        SCOPED_TRACE(path);
        std::thread writer([&] {
            const int fd =
                path == pipePath ? pipeWriter : ::open(dir.file("fifo.png").c_str(), O_WRONLY);
            feed(fd, png);
        });
        cv::Mat read;
        std::string error;
        try {
            read = readColorImage(path);
        } catch (const FileError& refused) {
            error = refused.what();
        }
        // A FIFO refused unopened leaves the writer waiting for a reader: give it one.
        const int reader = ::open(dir.file("fifo.png").c_str(), O_RDONLY | O_NONBLOCK);
        writer.join();
        ::close(reader);
        ASSERT_EQ(error, "");
        ASSERT_EQ(read.size(), image.size());
        EXPECT_EQ(cv::norm(read, image, cv::NORM_INF), 0.0);
    }
    ::close(ends[0]);
}

// TIFF files of 20000 x 20000 pixels of four 16-bit samples, 3.2 GB when decoded, in a few
// hundred bytes: 20 strips of 1000 rows, each of which a decoder sizes a 160 MB buffer for,
// all held by the same few bytes of deflate data. With `smallPageFirst` the huge page follows
// a 2 x 2 grey page that decodes, which is all that a decoder of the first page sees.
TiffBytes tiffBomb(bool mostSignificantFirst, bool big, bool smallPageFirst) {
    TiffBuilder builder(mostSignificantFirst, big);
    const std::uint64_t deflate = builder.data(std::string("\x78\x9c\x63\x60\x00\x00\x00\x02", 8));
    const std::uint64_t grey = builder.data("\x10\x20\x30\x40");
    if (smallPageFirst) {
        builder.page(stripPage(2, 2, 8, 1, {grey}, 4, tiffShort));
    }
    builder.page(
        stripPage(20000, 20000, 16, 4, std::vector<std::uint64_t>(20, deflate), 8, tiffLong, 8));
    return builder.build();
}

// Guards the check of every TIFF page before decoding: a file that declares a page beyond the
// limit is refused with the limit's message while holding no more than a few MB, whether that
// page is the first or follows one that decodes; and a file whose chain of pages leaves it is
// refused as truncated.
TEST(ImageFiles, TiffPagesAreCheckedBeforeDecodingWithinAMemoryBudget) {
    const ScratchDir dir;
    // The small page alone reads, so that only the check of the second page can refuse a file
    // that holds both.
    // The small first page alone, and with a chain that leaves the file after it: both read.
    TiffBytes pastTheEnd = tiffBomb(false, false, true);
    pastTheEnd.next(0, pastTheEnd.bytes.size() + 64);
    dir.writeBytes("small.tif", tiffBomb(false, false, true).next(0, 0).bytes);
    dir.writeBytes("past-the-end.tif", pastTheEnd.bytes);
    for (const char* name : {"small.tif", "past-the-end.tif"}) {
        SCOPED_TRACE(name);
        const cv::Mat small = readImageFile(dir.file(name), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(small.type(), CV_8UC1);
        ASSERT_EQ(small.size(), cv::Size(2, 2));
        EXPECT_EQ(small.at<unsigned char>(1, 1), 0x40);
    }

    const std::string tooLarge =
        "image of 20000 x 20000 pixels is larger than the limit of 268435456 pixels";
    struct Case {
        const char* name;
        std::string bytes;
        std::string problem;
    };
    const Case cases[] = {
        {"bomb.tif", tiffBomb(false, false, false).bytes, tooLarge},
        {"second-page-bomb.tif", tiffBomb(false, false, true).bytes, tooLarge},
        {"motorola-bomb.tif", tiffBomb(true, false, true).bytes, tooLarge},
        {"big-bomb.tif", tiffBomb(false, true, true).bytes, tooLarge},
        {"big-motorola-bomb.tif", tiffBomb(true, true, false).bytes, tooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.writeBytes(c.name, c.bytes);
        std::string error;
        const AllocationBudget budget(std::size_t{4} << 20);
        try {
            readImageFile(dir.file(c.name), cv::IMREAD_UNCHANGED);
        } catch (const FileError& refused) {
            error = refused.what();
        }
        EXPECT_EQ(error, dir.file(c.name) + ": " + c.problem);
        EXPECT_EQ(budget.refusals(), 0u);
    }
}

// Guards what the header readers report of files that the encoders wrote, and that such files
// still read as written: the size, the bits of a sample (none for BMP, whose header gives bits
// per pixel) and the pages, the largest of which a multi-page TIFF file reports while its first
// is the one read.
TEST(ImageFiles, EncodedFilesDeclareTheirSizeBitsAndPages) {
    struct Page {
        int cols;
        int rows;
        int type;
    };
    struct Case {
        const char* name;
        std::vector<Page> pages;
        const char* header;
        bool lossless;
    };
    const Case cases[] = {
        {"colour.png", {{7, 5, CV_8UC3}}, "7 x 5, 8 bits, 1 pages", true},
        {"grey16.png", {{7, 5, CV_16UC1}}, "7 x 5, 16 bits, 1 pages", true},
        {"colour.jpg", {{7, 5, CV_8UC3}}, "7 x 5, 8 bits, 1 pages", false},
        {"colour.bmp", {{7, 5, CV_8UC3}}, "7 x 5, no bits, 1 pages", true},
        {"grey.pgm", {{7, 5, CV_8UC1}}, "7 x 5, 8 bits, 1 pages", true},
        {"grey16.pgm", {{7, 5, CV_16UC1}}, "7 x 5, 16 bits, 1 pages", true},
        {"colour.ppm", {{7, 5, CV_8UC3}}, "7 x 5, 8 bits, 1 pages", true},
        {"bits.pbm", {{7, 5, CV_8UC1}}, "7 x 5, 1 bits, 1 pages", false},
        {"colour.tif", {{7, 5, CV_8UC3}}, "7 x 5, 8 bits, 1 pages", true},
        {"grey16.tif", {{7, 5, CV_16UC1}}, "7 x 5, 16 bits, 1 pages", true},
        {"rgba16.tif", {{7, 5, CV_16UC4}}, "7 x 5, 16 bits, 1 pages", true},
        {"pages.tif",
         {{3, 2, CV_8UC1}, {40, 30, CV_16UC3}, {9, 9, CV_8UC3}},
         "40 x 30, 16 bits, 3 pages",
         true},
    };
    const ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<cv::Mat> pages;
        for (const Page& page : c.pages) {
            pages.emplace_back(page.rows, page.cols, page.type);
            cv::randu(pages.back(), 0, 256);
        }
        if (pages.size() == 1) {
            dir.writeImage(c.name, pages[0]);
        } else {
            ASSERT_TRUE(cv::imwritemulti(dir.file(c.name), pages));
        }
        const std::string bytes = readFile(dir.file(c.name));
        EXPECT_EQ(describe(readImageHeader(FileBytes(bytes.begin(), bytes.end()))), c.header);

        const cv::Mat read = readImageFile(dir.file(c.name), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(read.size(), pages[0].size());
        if (c.lossless) {
            ASSERT_EQ(read.type(), pages[0].type());
            EXPECT_EQ(cv::norm(read, pages[0], cv::NORM_INF), 0.0);
        }
    }
}

}  // namespace
}  // namespace tamrel::test
