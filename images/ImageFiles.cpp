#include "images/ImageFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "images/BmpHeader.h"
#include "images/Decoding.h"
#include "images/ForFile.h"
#include "images/ImageHeader.h"
#include "images/ImagePages.h"
#include "images/JpegHeader.h"
#include "images/OpenCvCodecs.h"
#include "images/PngHeader.h"
#include "images/PnmHeader.h"
#include "images/TiffCodec.h"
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

// Whether width x height is beyond maxImagePixels; without the product, which can overflow for
// the sizes a header declares.
bool beyondPixelLimit(std::uint64_t width, std::uint64_t height) {
    return width != 0 && height > maxImagePixels / width;
}

std::string pixelLimitProblem(std::uint64_t width, std::uint64_t height) {
    return "image of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels is larger than the limit of " + std::to_string(maxImagePixels) + " pixels";
}

// The bytes of a file to decode, read whole and checked from its header before any pixel is
// decoded: its size against maxImagePixels (the largest page's, for a TIFF file) and its end.
FileBytes readCheckedFile(const std::string& path, ImageHeader& header) {
    FileBytes bytes = readWholeFile(path);
    if (bytes.empty()) {
        throw FileError(path, "is empty, not an image");
    }
    header = readImageHeader(bytes);
    if (header.size && beyondPixelLimit(header.size->width, header.size->height)) {
        throw FileError(path, pixelLimitProblem(header.size->width, header.size->height));
    }
    if (header.truncated) {
        throw FileError(path, "image file is truncated");
    }
    return bytes;
}

// The image that tamrel's decoders or, for what they leave, OpenCV's make of `bytes`, checked
// as readImageFile says. `tiffPage` decodes that page of a TIFF file instead of the first.
cv::Mat decodeChecked(const std::string& path, const FileBytes& bytes, int flags,
                      TiffPages* tiffPages = nullptr, std::uint32_t tiffPage = 0) {
    cv::Mat image;
    const std::optional<ReadMode> mode = readModeOf(flags);
    Decoded decoded;
    if (mode) {
        decoded = tiffPages != nullptr ? tiffPages->decode(tiffPage, *mode)
                                       : decodeNatively(bytes, *mode);
    }
    if (decoded) {
        image = std::move(*decoded);
    } else {
        try {
            image = tiffPages != nullptr && tiffPage > 0
                        ? decodeWithOpenCv(tiffPages->withPageFirst(tiffPage), flags)
                        : decodeWithOpenCv(bytes, flags);
        } catch (const OpenCvCodecsMissing& missing) {
            throw FileError(path, std::string("is not a PNG, JPEG, TIFF, BMP or PNM file that "
                                              "tamrel decodes itself, and ") +
                                      missing.what());
        }
    }
    if (image.empty()) {
        throw FileError(path, "is not an image tamrel can read, or is damaged");
    }
    if (beyondPixelLimit(static_cast<std::uint64_t>(image.cols),
                         static_cast<std::uint64_t>(image.rows))) {
        throw FileError(path, pixelLimitProblem(image.cols, image.rows));
    }
    return image;
}

// Writes what `encode` gives as the file at `path`; a failure to encode, running out of memory
// aside, is reported as such.
template <typename Encode>
void writeEncoded(const std::string& path, Encode encode) {
    forFile(path, [&] {
        std::vector<unsigned char> encoded;
        try {
            encoded = encode();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            throw FileError(path, "cannot encode the image as PNG");
        }
        AtomicFile::write(path, encoded);
    });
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
        ImageHeader header;
        FileBytes bytes = readCheckedFile(path, header);
        cv::Mat image = decodeChecked(path, bytes, flags);
        if (content != nullptr) {
            *content = std::move(bytes);
        }
        return image;
    });
}

std::vector<cv::Mat> readImagePages(const std::string& path, int flags,
                                    std::vector<unsigned char>* content) {
    return forFile(path, [&path, flags, content] {
        ImageHeader header;
        FileBytes bytes = readCheckedFile(path, header);
        std::vector<cv::Mat> pages;
        // What libtiff cannot open, OpenCV's decoder may still read as one page; a file of
        // another format is one page.
        std::optional<TiffPages> tiff;
        if (isTiffFile(bytes)) {
            tiff.emplace(bytes);
        }
        if (!tiff || tiff->pageCount() == 0) {
            pages.push_back(decodeChecked(path, bytes, flags));
        } else {
            const std::uint32_t count = tiff->pageCount();
            for (std::uint32_t page = 0; page < count; ++page) {
                pages.push_back(forPage(
                    page, count, [&] { return decodeChecked(path, bytes, flags, &*tiff, page); }));
            }
        }
        tiff.reset();
        if (content != nullptr) {
            *content = std::move(bytes);
        }
        return pages;
    });
}

void writePng(const std::string& path, const cv::Mat& image) {
    writePng(path, image, openCvPngSettings());
}

void writePng(const std::string& path, const cv::Mat& image, const PngSettings& settings) {
    writeEncoded(path, [&] { return encodePng(image, settings); });
}

void writeIndexedPng(const std::string& path, const cv::Mat& indices,
                     const std::vector<cv::Vec3b>& palette, const PngSettings& settings) {
    writeEncoded(path, [&] { return encodeIndexedPng(indices, palette, settings); });
}

}  // namespace tamrel
