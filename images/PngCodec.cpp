/*
 * Decodes PNG files into OpenCV images and encodes images as PNG files in memory, both through
 * libpng. Decoding takes two steps on one read state: readFacts stops before the pixels, decodePng
 * then picks the channels and depth and allocates the image, and readRows fills it in place. Both
 * encoders check their input, describe it in a PngLayout and share encode. A libpng error comes
 * back as a jump that runs no destructors, so the vectors and the libpng states belong to the
 * callers of the functions that use setjmp.
 */
#include "images/PngCodec.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <stdexcept>

#include "images/PngHeader.h"

namespace tamrel {

namespace {

// libpng reports through these: an error ends the call at the setjmp of the function that made
// it, a warning is dropped. tamrel reports one line of its own.
[[noreturn]] void pngError(png_structp png, png_const_charp) {
    // libpng expects its error handler not to return. The value 1 makes setjmp come back as true,
    // and the function that set it then returns false.
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

struct Source {
    const FileBytes* bytes;
    std::size_t at;
};

void readFromSource(png_structp png, png_bytep out, png_size_t count) {
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    // `at` never passes the size, so the subtraction cannot wrap, as a sum of `at` and `count`
    // could. With 100 bytes and `at` at 90, a request for 20 exceeds the 10 left and ends the
    // read.
    if (count > source->bytes->size() - source->at) {
        png_error(png, "truncated");
    }
    std::memcpy(out, source->bytes->data() + source->at, count);
    source->at += count;
}

// The read structures, destroyed with their owner however the reading ended.
class PngReadState {
  public:
    PngReadState()
        : png(png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning)) {
        if (png != nullptr) {
            info = png_create_info_struct(png);
            end = png_create_info_struct(png);
        }
    }
    // libpng's destroy call accepts null pointers, so a state that was only partly made is
    // released the same way.
    ~PngReadState() { png_destroy_read_struct(&png, &info, &end); }
    PngReadState(const PngReadState&) = delete;
    PngReadState& operator=(const PngReadState&) = delete;

    bool made() const { return png != nullptr && info != nullptr && end != nullptr; }

    png_structp png = nullptr;
    png_infop info = nullptr;
    png_infop end = nullptr;
};

struct PngFacts {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 0;
    int colourType = 0;
    // The number of entries in the tRNS chunk: for a palette the alphas it lists, for an RGB file
    // 1, its single transparent colour. It stays 0 without the chunk, and for the colour types
    // that readFacts does not ask about.
    int transparent = 0;
};

// Reads the chunks up to the pixels. Between setjmp and the return there are only plain values,
// which a jump from libpng's error handler leaves intact; false on any fault.
bool readFacts(PngReadState& state, Source& source, PngFacts& facts) {
    if (setjmp(png_jmpbuf(state.png))) {
        return false;
    }
    png_set_read_fn(state.png, &source, readFromSource);
    png_read_info(state.png, state.info);
    png_get_IHDR(state.png, state.info, &facts.width, &facts.height, &facts.bitDepth,
                 &facts.colourType, nullptr, nullptr, nullptr);
    if (facts.colourType == PNG_COLOR_TYPE_RGB || facts.colourType == PNG_COLOR_TYPE_PALETTE) {
        png_bytep alphas = nullptr;
        png_color_16p colour = nullptr;
        png_get_tRNS(state.png, state.info, &alphas, &facts.transparent, &colour);
    }
    return true;
}

// Sets the transformations OpenCV's decoder sets for an image of `channels` channels and
// `depth`, and reads the rows.
bool readRows(PngReadState& state, const PngFacts& facts, int channels, int depth,
              png_bytepp rows) {
    // The jump target has to be set anew: the one from readFacts belongs to a call that has
    // returned, and a jump there would be undefined.
    if (setjmp(png_jmpbuf(state.png))) {
        return false;
    }
    if (depth == CV_8U && facts.bitDepth == 16) {
        // Keeps the high byte of each sample, so 0x12FF becomes 0x12.
        png_set_strip_16(state.png);
    } else {
        // PNG stores 16-bit samples high byte first; the swap gives the order of a little-endian
        // machine and does nothing to 8-bit samples.
        png_set_swap(state.png);
    }
    if (channels < 4) {
        // The rows have room for `channels` samples a pixel and no more, so alpha left in a
        // three-channel read would run past the end of a row.
        png_set_strip_alpha(state.png);
    } else {
        png_set_tRNS_to_alpha(state.png);
    }
    if (facts.colourType == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(state.png);
    }
    if ((facts.colourType & PNG_COLOR_MASK_COLOR) == 0 && facts.bitDepth < 8) {
        // This scales as well as widens: a 2-bit sample of 2 becomes 170, and 3 becomes 255.
        png_set_expand_gray_1_2_4_to_8(state.png);
    }
    if ((facts.colourType & PNG_COLOR_MASK_COLOR) != 0 && channels > 1) {
        png_set_bgr(state.png);
    } else if (channels > 1) {
        // The grey is repeated into blue, green and red, and alpha that was not stripped follows
        // them, which makes four channels of a grey and alpha file.
        png_set_gray_to_rgb(state.png);
    } else {
        png_set_rgb_to_gray(state.png, 1, 0.299, 0.587);
    }
    // Has to come before png_read_update_info, which settles the row layout; png_read_image then
    // makes the passes that an interlaced file needs.
    png_set_interlace_handling(state.png);
    png_read_update_info(state.png, state.info);
    png_read_image(state.png, rows);
    // Reads on to the end chunk, so a file cut off after its last pixel still fails and gives no
    // image.
    png_read_end(state.png, state.end);
    return true;
}

}  // namespace

// Gives nullopt for a file that isPngFile does not accept, an empty image for one that is refused
// or breaks off, and otherwise the pixels.
Decoded decodePng(const FileBytes& file, ReadMode mode) {
    if (!isPngFile(file)) {
        return std::nullopt;
    }
    PngReadState state;
    if (!state.made()) {
        throw std::bad_alloc();
    }
    Source source{&file, 0};
    PngFacts facts;
    if (!readFacts(state, source, facts)) {
        return cv::Mat();
    }
    if (facts.bitDepth > 8 && facts.bitDepth != 16) {
        return cv::Mat();
    }
    int channels = 1;
    if (facts.colourType == PNG_COLOR_TYPE_RGB || facts.colourType == PNG_COLOR_TYPE_PALETTE) {
        // A palette with transparency entries thus becomes four channels, and a 16-bit grey file
        // with alpha becomes CV_16UC4, unless the colour mode overrides both below.
        channels = facts.transparent > 0 ? 4 : 3;
    } else if (facts.colourType == PNG_COLOR_TYPE_GRAY_ALPHA ||
               facts.colourType == PNG_COLOR_TYPE_RGB_ALPHA) {
        channels = 4;
    }
    int depth = facts.bitDepth == 16 ? CV_16U : CV_8U;
    if (mode == ReadMode::colour) {
        channels = 3;
        depth = CV_8U;
    }
    // Checked before the allocation, since a few bytes of header can claim a huge image.
    if (!decodableSize(facts.width, facts.height)) {
        return cv::Mat();
    }
    cv::Mat image(static_cast<int>(facts.height), static_cast<int>(facts.width),
                  CV_MAKETYPE(depth, channels));
    // The pointers lead into `image` itself, so libpng decodes in place and no copy follows.
    std::vector<png_bytep> rows(facts.height);
    for (int y = 0; y < image.rows; ++y) {
        rows[static_cast<std::size_t>(y)] = image.ptr<png_byte>(y);
    }
    if (!readRows(state, facts, channels, depth, rows.data())) {
        return cv::Mat();
    }
    return image;
}

namespace {

void appendToBuffer(png_structp png, png_bytep data, png_size_t count) {
    auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + count);
}

// With a null flush function libpng would fall back on its own, which takes the output pointer for
// a FILE; here it is a vector.
void flushNothing(png_structp) {}

class PngWriteState {
  public:
    PngWriteState()
        : png(png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning)) {
        if (png != nullptr) {
            info = png_create_info_struct(png);
        }
    }
    ~PngWriteState() { png_destroy_write_struct(&png, &info); }
    PngWriteState(const PngWriteState&) = delete;
    PngWriteState& operator=(const PngWriteState&) = delete;

    bool made() const { return png != nullptr && info != nullptr; }

    png_structp png = nullptr;
    png_infop info = nullptr;
};

struct PngLayout {
    png_uint_32 width;
    png_uint_32 height;
    int bitDepth;
    int colourType;
    // The palette's colours, red, green and blue, for an indexed file.
    const png_color* palette;
    // Zero, with a null palette, for files that are not indexed; writeRows tests the pointer.
    int paletteSize;
};

int zlibStrategy(PngStrategy strategy) {
    switch (strategy) {
        case PngStrategy::filtered:
            return Z_FILTERED;
        case PngStrategy::runLength:
            return Z_RLE;
        default:
            return Z_DEFAULT_STRATEGY;
    }
}

// Writes the file as OpenCV's encoder does, in its order of calls; false when libpng failed.
// Between setjmp and the return there are only plain values.
bool writeRows(PngWriteState& state, std::vector<unsigned char>* out, const PngLayout& layout,
               const PngSettings& settings, png_bytepp rows) {
    if (setjmp(png_jmpbuf(state.png))) {
        return false;
    }
    png_set_write_fn(state.png, out, appendToBuffer, flushNothing);
    // Any other filter setting leaves the choice of filters to libpng.
    if (settings.filter == PngFilter::sub) {
        png_set_filter(state.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    } else if (settings.filter == PngFilter::none) {
        png_set_filter(state.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    }
    png_set_compression_level(state.png, settings.level);
    png_set_compression_strategy(state.png, zlibStrategy(settings.strategy));
    png_set_IHDR(state.png, state.info, layout.width, layout.height, layout.bitDepth,
                 layout.colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The palette has to be set before png_write_info, which writes the chunks that come ahead of
    // the pixels.
    if (layout.palette != nullptr) {
        png_set_PLTE(state.png, state.info, layout.palette, layout.paletteSize);
    }
    png_write_info(state.png, state.info);
    // Both calls act on the rows alone: colour rows go from blue first to red first, and 16-bit
    // samples to high byte first. Grey and indexed rows of 8 bits pass unchanged.
    png_set_bgr(state.png);
    png_set_swap(state.png);
    png_write_image(state.png, rows);
    png_write_end(state.png, state.info);
    return true;
}

std::vector<unsigned char> encode(const cv::Mat& image, const PngLayout& layout,
                                  const PngSettings& settings) {
    PngWriteState state;
    if (!state.made()) {
        throw std::bad_alloc();
    }
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.rows));
    for (int y = 0; y < image.rows; ++y) {
        // libpng reads the rows it is given; it takes them as writable all the same.
        rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(image.ptr<png_byte>(y));
    }
    std::vector<unsigned char> out;
    // Compressed rows are seldom larger than a tenth of the pixels' bytes.
    out.reserve(image.total() * image.elemSize() / 8 + 1024);
    if (!writeRows(state, &out, layout, settings, rows.data())) {
        throw std::runtime_error("libpng cannot encode the image");
    }
    return out;
}

}  // namespace

PngSettings openCvPngSettings() {
    // The sub filter stores each byte as its difference from the pixel to the left: a grey row of
    // 10, 10, 10, 12 becomes 10, 0, 0, 2. Run-length matching is quick on such repeats.
    return PngSettings{Z_BEST_SPEED, PngFilter::sub, PngStrategy::runLength};
}

std::vector<unsigned char> encodePng(const cv::Mat& image, const PngSettings& settings) {
    const int channels = image.channels();
    // The layout below takes every count other than 1 and 3 for four channels, so this test must
    // keep 2 out.
    if ((image.depth() != CV_8U && image.depth() != CV_16U) ||
        (channels != 1 && channels != 3 && channels != 4) || image.empty()) {
        throw std::invalid_argument("PNG files hold 8- or 16-bit images of 1, 3 or 4 channels");
    }
    const PngLayout layout{static_cast<png_uint_32>(image.cols),
                           static_cast<png_uint_32>(image.rows),
                           image.depth() == CV_8U ? 8 : 16,
                           channels == 1   ? PNG_COLOR_TYPE_GRAY
                           : channels == 3 ? PNG_COLOR_TYPE_RGB
                                           : PNG_COLOR_TYPE_RGB_ALPHA,
                           nullptr,
                           0};
    return encode(image, layout, settings);
}

std::vector<unsigned char> encodeIndexedPng(const cv::Mat& indices,
                                            const std::vector<cv::Vec3b>& palette,
                                            const PngSettings& settings) {
    if (indices.type() != CV_8UC1 || indices.empty() || palette.empty() || palette.size() > 256) {
        throw std::invalid_argument(
            "an indexed PNG file holds 8-bit indices into 1 to 256 colours");
    }
    std::vector<png_color> colours(palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) {
        // OpenCV puts blue first and png_color red: the entry {255, 0, 0}, pure blue, becomes red
        // 0, green 0, blue 255.
        colours[i] = png_color{palette[i][2], palette[i][1], palette[i][0]};
    }
    // The layout only borrows the palette, so `colours` has to live until encode returns.
    const PngLayout layout{static_cast<png_uint_32>(indices.cols),
                           static_cast<png_uint_32>(indices.rows),
                           8,
                           PNG_COLOR_TYPE_PALETTE,
                           colours.data(),
                           static_cast<int>(colours.size())};
    return encode(indices, layout, settings);
}

}  // namespace tamrel
