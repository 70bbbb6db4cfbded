/*
 * Decodes one page at a time of a TIFF file held in memory, with libtiff calling back into small
 * functions that serve it the bytes. The constructor opens the file and counts its pages. The
 * decoder then makes a page current, reads its tags, and refuses it with an empty image or leaves
 * it to another decoder with nullopt before it allocates pixels. Strips are handled as tiles as
 * wide as the image, so one loop copies both: 8-bit output comes through libtiff's RGBA interface,
 * 16-bit output from the stored samples. Another method copies the file with its header pointing
 * at a chosen page. Both methods move libtiff's current directory, so calls on one object must not
 * overlap.
 */
#include "images/TiffCodec.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tamrel {

namespace {

// The file in memory as libtiff reads it: through these calls, and mapped.
struct Source {
    const FileBytes* bytes;
    toff_t at;
};

// Past the end the count is 0, which also keeps the unsigned `length - at` from wrapping. In a
// file of 100 bytes, a read of 16 at 90 gives 10.
tsize_t readSource(thandle_t handle, tdata_t data, tsize_t size) {
    auto* source = static_cast<Source*>(handle);
    const toff_t length = source->bytes->size();
    const toff_t count =
        source->at >= length ? 0 : std::min<toff_t>(static_cast<toff_t>(size), length - source->at);
    if (count > 0) {
        std::memcpy(data, source->bytes->data() + source->at, static_cast<std::size_t>(count));
    }
    source->at += count;
    return static_cast<tsize_t>(count);
}

tsize_t writeNothing(thandle_t, tdata_t, tsize_t) {
    return 0;
}

// An offset meant as negative arrives as a large unsigned number, and the wrapping sum still lands
// right. A position past the end is accepted, since readSource gives no bytes there.
toff_t seekSource(thandle_t handle, toff_t offset, int whence) {
    auto* source = static_cast<Source*>(handle);
    if (whence == SEEK_CUR) {
        offset += source->at;
    } else if (whence == SEEK_END) {
        offset += source->bytes->size();
    }
    source->at = offset;
    return offset;
}

int closeSource(thandle_t) {
    return 0;
}

toff_t sizeOfSource(thandle_t handle) {
    return static_cast<Source*>(handle)->bytes->size();
}

// Returning 1 tells libtiff that the file is mapped, so it can read straight from the caller's
// bytes. They stay the caller's, which is why unmapping and closing do nothing.
int mapSource(thandle_t handle, tdata_t* base, toff_t* size) {
    auto* source = static_cast<Source*>(handle);
    // libtiff only reads what it maps for reading.
    *base = const_cast<unsigned char*>(source->bytes->data());
    *size = source->bytes->size();
    return 1;
}

void unmapSource(thandle_t, tdata_t, toff_t) {}

// libtiff's errors and warnings are taken here and dropped: tamrel reports one line of its own.
int dropMessage(TIFF*, void*, const char*, const char*, va_list) {
    // A value other than 0 marks the message as handled, so libtiff does not pass it on to its
    // global handlers.
    return 1;
}

// The field types matter: TIFFGetField is variadic and writes through the pointers it gets, so
// each must have the width that libtiff uses for its tag. For a file in strips, the tile height is
// the rows of a strip.
struct Layout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t photometric = 0;
    std::uint16_t bits = 8;
    std::uint16_t samples = 1;
    bool tiled = false;
    std::uint32_t tileWidth = 0;
    std::uint32_t tileHeight = 0;
};

// Rows of RGBA pixels as libtiff's RGBA interface packs them (red in the lowest byte) into one
// row of `channels` channels: blue, green, red and alpha, blue, green and red, or grey.
void fromRgba(const std::uint32_t* rgba, unsigned char* out, int count, int channels) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(rgba);
    for (int x = 0; x < count; ++x, bytes += 4) {
        if (channels == 1) {
            out[x] = static_cast<unsigned char>(greyOf(bytes[2], bytes[1], bytes[0]));
        } else {
            out[x * channels] = bytes[2];
            out[x * channels + 1] = bytes[1];
            out[x * channels + 2] = bytes[0];
            if (channels == 4) {
                out[x * channels + 3] = bytes[3];
            }
        }
    }
}

// A row of 16-bit samples, `samples` a pixel, into one of `channels`.
void fromSamples16(const std::uint16_t* in, std::uint16_t* out, int count, int samples,
                   int channels) {
    for (int x = 0; x < count; ++x, in += samples) {
        // Two samples a pixel never get here, as decode() turns them away, so whatever is not a
        // single sample has at least the three read below. Four channels come only from four
        // samples.
        if (channels == 1 && samples == 1) {
            out[x] = in[0];
        } else if (channels == 1) {
            out[x] = static_cast<std::uint16_t>(greyOf(in[2], in[1], in[0]));
        } else {
            out[x * channels] = in[2];
            out[x * channels + 1] = in[1];
            out[x * channels + 2] = in[0];
            if (channels == 4) {
                out[x * channels + 3] = in[3];
            }
        }
    }
}

}  // namespace

// libtiff keeps the address of `source` as its handle, so the two must live together until the
// file is closed.
struct TiffPages::State {
    Source source;
    TIFF* tiff = nullptr;
};

TiffPages::TiffPages(const FileBytes& file) : file(file), state(std::make_unique<State>()) {
    state->source = Source{&file, 0};
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        throw std::bad_alloc();
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, dropMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, dropMessage, nullptr);
    state->tiff =
        TIFFClientOpenExt("image", "r", &state->source, readSource, writeNothing, seekSource,
                          closeSource, sizeOfSource, mapSource, unmapSource, options);
    TIFFOpenOptionsFree(options);
    // When the opening fails, `pages` stays 0 and decode() refuses every page.
    if (state->tiff != nullptr) {
        pages = TIFFNumberOfDirectories(state->tiff);
    }
}

// Defined here, where State is complete, as the unique_ptr needs. The file is closed before State
// goes, because libtiff may still call back with the handle into it.
TiffPages::~TiffPages() {
    if (state->tiff != nullptr) {
        TIFFClose(state->tiff);
    }
}

Decoded TiffPages::decode(std::uint32_t page, ReadMode mode) {
    TIFF* tiff = state->tiff;
    if (tiff == nullptr || page >= pages || !TIFFSetDirectory(tiff, static_cast<tdir_t>(page))) {
        return cv::Mat();
    }
    Layout layout;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &layout.width) ||
        !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &layout.height) ||
        !TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &layout.photometric)) {
        return cv::Mat();
    }
    const std::uint16_t photometric = layout.photometric;
    const bool greyFile =
        photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK;
    // The value to fall back on: TIFFGetField leaves its target alone when a tag is absent, and
    // the optional tags below rely on that too.
    layout.samples = greyFile ? 1 : 3;
    if (!TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &layout.bits)) {
        // Bilevel files need not say that they are.
        layout.bits = 1;
    }
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout.samples);
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    TIFFGetField(tiff, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation);
    std::uint16_t planes = PLANARCONFIG_CONTIG;
    TIFFGetField(tiff, TIFFTAG_PLANARCONFIG, &planes);

    const int bits = layout.bits;
    const int samples = layout.samples;
    const bool known = (greyFile || photometric == PHOTOMETRIC_RGB ||
                        photometric == PHOTOMETRIC_PALETTE || photometric == PHOTOMETRIC_YCBCR) &&
                       sampleFormat == SAMPLEFORMAT_UINT && orientation == ORIENTATION_TOPLEFT &&
                       (bits == 1 || bits == 8 || bits == 16) && samples >= 1 && samples <= 4 &&
                       !(photometric > PHOTOMETRIC_MINISBLACK && samples == 2);
    // nullopt leaves the page to another decoder, whereas an empty image says that it cannot be
    // decoded.
    if (!known) {
        return std::nullopt;
    }
    // Grey gives one channel whatever its samples; RGB with 4 samples gives four. An 8-bit palette
    // page has one sample but expands to three channels.
    int channels = photometric > PHOTOMETRIC_MINISBLACK ? samples : 1;
    if (bits == 8 && photometric == PHOTOMETRIC_PALETTE) {
        channels = 3;
    }
    int depth = bits == 16 ? CV_16U : CV_8U;
    // Colour mode sets the depth to 8 bits even for 16-bit files, which sends them through the
    // RGBA interface and past the 16-bit limits below.
    if (mode == ReadMode::colour) {
        channels = 3;
        depth = CV_8U;
    }
    // 16-bit samples are copied as stored, which takes them interleaved, of grey or RGB (with
    // alpha), and never grey and alpha (OpenCV's conversion reads past such a pixel).
    if (depth == CV_16U &&
        (planes != PLANARCONFIG_CONTIG || samples == 2 || photometric > PHOTOMETRIC_RGB)) {
        return std::nullopt;
    }
    // This comes before the sizes are cast to int and the image is allocated.
    if (!decodableSize(layout.width, layout.height)) {
        return cv::Mat();
    }

    layout.tiled = TIFFIsTiled(tiff) != 0;
    layout.tileWidth = layout.width;
    if (layout.tiled) {
        if (!TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &layout.tileWidth) ||
            !TIFFGetField(tiff, TIFFTAG_TILELENGTH, &layout.tileHeight)) {
            return cv::Mat();
        }
    } else {
        TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &layout.tileHeight);
    }
    if (layout.tileWidth == 0) {
        layout.tileWidth = layout.width;
    }
    // Without a strip height, or with the largest 32-bit number, which stands for no division, the
    // whole image is one strip.
    if (layout.tileHeight == 0 ||
        (!layout.tiled && layout.tileHeight == std::numeric_limits<std::uint32_t>::max())) {
        layout.tileHeight = layout.height;
    }
    // OpenCV's bounds on a tile or strip: sides of 1 to 2^24, less than 1 GiB of samples.
    const auto side = [](std::uint32_t v) {
        return static_cast<std::int32_t>(v) > 0 && v <= (std::uint32_t{1} << 24);
    };
    // The product is taken in 64 bits so that it cannot wrap. A tile of 16384 by 16384 with 4
    // samples of 8 bits reaches 2^30 and is refused; with 3 samples it passes.
    if (!side(layout.tileWidth) || !side(layout.tileHeight) ||
        std::uint64_t{layout.tileWidth} * layout.tileHeight * static_cast<std::uint64_t>(samples) *
                static_cast<std::uint64_t>(std::max(1, bits / 8)) >=
            (std::uint64_t{1} << 30)) {
        return cv::Mat();
    }
    if (depth == CV_8U) {
        char problem[1024];
        if (!TIFFRGBAImageOK(tiff, problem)) {
            return cv::Mat();
        }
    }

    const auto width = static_cast<int>(layout.width);
    const auto height = static_cast<int>(layout.height);
    const auto tileWidth = static_cast<int>(layout.tileWidth);
    const auto tileHeight = static_cast<int>(layout.tileHeight);
    cv::Mat image(height, width, CV_MAKETYPE(depth, channels));
    const std::size_t tilePixels = static_cast<std::size_t>(tileWidth) * tileHeight;
    // Only the buffer of the route taken gets memory; it holds one whole tile or strip and is
    // reused for each.
    std::vector<std::uint32_t> rgba(depth == CV_8U ? tilePixels : 0);
    std::vector<std::uint16_t> stored(depth == CV_16U ? tilePixels * samples : 0);
    // Counts across, then down, as libtiff numbers interleaved tiles. With tiles of 32 by 32 in an
    // image of 100 by 50 there are four across, so tile 5 starts at x 32, y 32.
    std::uint32_t tile = 0;
    for (int y = 0; y < height; y += tileHeight) {
        const int rows = std::min(tileHeight, height - y);
        for (int x = 0; x < width; x += tileWidth, ++tile) {
            const int columns = std::min(tileWidth, width - x);
            if (depth == CV_8U) {
                // The interface lays rows out from the bottom up; a tile's rows fill its buffer
                // from the bottom, a strip's from the top.
                const int ok =
                    layout.tiled
                        ? TIFFReadRGBATile(tiff, static_cast<std::uint32_t>(x),
                                           static_cast<std::uint32_t>(y), rgba.data())
                        : TIFFReadRGBAStrip(tiff, static_cast<std::uint32_t>(y), rgba.data());
                if (!ok) {
                    return cv::Mat();
                }
                // With tiles 16 high and 5 rows left, the pixels start 11 rows into the buffer;
                // its first row then goes to image row y + 4, the last one to y.
                const std::size_t first =
                    layout.tiled ? static_cast<std::size_t>(tileHeight - rows) * tileWidth : 0;
                for (int i = 0; i < rows; ++i) {
                    fromRgba(rgba.data() + first + static_cast<std::size_t>(i) * tileWidth,
                             image.ptr(y + rows - i - 1) + static_cast<std::size_t>(x) * channels,
                             columns, channels);
                }
            } else {
                const tmsize_t size = static_cast<tmsize_t>(stored.size() * 2);
                const tmsize_t got = layout.tiled
                                         ? TIFFReadEncodedTile(tiff, tile, stored.data(), size)
                                         : TIFFReadEncodedStrip(tiff, tile, stored.data(), size);
                // libtiff returns -1 on failure. The bound of 1 GiB above keeps a good count
                // within an int, so the cast cannot turn it negative.
                if (static_cast<int>(got) < 0) {
                    return cv::Mat();
                }
                // These rows run from the top down, unlike the RGBA ones. The step is the full
                // tile width, which skips the padding of a tile that sticks out on the right.
                for (int i = 0; i < rows; ++i) {
                    fromSamples16(
                        stored.data() + static_cast<std::size_t>(i) * tileWidth * samples,
                        image.ptr<std::uint16_t>(y + i) + static_cast<std::size_t>(x) * channels,
                        columns, samples, channels);
                }
            }
        }
    }
    return image;
}

FileBytes TiffPages::withPageFirst(std::uint32_t page) {
    FileBytes bytes = file;
    // When the page cannot be reached, the copy is returned unchanged.
    if (state->tiff == nullptr || !TIFFSetDirectory(state->tiff, static_cast<tdir_t>(page))) {
        return bytes;
    }
    const std::uint64_t offset = TIFFCurrentDirOffset(state->tiff);
    const bool mostSignificantFirst = bytes[0] == 'M';
    const bool big = TIFFIsBigTIFF(state->tiff) != 0;
    // The first directory's offset takes 4 bytes at 4 in a classic file and 8 bytes at 8 in a
    // BigTIFF file.
    const std::size_t at = big ? 8 : 4;
    const std::size_t width = big ? 8 : 4;
    for (std::size_t i = 0; i < width; ++i) {
        // The offset is written in the file's own byte order: 0x1234 in a classic file becomes 34
        // 12 00 00 with the least significant byte first, and 00 00 12 34 otherwise.
        const std::size_t shift = 8 * (mostSignificantFirst ? width - 1 - i : i);
        bytes[at + i] = static_cast<unsigned char>((offset >> shift) & 0xFF);
    }
    return bytes;
}

}  // namespace tamrel
