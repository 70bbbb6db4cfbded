#include "images/LabelImage.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "images/ImageFiles.h"
#include "images/ImagePages.h"
#include "io/FileError.h"

namespace tamrel {

namespace {

using Bytes = std::vector<unsigned char>;

bool isJpeg(const Bytes& bytes) {
    return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

// Colour type 3 in the PNG header: the pixels are indices into a palette.
bool isPalettePng(const Bytes& bytes) {
    static const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return bytes.size() >= 26 && std::memcmp(bytes.data(), signature, 8) == 0 &&
           std::memcmp(&bytes[12], "IHDR", 4) == 0 && bytes[25] == 3;
}

struct MemorySource {
    const Bytes* bytes;
    std::size_t at;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t count) {
    auto* source = static_cast<MemorySource*>(png_get_io_ptr(png));
    if (source->at + count > source->bytes->size()) {
        png_error(png, "truncated");
    }
    std::memcpy(out, source->bytes->data() + source->at, count);
    source->at += count;
}

void quietWarning(png_structp, png_const_charp) {}

// Reads an indexed PNG with its palette indices one byte each, as decoders that expand the
// palette to colours cannot. With `rows` null it reads only the size; otherwise rows[y] must
// point at room for a row of that width. Between setjmp and the return there are only plain
// values, which a jump from libpng's error handler leaves intact. False on any fault.
bool readPaletteIndices(const Bytes& bytes, png_uint_32* width, png_uint_32* height,
                        png_bytep* rows) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quietWarning);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    MemorySource source{&bytes, 0};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &source, readFromMemory);
    png_read_info(png, info);
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_PALETTE) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    *width = png_get_image_width(png, info);
    *height = png_get_image_height(png, info);
    if (rows != nullptr) {
        // Indices of 1, 2 or 4 bits become one byte each.
        png_set_packing(png);
        png_read_update_info(png, info);
        png_read_image(png, rows);
        png_read_end(png, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

cv::Mat decodePaletteIndices(const Bytes& bytes) {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    if (!readPaletteIndices(bytes, &width, &height, nullptr)) {
        return {};
    }
    cv::Mat indices(static_cast<int>(height), static_cast<int>(width), CV_8UC1);
    std::vector<png_bytep> rows(height);
    for (png_uint_32 y = 0; y < height; ++y) {
        rows[y] = indices.ptr<png_byte>(static_cast<int>(y));
    }
    if (!readPaletteIndices(bytes, &width, &height, rows.data())) {
        return {};
    }
    return indices;
}

void refuseLossy(const std::string& path, const Bytes& bytes, bool allowLossy) {
    if (isJpeg(bytes) && !allowLossy) {
        throw FileError(path,
                        "is a JPEG file, whose compression changes labels at their edges; save "
                        "the labels as PNG or TIFF, or pass --allow-lossy-labels");
    }
}

// Refuses an image of three or four channels whose blue, green and red differ somewhere: its
// pixels are colours, which its first channel alone would misread as numbers.
void refuseColours(const std::string& path, const cv::Mat& decoded) {
    const int channels = decoded.channels();
    for (int y = 0; y < decoded.rows; ++y) {
        for (int x = 0; x < decoded.cols; ++x) {
            const auto differs = [&](auto* row) {
                const auto* pixel = row + static_cast<std::ptrdiff_t>(x) * channels;
                return pixel[0] != pixel[1] || pixel[0] != pixel[2];
            };
            const bool colour = decoded.depth() == CV_8U ? differs(decoded.ptr<std::uint8_t>(y))
                                                         : differs(decoded.ptr<std::uint16_t>(y));
            if (colour) {
                throw FileError(path,
                                "holds colours rather than label numbers (its channels "
                                "differ, as at pixel " +
                                    std::to_string(x) + ", " + std::to_string(y) +
                                    "); train on labels painted in colours with "
                                    "--label-colours auto, or a table of their colours");
            }
        }
    }
}

// The labels that the decoder's `decoded` of the file `bytes` at `path` holds, as
// readLabelImage says.
cv::Mat labelsOf(const std::string& path, cv::Mat decoded, const Bytes& bytes, bool allowLossy) {
    refuseLossy(path, bytes, allowLossy);
    if (isPalettePng(bytes)) {
        decoded = decodePaletteIndices(bytes);
        if (decoded.empty()) {
            throw FileError(path, "is an indexed PNG whose indices cannot be read");
        }
    }
    if (decoded.depth() != CV_8U && decoded.depth() != CV_16U) {
        throw FileError(path, "holds samples that are not 8- or 16-bit whole numbers");
    }
    cv::Mat first;
    if (decoded.channels() == 1) {
        first = decoded;
    } else {
        if (decoded.channels() >= 3) {
            refuseColours(path, decoded);
        }
        cv::extractChannel(decoded, first, 0);
    }
    cv::Mat labels;
    first.convertTo(labels, CV_16U);
    return labels;
}

// The colours that the decoder's `decoded` of the file `bytes` at `path` holds, as
// readColourLabelImage says.
cv::Mat coloursOf(const std::string& path, const cv::Mat& decoded, const Bytes& bytes,
                  bool allowLossy) {
    refuseLossy(path, bytes, allowLossy);
    if (decoded.depth() != CV_8U) {
        throw FileError(path,
                        "holds samples that are not 8-bit; save labels painted in colours with "
                        "8-bit samples");
    }
    const int channels = decoded.channels();
    cv::Mat colours(decoded.rows, decoded.cols, CV_32SC1);
    for (int y = 0; y < decoded.rows; ++y) {
        const std::uint8_t* in = decoded.ptr<std::uint8_t>(y);
        std::int32_t* out = colours.ptr<std::int32_t>(y);
        for (int x = 0; x < decoded.cols; ++x, in += channels) {
            const bool grey = channels <= 2;
            const bool transparent =
                (channels == 2 && in[1] < 128) || (channels == 4 && in[3] < 128);
            const std::uint32_t blue = in[0];
            const std::uint32_t green = grey ? in[0] : in[1];
            const std::uint32_t red = grey ? in[0] : in[2];
            out[x] = transparent ? transparentPixel
                                 : static_cast<std::int32_t>(red << 16 | green << 8 | blue);
        }
    }
    return colours;
}

// Every page of the file at `path`, each made into what `make` makes of it, its faults naming
// the page.
template <typename Make>
std::vector<cv::Mat> pagesOf(const std::string& path, Make make) {
    Bytes bytes;
    std::vector<cv::Mat> pages = readImagePages(path, cv::IMREAD_UNCHANGED, &bytes);
    for (std::size_t page = 0; page < pages.size(); ++page) {
        pages[page] = forPage(page, pages.size(), [&] { return make(pages[page], bytes); });
    }
    return pages;
}

}  // namespace

cv::Mat readLabelImage(const std::string& path, bool allowLossy) {
    Bytes bytes;
    cv::Mat decoded = readImageFile(path, cv::IMREAD_UNCHANGED, &bytes);
    return labelsOf(path, std::move(decoded), bytes, allowLossy);
}

cv::Mat readColourLabelImage(const std::string& path, bool allowLossy) {
    Bytes bytes;
    const cv::Mat decoded = readImageFile(path, cv::IMREAD_UNCHANGED, &bytes);
    return coloursOf(path, decoded, bytes, allowLossy);
}

std::vector<cv::Mat> readLabelPages(const std::string& path, bool allowLossy) {
    return pagesOf(path, [&](const cv::Mat& decoded, const Bytes& bytes) {
        return labelsOf(path, decoded, bytes, allowLossy);
    });
}

std::vector<cv::Mat> readColourLabelPages(const std::string& path, bool allowLossy) {
    return pagesOf(path, [&](const cv::Mat& decoded, const Bytes& bytes) {
        return coloursOf(path, decoded, bytes, allowLossy);
    });
}

}  // namespace tamrel
