/*
 * Loads an image file into an 8-bit, three-channel matrix and stores matrices as PNG. A read takes
 * the whole file into memory, then walks the bytes of known formats for the declared size and for
 * signs of a cut-off file, and only then hands the same bytes to OpenCV. Oversized or truncated
 * input is thus refused before a decoder allocates pixels for it. Failures that are detected are
 * thrown as FileError with the path. Writing encodes in memory first and passes the finished bytes
 * to AtomicFile.
 */
#include "driver/ImageFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "io/AtomicFile.h"
#include "io/FileError.h"

namespace tamrel {

namespace {

// Compressed files are far smaller than their pixels; this only keeps a read of an endless
// file such as /dev/zero from taking all memory.
constexpr std::uint64_t maxFileBytes = std::uint64_t{1} << 30;

using Bytes = std::vector<unsigned char>;

// 64-bit fields let two 32-bit dimensions be multiplied without overflow when checked against the
// pixel limit.
struct Size {
    std::uint64_t width;
    std::uint64_t height;
};

// What the header of a file in one of the common formats tells before decoding.
struct HeaderInfo {
    // Stays empty when no dimensions were found; the pixel limit is then checked only after
    // decoding.
    std::optional<Size> size;
    bool truncated = false;
};

// The caller must have checked that at + count lies within b, and count may be at most 4. Bytes 01
// F4 give 1 * 256 + 244 = 500.
std::uint32_t bigEndian(const Bytes& b, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | b[at + i];
    }
    return value;
}

std::uint32_t littleEndian(const Bytes& b, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | b[at + i];
    }
    return value;
}

bool startsWith(const Bytes& b, const char* magic, std::size_t length) {
    return b.size() >= length && std::memcmp(b.data(), magic, length) == 0;
}

// PNG: the size is in the IHDR chunk; the file is whole when its chunks run up to IEND.
HeaderInfo inspectPng(const Bytes& b) {
    HeaderInfo info;
    // 24 bytes cover the 8-byte signature, the chunk's length and type, and the two 4-byte
    // dimensions.
    if (b.size() >= 24 && std::memcmp(&b[12], "IHDR", 4) == 0) {
        info.size = Size{bigEndian(b, 16, 4), bigEndian(b, 20, 4)};
    }
    std::size_t at = 8;
    while (true) {
        if (at + 8 > b.size()) {
            info.truncated = true;
            return info;
        }
        const std::uint64_t length = bigEndian(b, at, 4);
        const bool end = std::memcmp(&b[at + 4], "IEND", 4) == 0;
        // A chunk is its data plus 12 bytes of length, type and checksum. An IHDR of 13 data bytes
        // at 8 puts the next chunk at 33. The 64-bit length keeps the sum from wrapping at 32
        // bits.
        at += 12 + length;
        if (at > b.size()) {
            info.truncated = true;
            return info;
        }
        if (end) {
            return info;
        }
    }
}

// C4, C8 and CC lie in the frame range but do not start a frame, so their payload must not be read
// as dimensions.
bool isJpegFrameMarker(unsigned char marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// JPEG: the size is in the start-of-frame segment; the file is whole when the walk over its
// segments and entropy-coded data reaches the end-of-image marker.
HeaderInfo inspectJpeg(const Bytes& b) {
    HeaderInfo info;
    std::size_t at = 2;
    while (true) {
        if (at >= b.size() || b[at] != 0xFF) {
            // A byte other than FF where a marker belongs ends the walk without calling the file
            // truncated; the decoder then judges it.
            info.truncated = at >= b.size();
            return info;
        }
        // A marker may be preceded by several FF fill bytes.
        while (at < b.size() && b[at] == 0xFF) {
            ++at;
        }
        if (at >= b.size()) {
            info.truncated = true;
            return info;
        }
        const unsigned char marker = b[at++];
        if (marker == 0xD9) {
            return info;
        }
        // These markers stand alone, with no length field to skip.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            continue;
        }
        if (at + 2 > b.size()) {
            info.truncated = true;
            return info;
        }
        const std::size_t length = bigEndian(b, at, 2);
        // From the length field on, a frame holds length (2 bytes), precision (1), height (2) and
        // width (2), hence the 7 bytes and height before width.
        if (isJpegFrameMarker(marker) && at + 7 <= b.size()) {
            info.size = Size{bigEndian(b, at + 5, 2), bigEndian(b, at + 3, 2)};
        }
        // The length counts its own two bytes, so adding it lands on the next marker.
        at += length;
        if (at > b.size()) {
            info.truncated = true;
            return info;
        }
        if (marker == 0xDA) {
            // Entropy-coded data runs to the next marker other than a stuffed zero or a restart.
            while (true) {
                while (at < b.size() && b[at] != 0xFF) {
                    ++at;
                }
                if (at + 1 >= b.size()) {
                    info.truncated = true;
                    return info;
                }
                const unsigned char next = b[at + 1];
                if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
                    // After FF FF only one byte is skipped, because the second FF may itself begin
                    // a marker. On leaving the loop, `at` is on the FF of a real marker, so files
                    // with several scans continue in the outer loop.
                    at += next == 0xFF ? 1 : 2;
                    continue;
                }
                break;
            }
        }
    }
}

// BMP: width and height follow the file header; a negative height means top-down rows.
HeaderInfo inspectBmp(const Bytes& b) {
    HeaderInfo info;
    if (b.size() < 26) {
        info.truncated = true;
        return info;
    }
    // A 12-byte info header stores 16-bit dimensions; the longer ones store signed 32-bit values.
    if (littleEndian(b, 14, 4) == 12) {
        info.size = Size{littleEndian(b, 18, 2), littleEndian(b, 20, 2)};
    } else {
        const auto width = static_cast<std::int32_t>(littleEndian(b, 18, 4));
        const auto height = static_cast<std::int32_t>(littleEndian(b, 22, 4));
        const auto magnitude = [](std::int32_t v) {
            // Widened before negating, since -2147483648 has no positive counterpart in 32 bits.
            return static_cast<std::uint64_t>(v < 0 ? -static_cast<std::int64_t>(v) : v);
        };
        info.size = Size{magnitude(width), magnitude(height)};
    }
    return info;
}

// PNM (P1 to P6): width and height are the first two numbers after the magic, with comments.
HeaderInfo inspectPnm(const Bytes& b) {
    HeaderInfo info;
    std::size_t at = 2;
    std::uint64_t numbers[2] = {0, 0};
    for (auto& number : numbers) {
        while (at < b.size() && (std::isspace(b[at]) || b[at] == '#')) {
            if (b[at] == '#') {
                while (at < b.size() && b[at] != '\n') {
                    ++at;
                }
            } else {
                ++at;
            }
        }
        if (at >= b.size() || !std::isdigit(b[at])) {
            return info;
        }
        // The bound keeps number * 10 within 64 bits however many digits follow.
        while (at < b.size() && std::isdigit(b[at]) && number < (std::uint64_t{1} << 40)) {
            number = number * 10 + (b[at++] - '0');
        }
    }
    info.size = Size{numbers[0], numbers[1]};
    return info;
}

// Chooses the walk by the leading bytes, not the file's extension. An unrecognised format yields
// no size and no truncation, which leaves the verdict to the decoder.
HeaderInfo inspect(const Bytes& b) {
    if (startsWith(b, "\x89PNG\r\n\x1a\n", 8)) {
        return inspectPng(b);
    }
    if (startsWith(b, "\xFF\xD8", 2)) {
        return inspectJpeg(b);
    }
    if (startsWith(b, "BM", 2)) {
        return inspectBmp(b);
    }
    if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6') {
        return inspectPnm(b);
    }
    return {};
}

Bytes readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw FileError(path, std::string("cannot open image (") + std::strerror(errno) + ")");
    }
    // Closes the descriptor on every way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        throw FileError(path, "is a directory, not an image");
    }
    Bytes bytes;
    // The size only saves reallocations; the loop reads until end of file, so pipes, which report
    // no useful size, work too.
    if (S_ISREG(status.st_mode)) {
        bytes.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), maxFileBytes)));
    }
    unsigned char chunk[1 << 16];
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileError(path, std::string("cannot read image (") + std::strerror(errno) + ")");
        }
        if (got == 0) {
            break;
        }
        // Tested before appending, so the buffer never holds more than the limit.
        if (bytes.size() + static_cast<std::size_t>(got) > maxFileBytes) {
            throw FileError(path, "file is too large to be an image tamrel can read");
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

// Image decoders print their own diagnostics on standard error; tamrel reports one line of its
// own instead, so standard error is pointed at /dev/null while a decoder runs.
class QuietStandardError {
  public:
    // Descriptor 2 belongs to the whole process, so other threads are silenced as well. If it
    // cannot be duplicated, it is left alone, as it could not be restored.
    QuietStandardError() : saved(::dup(STDERR_FILENO)) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved >= 0 && null >= 0) {
            ::dup2(null, STDERR_FILENO);
        }
        if (null >= 0) {
            ::close(null);
        }
    }
    ~QuietStandardError() {
        if (saved >= 0) {
            ::dup2(saved, STDERR_FILENO);
            ::close(saved);
        }
    }
    // A copy would restore and close the same saved descriptor twice.
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

  private:
    int saved;
};

std::string pixelLimitProblem(std::uint64_t width, std::uint64_t height) {
    return "image of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels is larger than the limit of " + std::to_string(maxImagePixels) + " pixels";
}

}  // namespace

cv::Mat readColorImage(const std::string& path) {
    const Bytes bytes = readWholeFile(path);
    if (bytes.empty()) {
        throw FileError(path, "is empty, not an image");
    }
    const HeaderInfo header = inspect(bytes);
    // Comes before decoding because a tiny file can declare enormous dimensions.
    if (header.size && header.size->width * header.size->height > maxImagePixels) {
        throw FileError(path, pixelLimitProblem(header.size->width, header.size->height));
    }
    if (header.truncated) {
        throw FileError(path, "image file is truncated");
    }
    cv::Mat image;
    try {
        // Destroyed at the end of the try block, also when decoding throws, so standard error is
        // back before an error is reported.
        QuietStandardError quiet;
        image = cv::imdecode(bytes, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    } catch (const cv::Exception&) {
        // An exception ends up as an empty matrix, the same as an ordinary decoding failure, and
        // shares its message.
        image.release();
    }
    if (image.empty()) {
        throw FileError(path, "is not an image tamrel can read, or is damaged");
    }
    // Repeats the limit on the real dimensions, for formats whose header was not understood.
    const auto pixels = static_cast<std::uint64_t>(image.cols) * image.rows;
    if (pixels > maxImagePixels) {
        throw FileError(path, pixelLimitProblem(image.cols, image.rows));
    }
    return image;
}

void writePng(const std::string& path, const cv::Mat& image) {
    std::vector<unsigned char> encoded;
    bool ok = false;
    try {
        // Encoding can fail by returning false or by throwing; both leave the output path
        // untouched.
        ok = cv::imencode(".png", image, encoded);
    } catch (const cv::Exception&) {
        ok = false;
    }
    if (!ok) {
        throw FileError(path, "cannot encode the image as PNG");
    }
    AtomicFile::write(path, encoded);
}

}  // namespace tamrel
