#include "images/ImageFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "images/BmpHeader.h"
#include "images/ForFile.h"
#include "images/ImageHeader.h"
#include "images/JpegHeader.h"
#include "images/PngHeader.h"
#include "images/PnmHeader.h"
#include "images/TiffHeader.h"
#include "io/AtomicFile.h"
#include "io/FileError.h"

namespace tamrel {

namespace {

// Compressed files are far smaller than their pixels; this only keeps a read of a file that
// never ends, such as a pipe fed without end, from taking all memory.
constexpr std::uint64_t maxFileBytes = std::uint64_t{1} << 30;

// Refuses a file of a kind that cannot hold an image. Regular files qualify, and so do FIFOs
// and pipes, which is what a shell's <(...) passes.
void refuseWhatIsNoImageFile(const std::string& path, const struct stat& status) {
    const char* kind = S_ISDIR(status.st_mode)    ? "a directory"
                       : S_ISCHR(status.st_mode)  ? "a character device"
                       : S_ISBLK(status.st_mode)  ? "a block device"
                       : S_ISSOCK(status.st_mode) ? "a socket"
                                                  : nullptr;
    if (kind != nullptr) {
        throw FileError(path, std::string("is ") + kind + ", not an image");
    }
}

FileBytes readWholeFile(const std::string& path) {
    // Checked before opening, since opening a device can itself do something (a terminal, a
    // tape) and reading one can go on for ever (/dev/zero); and again on what was opened, in
    // case the name was replaced in between.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        refuseWhatIsNoImageFile(path, status);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw FileError(path, std::string("cannot open image (") + std::strerror(errno) + ")");
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &status) != 0) {
        throw FileError(path, std::string("cannot read image (") + std::strerror(errno) + ")");
    }
    refuseWhatIsNoImageFile(path, status);
    FileBytes bytes;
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
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

  private:
    int saved;
};

// Whether width x height is beyond maxImagePixels; without the product, which can overflow for
// the sizes a header declares.
bool beyondPixelLimit(std::uint64_t width, std::uint64_t height) {
    return width != 0 && height > maxImagePixels / width;
}

std::string pixelLimitProblem(std::uint64_t width, std::uint64_t height) {
    return "image of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels is larger than the limit of " + std::to_string(maxImagePixels) + " pixels";
}

// The decoded image, or an empty one when the decoder refuses the bytes. An allocation that
// fails is thrown on, to be reported as such rather than as a damaged file.
cv::Mat decode(const FileBytes& bytes, int flags) {
    try {
        QuietStandardError quiet;
        return cv::imdecode(bytes, flags);
    } catch (const cv::Exception& error) {
        if (error.code == cv::Error::StsNoMem) {
            throw;
        }
    }
    return cv::Mat();
}

}  // namespace

ImageHeader readImageHeader(const FileBytes& file) {
    if (isPngFile(file)) {
        return readPngHeader(file);
    }
    if (isJpegFile(file)) {
        return readJpegHeader(file);
    }
    if (isBmpFile(file)) {
        return readBmpHeader(file);
    }
    if (isPnmFile(file)) {
        return readPnmHeader(file);
    }
    if (isTiffFile(file)) {
        return readTiffHeader(file);
    }
    return {};
}

cv::Mat readColorImage(const std::string& path) {
    return readImageFile(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
}

cv::Mat readImageFile(const std::string& path, int flags, std::vector<unsigned char>* content) {
    // Running out of memory anywhere here, reading the file or decoding it, is reported as such
    // and names the file.
    return forFile(path, [&path, flags, content] {
        FileBytes bytes = readWholeFile(path);
        if (bytes.empty()) {
            throw FileError(path, "is empty, not an image");
        }
        const ImageHeader header = readImageHeader(bytes);
        if (header.size && beyondPixelLimit(header.size->width, header.size->height)) {
            throw FileError(path, pixelLimitProblem(header.size->width, header.size->height));
        }
        if (header.truncated) {
            throw FileError(path, "image file is truncated");
        }
        cv::Mat image = decode(bytes, flags);
        if (image.empty()) {
            throw FileError(path, "is not an image tamrel can read, or is damaged");
        }
        if (beyondPixelLimit(static_cast<std::uint64_t>(image.cols),
                             static_cast<std::uint64_t>(image.rows))) {
            throw FileError(path, pixelLimitProblem(image.cols, image.rows));
        }
        if (content != nullptr) {
            *content = std::move(bytes);
        }
        return image;
    });
}

void writePng(const std::string& path, const cv::Mat& image) {
    forFile(path, [&path, &image] {
        std::vector<unsigned char> encoded;
        bool ok = false;
        try {
            ok = cv::imencode(".png", image, encoded);
        } catch (const cv::Exception& error) {
            if (error.code == cv::Error::StsNoMem) {
                throw;
            }
        }
        if (!ok) {
            throw FileError(path, "cannot encode the image as PNG");
        }
        AtomicFile::write(path, encoded);
    });
}

}  // namespace tamrel
