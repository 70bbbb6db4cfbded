#pragma once

// Image files of every format, depth and channel count that tamrel reads, made in the test from
// random pixels: through libpng, libjpeg and libtiff for the variants OpenCV's encoders do not
// write, by hand for BMP and PNM, and through OpenCV's encoders for the formats that only
// OpenCV's decoders read.

#include <cstdint>
#include <string>
#include <vector>

namespace tamrel::test {

// A PNG file through libpng. `colourType` and `bitDepth` as PNG_COLOR_TYPE_* and 1 to 16; a
// palette has every entry its bits can index; `transparency` adds a tRNS chunk (alphas of the
// first palette entries, or one grey or colour that some pixels hold).
struct PngRecipe {
    int width = 37;
    int height = 23;
    int colourType = 2;
    int bitDepth = 8;
    bool interlaced = false;
    bool transparency = false;
};
std::string pngFile(const PngRecipe& recipe, std::uint32_t seed);

// A JPEG file through libjpeg, of a smooth picture with noise. `components` 1 (grey), 3 (RGB
// input) or 4 (CMYK input); `storedAs` the colour space stored: "ycc", "rgb", "cmyk", "ycck" or
// "grey".
struct JpegRecipe {
    int width = 37;
    int height = 23;
    int components = 3;
    const char* storedAs = "ycc";
    bool progressive = false;
    bool arithmetic = false;
    bool fullChroma = false;
    int restartRows = 0;
};
std::string jpegFile(const JpegRecipe& recipe, std::uint32_t seed);

// A TIFF file through libtiff: `pages` pages of `bits` bits and `samples` samples a pixel.
struct TiffRecipe {
    int width = 37;
    int height = 23;
    int bits = 8;
    int samples = 1;
    int photometric = 1;   // PHOTOMETRIC_*
    int compression = 1;   // COMPRESSION_*
    int sampleFormat = 1;  // SAMPLEFORMAT_*
    int extraSample = -1;  // EXTRASAMPLE_* for the sample after grey or RGB, -1 for none
    int planar = 1;        // PLANARCONFIG_*
    int orientation = 0;   // ORIENTATION_*, 0 for none
    int tile = 0;          // side of square tiles, 0 for strips
    int rowsPerStrip = 0;  // 0 for libtiff's default
    bool mostSignificantFirst = false;
    bool big = false;
    int pages = 1;
};
std::string tiffFile(const TiffRecipe& recipe, const std::string& scratchPath, std::uint32_t seed);

// A BMP file by hand. `headerSize` 40 (BITMAPINFOHEADER), 108 or 124 (V4, V5) or 12 (OS/2);
// `compression` 0 (none), 1 (RLE8), 2 (RLE4) or 3 (bit fields, with `masks` red, green and
// blue after the header); a palette of `paletteSize` entries (0: all that the bits index),
// grey when `greyPalette`.
struct BmpRecipe {
    int width = 37;
    int height = 23;
    int bits = 24;
    int compression = 0;
    int headerSize = 40;
    int paletteSize = 0;
    bool greyPalette = false;
    bool topDown = false;
    std::vector<std::uint32_t> masks;
};
std::string bmpFile(const BmpRecipe& recipe, std::uint32_t seed);

// A PNM file by hand: magic "P1" to "P6", the largest sample value `largest` (ignored for
// bitmaps), a comment in the header when `comment`, and for the text forms `trailing`, what
// follows the last number.
struct PnmRecipe {
    int width = 37;
    int height = 23;
    const char* magic = "P6";
    int largest = 255;
    bool comment = false;
    const char* trailing = "\n";
};
std::string pnmFile(const PnmRecipe& recipe, std::uint32_t seed);

}  // namespace tamrel::test
