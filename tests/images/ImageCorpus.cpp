/*
 * Builds small image files in memory from a recipe and a seed and returns their bytes as a string.
 * PNG and JPEG files go through libpng and libjpeg, TIFF files through libtiff and a scratch file
 * on disk, while BMP and PNM files are put together byte by byte. Each builder seeds a generator
 * of its own, so a file does not depend on the ones built before it. Within a builder the draws
 * follow one another, so adding, removing or moving a draw changes all the random content after
 * it.
 */
#include "images/ImageCorpus.h"

#include <png.h>
#include <tiffio.h>

#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace tamrel::test {

namespace {

// The generator comes by reference, so successive calls continue one sequence instead of repeating
// the same bytes.
std::vector<unsigned char> randomBytes(std::size_t count, std::mt19937& random) {
    std::vector<unsigned char> bytes(count);
    for (unsigned char& byte : bytes) {
        byte = static_cast<unsigned char>(random() & 0xFF);
    }
    return bytes;
}

// Writes the low byte first, as BMP fields are stored: append(out, 0x0102, 2) adds 02 and then 01.
// `bytes` may be at most 4, since a shift by 32 bits is undefined.
void append(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// The io pointer is the string that pngFile hands to png_set_write_fn, so libpng's output collects
// there piece by piece.
void appendPng(png_structp png, png_bytep data, png_size_t count) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), count);
}

// A string has nothing to flush, but libpng needs the callback: given null it installs its stdio
// flush, which takes the io pointer for a FILE.
void flushNothing(png_structp) {}

// Samples per pixel. Grey and palette images share the default, since a palette pixel is a single
// index.
int pngChannels(int colourType) {
    switch (colourType) {
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return 4;
        default:
            return 1;
    }
}

}  // namespace

std::string pngFile(const PngRecipe& recipe, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng reports a failure by jumping back here, so the jump
    // point is set ahead of the writing calls.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng failed to write the test file");
    }
    png_set_write_fn(png, &out, appendPng, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(recipe.width),
                 static_cast<png_uint_32>(recipe.height), recipe.bitDepth, recipe.colourType,
                 recipe.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Rounded up to whole bytes, because pixels under 8 bits are packed: 5 grey pixels of 1 bit
    // give (5 + 7) / 8 = 1 byte.
    const std::size_t rowBytes =
        (static_cast<std::size_t>(recipe.width) * pngChannels(recipe.colourType) * recipe.bitDepth +
         7) /
        8;
    std::vector<std::vector<unsigned char>> rows;
    for (int y = 0; y < recipe.height; ++y) {
        rows.push_back(randomBytes(rowBytes, random));
    }
    std::vector<png_color> palette;
    if (recipe.colourType == PNG_COLOR_TYPE_PALETTE) {
        // The palette has an entry for each value the bit depth can hold, so the random bits of
        // the rows are valid indices whatever they are.
        for (int i = 0; i < 1 << recipe.bitDepth; ++i) {
            // Braced initialisers are evaluated left to right, which fixes the draws as red,
            // green, blue.
            palette.push_back(png_color{static_cast<png_byte>(random()),
                                        static_cast<png_byte>(random()),
                                        static_cast<png_byte>(random())});
        }
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    }
    if (recipe.transparency) {
        if (recipe.colourType == PNG_COLOR_TYPE_PALETTE) {
            std::vector<png_byte> alphas = {0, 128, 255, 7};
            // There may not be more alphas than palette entries: a 1-bit palette has 2 colours and
            // keeps {0, 128}. Entries without an alpha count as opaque.
            alphas.resize(std::min<std::size_t>(alphas.size(), palette.size()));
            png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
        } else {
            // The colour or grey of the first pixel, which is then transparent.
            png_color_16 colour{};
            const unsigned char* first = rows[0].data();
            // Reads sample i of the first row as PNG stores it: 16-bit samples high byte first,
            // smaller ones packed from the high bits down. At 2 bits, a first byte of 0xB4 gives
            // 0xB4 >> 6 = 2. The packed case ignores i, because in PNG only grey and palette
            // images go below 8 bits and grey asks for sample 0 alone.
            const auto sample = [&](int i) -> png_uint_16 {
                if (recipe.bitDepth == 16) {
                    return static_cast<png_uint_16>((first[2 * i] << 8) | first[2 * i + 1]);
                }
                if (recipe.bitDepth < 8) {
                    return static_cast<png_uint_16>(first[0] >> (8 - recipe.bitDepth));
                }
                return first[i];
            };
            if (recipe.colourType == PNG_COLOR_TYPE_GRAY) {
                colour.gray = sample(0);
            } else {
                colour.red = sample(0);
                colour.green = sample(1);
                colour.blue = sample(2);
            }
            png_set_tRNS(png, info, nullptr, 0, &colour);
        }
    }
    // This writes the chunks that precede the pixels, PLTE and tRNS among them, so both must be
    // set by now.
    png_write_info(png, info);
    // png_write_image goes over the whole image once for each pass when it is interlaced, so it
    // needs pointers to all rows at once.
    std::vector<png_bytep> pointers;
    for (auto& row : rows) {
        pointers.push_back(row.data());
    }
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::string jpegFile(const JpegRecipe& recipe, std::uint32_t seed) {
    std::mt19937 random(seed);
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // The error manager must be in place before jpeg_create_compress, which can already report
    // through it.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // Starting from null and 0 makes libjpeg allocate the buffer and grow it as needed; it then
    // belongs to this function, which frees it at the end.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(recipe.width);
    info.image_height = static_cast<JDIMENSION>(recipe.height);
    info.input_components = recipe.components;
    info.in_color_space = recipe.components == 1   ? JCS_GRAYSCALE
                          : recipe.components == 3 ? JCS_RGB
                                                   : JCS_CMYK;
    // The defaults depend on the input colour space set above and overwrite the other parameters,
    // so the recipe's choices have to follow.
    jpeg_set_defaults(&info);
    const std::string stored = recipe.storedAs;
    // Any other name gives grey for one component and YCbCr otherwise. A recipe of four components
    // must therefore name "cmyk" or "ycck", as libjpeg has no conversion from CMYK to YCbCr.
    jpeg_set_colorspace(&info, stored == "rgb"    ? JCS_RGB
                               : stored == "cmyk" ? JCS_CMYK
                               : stored == "ycck" ? JCS_YCCK
                               : stored == "grey"
                                   ? JCS_GRAYSCALE
                                   : (recipe.components == 1 ? JCS_GRAYSCALE : JCS_YCbCr));
    jpeg_set_quality(&info, 90, TRUE);
    if (recipe.progressive) {
        // The scan script is made for the stored components, so this has to come after
        // jpeg_set_colorspace.
        jpeg_simple_progression(&info);
    }
    info.arith_code = recipe.arithmetic ? TRUE : FALSE;
    // Counted in rows of MCUs, not of pixels; 0 writes no restart markers.
    info.restart_in_rows = recipe.restartRows;
    // jpeg_set_colorspace gives YCbCr a luma factor of 2 x 2, which halves the chroma both ways.
    // Factors of 1 for every component keep the chroma at full size.
    if (recipe.fullChroma) {
        for (int c = 0; c < info.num_components; ++c) {
            info.comp_info[c].h_samp_factor = 1;
            info.comp_info[c].v_samp_factor = 1;
        }
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(recipe.width) * recipe.components);
    while (info.next_scanline < info.image_height) {
        const int y = static_cast<int>(info.next_scanline);
        for (int x = 0; x < recipe.width; ++x) {
            for (int c = 0; c < recipe.components; ++c) {
                // The wave stays within 27 to 227 and the noise within -10 to 10, so samples lie
                // between 17 and 237 and need no clamping.
                const double wave = 127 + 100 * std::sin(0.3 * x + 0.2 * y + c);
                row[static_cast<std::size_t>(x * recipe.components + c)] =
                    static_cast<JSAMPLE>(std::lround(wave) + static_cast<int>(random() % 21) - 10);
            }
        }
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    // The buffer and its size are final only after jpeg_finish_compress. Destroying the compressor
    // does not free the buffer, hence the separate free.
    std::string out(reinterpret_cast<char*>(buffer), size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

// libtiff writes to `scratchPath`, replacing what was there, and the finished file is read back
// from it. The file stays on disk afterwards.
std::string tiffFile(const TiffRecipe& recipe, const std::string& scratchPath, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string mode = "w";
    // In libtiff's modes "b" means big-endian, not binary, and "8" asks for BigTIFF: "wb8" is a
    // big-endian BigTIFF, "wl" a little-endian classic file.
    mode += recipe.mostSignificantFirst ? "b" : "l";
    if (recipe.big) {
        mode += "8";
    }
    TIFF* tiff = TIFFOpen(scratchPath.c_str(), mode.c_str());
    if (tiff == nullptr) {
        throw std::runtime_error("libtiff cannot create " + scratchPath);
    }
    for (int page = 0; page < recipe.pages; ++page) {
        // Each page a little smaller than the one before, so that pages differ in size.
        const auto width = static_cast<std::uint32_t>(recipe.width - page);
        // A 20 x 30 recipe of three pages gives 20 x 30, 19 x 28 and 18 x 26. The recipe must be
        // large enough for its last page, or these unsigned sizes wrap round.
        const auto height = static_cast<std::uint32_t>(recipe.height - 2 * page);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, recipe.bits);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, recipe.samples);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, recipe.photometric);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, recipe.compression);
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, recipe.sampleFormat);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, recipe.planar);
        if (recipe.orientation != 0) {
            TIFFSetField(tiff, TIFFTAG_ORIENTATION, recipe.orientation);
        }
        // Absence is marked by a negative value, because 0 is itself a valid kind of extra sample
        // (unspecified).
        if (recipe.extraSample >= 0) {
            const std::uint16_t extra[] = {static_cast<std::uint16_t>(recipe.extraSample)};
            TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
        if (recipe.compression == COMPRESSION_JPEG) {
            TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 90);
            // Lets libtiff take RGB samples and convert them itself; otherwise it would expect
            // YCbCr data already subsampled. The tag belongs to the JPEG codec, so it can be set
            // only after the compression.
            if (recipe.photometric == PHOTOMETRIC_YCBCR) {
                TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            }
        }
        std::vector<std::uint16_t> map[3];
        if (recipe.photometric == PHOTOMETRIC_PALETTE) {
            for (auto& channel : map) {
                // The colour map needs 2^bits entries in each channel; libtiff takes the count
                // from the bits per sample set above.
                for (int i = 0; i < 1 << recipe.bits; ++i) {
                    channel.push_back(static_cast<std::uint16_t>(random()));
                }
            }
            TIFFSetField(tiff, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
        }
        if (recipe.pages > 1) {
            TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(tiff, TIFFTAG_PAGENUMBER, page, recipe.pages);
        }
        // Separate planes hold one sample per pixel each, so the loops below run once per sample;
        // interleaved pages have a single plane holding them all.
        const int planes = recipe.planar == PLANARCONFIG_SEPARATE ? recipe.samples : 1;
        const int samplesPerPlane = recipe.planar == PLANARCONFIG_SEPARATE ? 1 : recipe.samples;
        // Random samples but for JPEG compression, which wants a picture.
        const auto fill = [&](std::vector<unsigned char>& bytes, std::uint32_t x0, std::uint32_t y0,
                              std::uint32_t rowPixels) {
            // The wave follows the position in the page, not in the buffer, so it runs on smoothly
            // from tile to tile. With 3 samples and rows of 16 pixels, byte 50 is pixel 16, that
            // is x0, y0 + 1, and channel 2.
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (recipe.compression == COMPRESSION_JPEG) {
                    const std::size_t pixel = i / static_cast<std::size_t>(samplesPerPlane);
                    const double x = x0 + static_cast<double>(pixel % rowPixels);
                    const double y = y0 + static_cast<double>(pixel / rowPixels);
                    bytes[i] =
                        static_cast<unsigned char>(127 + 100 * std::sin(0.3 * x + 0.2 * y + i % 3));
                } else {
                    bytes[i] = static_cast<unsigned char>(random() & 0xFF);
                }
            }
        };
        if (recipe.tile > 0) {
            TIFFSetField(tiff, TIFFTAG_TILEWIDTH, recipe.tile);
            TIFFSetField(tiff, TIFFTAG_TILELENGTH, recipe.tile);
            // The size follows from the tags, so it is asked for only once the tile's sides are
            // set.
            std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(tiff)));
            for (int plane = 0; plane < planes; ++plane) {
                // Tiles at the right and bottom edges are written whole, though part of them lies
                // outside the page: a width of 40 with tiles of 16 takes tiles at 0, 16 and 32.
                for (std::uint32_t y = 0; y < height;
                     y += static_cast<std::uint32_t>(recipe.tile)) {
                    for (std::uint32_t x = 0; x < width;
                         x += static_cast<std::uint32_t>(recipe.tile)) {
                        fill(tile, x, y, static_cast<std::uint32_t>(recipe.tile));
                        TIFFWriteTile(tiff, tile.data(), x, y, 0,
                                      static_cast<std::uint16_t>(plane));
                    }
                }
            }
        } else {
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP,
                         recipe.rowsPerStrip > 0 ? static_cast<std::uint32_t>(recipe.rowsPerStrip)
                                                 : TIFFDefaultStripSize(tiff, 0));
            std::vector<unsigned char> row(static_cast<std::size_t>(TIFFScanlineSize(tiff)));
            // One plane is finished before the next, its rows in order, since libtiff cannot write
            // compressed scanlines at random.
            for (int plane = 0; plane < planes; ++plane) {
                for (std::uint32_t y = 0; y < height; ++y) {
                    fill(row, 0, y, width);
                    TIFFWriteScanline(tiff, row.data(), y, static_cast<std::uint16_t>(plane));
                }
            }
        }
        // Ends the page and starts an empty directory, which is why the loop sets every tag anew.
        TIFFWriteDirectory(tiff);
    }
    // Closing writes out what libtiff still buffers, so it must come before the file is read.
    TIFFClose(tiff);
    std::ifstream in(scratchPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the parts separately and joins them at the end as header, masks, palette and pixels,
// because the header records the sizes of the others.
std::string bmpFile(const BmpRecipe& recipe, std::uint32_t seed) {
    std::mt19937 random(seed);
    // A recipe size of 0 means the full palette of 2^bits colours; above 8 bits there is none.
    const int paletteSize =
        recipe.bits <= 8 ? (recipe.paletteSize > 0 ? recipe.paletteSize : 1 << recipe.bits) : 0;
    // The 12-byte header has 16-bit sizes and no fields after the bit count, and its palette
    // entries take 3 bytes instead of 4.
    const bool os2 = recipe.headerSize == 12;
    std::string palette;
    for (int i = 0; i < paletteSize; ++i) {
        const auto grey = static_cast<char>(random());
        for (int c = 0; c < 3; ++c) {
            palette.push_back(recipe.greyPalette ? grey : static_cast<char>(random()));
        }
        if (!os2) {
            palette.push_back('\0');
        }
    }
    std::string masks;
    for (std::uint32_t mask : recipe.masks) {
        append(masks, mask, 4);
    }
    std::string pixels;
    const int rows = recipe.height;
    if (recipe.compression == 1 || recipe.compression == 2) {
        // Runs and literal stretches of random indices within the palette, row by row.
        const int perByte = recipe.compression == 1 ? 1 : 2;
        // For RLE4 a byte holds two indices of 4 bits, for RLE8 one.
        const auto index = [&] { return static_cast<int>(random() % paletteSize); };
        const auto pair = [&] { return perByte == 1 ? index() : (index() << 4) | index(); };
        for (int y = 0; y < rows; ++y) {
            int x = 0;
            while (x < recipe.width) {
                const int left = recipe.width - x;
                // A literal stretch needs at least 3 pixels: after a zero byte, the counts 0, 1
                // and 2 mean end of line, end of bitmap and a move. Both branches stop at `left`,
                // so no row overruns its width.
                if (random() % 2 == 0 || left < 3) {
                    const int run = std::min(left, 1 + static_cast<int>(random() % 9));
                    pixels.push_back(static_cast<char>(run));
                    pixels.push_back(static_cast<char>(pair()));
                    x += run;
                } else {
                    const int count = std::min(left, 3 + static_cast<int>(random() % 7));
                    pixels.push_back('\0');
                    pixels.push_back(static_cast<char>(count));
                    // Literals are padded to an even number of bytes: 5 pixels of RLE4 take (5 +
                    // 1) / 2 = 3 bytes and one zero.
                    const int bytes = (count + perByte - 1) / perByte;
                    for (int i = 0; i < bytes; ++i) {
                        pixels.push_back(static_cast<char>(pair()));
                    }
                    if (bytes % 2 == 1) {
                        pixels.push_back('\0');
                    }
                    x += count;
                }
            }
            // Each row ends with 0 0, the last one with 0 1, which ends the bitmap. The length is
            // given because a string built from the literal alone would stop at its leading zero.
            pixels.append(y + 1 == rows ? std::string("\0\1", 2) : std::string("\0\0", 2));
        }
    } else {
        // Rows are padded to multiples of 4 bytes, and 15-bit pixels occupy 16 bits. Five pixels
        // of 24 bits take 15 bytes, so (15 + 3) & ~3 = 16.
        const int pitch =
            ((recipe.width * (recipe.bits == 15 ? 16 : recipe.bits) + 7) / 8 + 3) & ~3;
        for (int y = 0; y < rows; ++y) {
            std::vector<unsigned char> row = randomBytes(static_cast<std::size_t>(pitch), random);
            // With a full palette any random bits are valid indices; only a shorter one needs the
            // row drawn again, pixel by pixel.
            if (recipe.bits <= 8 && paletteSize < 1 << recipe.bits) {
                // Indices within the palette, packed as the bits say.
                std::fill(row.begin(), row.end(), 0);
                const int perByte = 8 / recipe.bits;
                for (int x = 0; x < recipe.width; ++x) {
                    const int index = static_cast<int>(random() % paletteSize);
                    // The leftmost pixel takes the highest bits: at 4 bits, x = 0 shifts by 4 and
                    // x = 1 by 0.
                    const int shift = 8 - recipe.bits * (x % perByte + 1);
                    row[static_cast<std::size_t>(x / perByte)] |=
                        static_cast<unsigned char>(index << shift);
                }
            }
            pixels.append(row.begin(), row.end());
        }
    }
    // Where the pixels start. A 40-byte header with 256 colours and no masks gives 14 + 40 + 0 +
    // 1024 = 1078.
    const auto offset =
        static_cast<std::uint32_t>(14 + recipe.headerSize + masks.size() + palette.size());
    std::string out = "BM";
    append(out, offset + static_cast<std::uint32_t>(pixels.size()), 4);
    append(out, 0, 4);
    append(out, offset, 4);
    append(out, static_cast<std::uint32_t>(recipe.headerSize), 4);
    if (os2) {
        append(out, static_cast<std::uint32_t>(recipe.width), 2);
        append(out, static_cast<std::uint32_t>(recipe.height), 2);
        append(out, 1, 2);
        append(out, static_cast<std::uint32_t>(recipe.bits), 2);
    } else {
        append(out, static_cast<std::uint32_t>(recipe.width), 4);
        // A negative height marks rows stored from the top down. The pixel bytes are the same
        // either way; only the order in which a reader places the rows changes.
        append(out, static_cast<std::uint32_t>(recipe.topDown ? -recipe.height : recipe.height), 4);
        append(out, 1, 2);
        append(out, static_cast<std::uint32_t>(recipe.bits), 2);
        append(out, static_cast<std::uint32_t>(recipe.compression), 4);
        append(out, static_cast<std::uint32_t>(pixels.size()), 4);
        append(out, 2835, 4);
        append(out, 2835, 4);
        // The recipe's own number goes in, so 0 stays 0, which readers take as the full palette.
        append(out, static_cast<std::uint32_t>(recipe.paletteSize), 4);
        append(out, 0, 4);
        // Longer headers are filled up with zeros: one of 108 bytes gets 68. Apart from 12, a
        // header size must be at least 40, or the length wraps round.
        out.append(static_cast<std::size_t>(recipe.headerSize - 40), '\0');
    }
    return out + masks + palette + pixels;
}

std::string pnmFile(const PnmRecipe& recipe, std::uint32_t seed) {
    std::mt19937 random(seed);
    // The digit decides the layout: 1 to 3 are text and higher ones binary, 1 and 4 are bitmaps
    // without a largest value, 3 and 6 have three samples per pixel.
    const char kind = recipe.magic[1];
    const bool bitmap = kind == '1' || kind == '4';
    const bool text = kind <= '3';
    const int samples = kind == '3' || kind == '6' ? 3 : 1;
    std::string out = std::string(recipe.magic) + "\n";
    if (recipe.comment) {
        out += "# made by the test\n";
    }
    out += std::to_string(recipe.width) + " " + std::to_string(recipe.height) + "\n";
    if (!bitmap) {
        out += std::to_string(recipe.largest) + "\n";
    }
    const int count = recipe.width * recipe.height * samples;
    if (bitmap && !text) {
        // Eight pixels to a byte, each row starting on a new one: a width of 10 takes 2 bytes, and
        // the 6 spare bits are random too.
        const int pitch = (recipe.width + 7) / 8;
        for (int i = 0; i < pitch * recipe.height; ++i) {
            out.push_back(static_cast<char>(random()));
        }
        return out;
    }
    for (int i = 0; i < count; ++i) {
        // A few values beyond the largest, which text readers take as the largest.
        const int value =
            bitmap ? static_cast<int>(random() % 2)
                   : static_cast<int>(random() % (recipe.largest + 1 + recipe.largest / 20));
        if (text) {
            out += std::to_string(value);
            if (i + 1 < count) {
                // Bitmap digits may stand without space between them, so a separator follows only
                // when i is a multiple of 7. Other values break the line after every twelfth,
                // whatever the image's width.
                out += (bitmap && i % 7 != 0) ? "" : ((i + 1) % 12 == 0 ? "\n" : " ");
            }
        } else if (recipe.largest > 255) {
            // Samples take two bytes, high byte first, as soon as the largest value exceeds 255.
            out.push_back(static_cast<char>(value >> 8));
            out.push_back(static_cast<char>(value & 0xFF));
        } else {
            out.push_back(static_cast<char>(value & 0xFF));
        }
    }
    if (text) {
        // No separator follows the last value, so the recipe alone decides how a text file ends.
        out += recipe.trailing;
    }
    return out;
}

}  // namespace tamrel::test
