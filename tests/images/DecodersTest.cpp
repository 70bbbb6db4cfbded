// tamrel's own decoders against OpenCV's: over a corpus of every format, depth and channel count
// the tools accept, the pixels must be OpenCV's, byte for byte, in both ways tamrel reads images;
// and what they leave to OpenCV must reach it.

#include <gtest/gtest.h>

#include <png.h>
#include <tiffio.h>

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "images/Decoding.h"
#include "images/ImageCorpus.h"
#include "images/ImageFiles.h"
#include "images/OpenCvCodecs.h"
#include "io/FileError.h"
#include "support/SameBytes.h"
#include "support/ScratchDir.h"

namespace tamrel::test {
namespace {

enum class Route {
    // tamrel's decoder gives the pixels, or refuses the file as OpenCV's decoder does.
    native,
    // The file goes to OpenCV's decoders.
    openCv,
    // The file goes to OpenCV's decoders in the stored mode only.
    openCvWhenStored,
};

// What tamrel's pixels are compared with.
enum class Reference {
    // cv::imdecode of the file's bytes, as tamrel used to decode every file.
    memory,
    // cv::imread of the file: OpenCV's imdecode refuses tiled TIFF files of 8-bit samples, for
    // its reader of memory fails on them, while its reader of files reads them.
    file,
    // None in the stored mode: OpenCV reads 16-bit TIFF planes stored apart as if they were
    // interleaved, past what it filled of its buffer, and gives other pixels from run to run.
    noneWhenStored,
};

struct Case {
    std::string name;
    std::string bytes;
    Route route;
    Reference reference = Reference::memory;
};

const char* modeName(ReadMode mode) {
    return mode == ReadMode::colour ? "colour" : "stored";
}

int flagsOf(ReadMode mode) {
    return mode == ReadMode::colour ? cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION
                                    : cv::IMREAD_UNCHANGED;
}

std::string describe(const cv::Mat& image) {
    if (image.empty()) {
        return "no image";
    }
    return std::to_string(image.cols) + " x " + std::to_string(image.rows) + ", depth " +
           std::to_string(image.depth()) + ", " + std::to_string(image.channels()) + " channels";
}

// A baseline JPEG file with its Huffman tables taken out, as Motion JPEG frames are stored.
std::string withoutHuffmanTables(const std::string& jpeg) {
    std::string out = jpeg.substr(0, 2);
    std::size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        if (marker == 0xDA) {
            break;
        }
        const std::size_t length = (static_cast<unsigned char>(jpeg[at + 2]) << 8) |
                                   static_cast<unsigned char>(jpeg[at + 3]);
        if (marker != 0xC4) {
            out += jpeg.substr(at, length + 2);
        }
        at += length + 2;
    }
    return out + jpeg.substr(at);
}

std::string encodedByOpenCv(const std::string& extension, const cv::Mat& image) {
    std::vector<unsigned char> bytes;
    try {
        if (!cv::imencode(extension, image, bytes)) {
            return "";
        }
    } catch (const cv::Exception&) {
        // An encoder that this build of OpenCV lacks, or that refuses so small an image.
        return "";
    }
    return std::string(bytes.begin(), bytes.end());
}

std::vector<Case> corpus(const ScratchDir& dir) {
    std::vector<Case> cases;
    std::uint32_t seed = 1;
    const auto add = [&](const std::string& name, const std::string& bytes, Route route,
                         Reference reference = Reference::memory) {
        cases.push_back({name, bytes, route, reference});
    };

    // PNG: every colour type and bit depth, interlaced, with transparency.
    struct PngVariant {
        const char* name;
        int colourType;
        int bitDepth;
    };
    const PngVariant pngVariants[] = {
        {"grey1", PNG_COLOR_TYPE_GRAY, 1},
        {"grey2", PNG_COLOR_TYPE_GRAY, 2},
        {"grey4", PNG_COLOR_TYPE_GRAY, 4},
        {"grey8", PNG_COLOR_TYPE_GRAY, 8},
        {"grey16", PNG_COLOR_TYPE_GRAY, 16},
        {"grey-alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
        {"grey-alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
        {"rgb8", PNG_COLOR_TYPE_RGB, 8},
        {"rgb16", PNG_COLOR_TYPE_RGB, 16},
        {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8},
        {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16},
        {"palette1", PNG_COLOR_TYPE_PALETTE, 1},
        {"palette2", PNG_COLOR_TYPE_PALETTE, 2},
        {"palette4", PNG_COLOR_TYPE_PALETTE, 4},
        {"palette8", PNG_COLOR_TYPE_PALETTE, 8},
    };
    for (const PngVariant& v : pngVariants) {
        PngRecipe recipe;
        recipe.colourType = v.colourType;
        recipe.bitDepth = v.bitDepth;
        add(std::string(v.name) + ".png", pngFile(recipe, seed++), Route::native);
        if (v.colourType != PNG_COLOR_TYPE_GRAY_ALPHA && v.colourType != PNG_COLOR_TYPE_RGB_ALPHA) {
            recipe.transparency = true;
            add(std::string(v.name) + "-trns.png", pngFile(recipe, seed++), Route::native);
        }
    }
    for (int colourType : {PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_PALETTE}) {
        PngRecipe recipe;
        recipe.colourType = colourType;
        recipe.bitDepth = colourType == PNG_COLOR_TYPE_GRAY ? 4 : 8;
        recipe.interlaced = true;
        add("interlaced" + std::to_string(colourType) + ".png", pngFile(recipe, seed++),
            Route::native);
    }

    // JPEG: grey, colour, stored as RGB, CMYK and YCCK; baseline, progressive, arithmetic,
    // restart markers, full chroma; and a frame without Huffman tables.
    struct JpegVariant {
        const char* name;
        JpegRecipe recipe;
    };
    JpegVariant jpegVariants[] = {
        {"baseline.jpg", {}},    {"grey.jpg", {}},
        {"progressive.jpg", {}}, {"grey-progressive.jpg", {}},
        {"arithmetic.jpg", {}},  {"restarts.jpg", {}},
        {"full-chroma.jpg", {}}, {"stored-rgb.jpg", {}},
        {"cmyk.jpg", {}},        {"ycck.jpg", {}},
        {"odd-size.jpg", {}},
    };
    jpegVariants[1].recipe.components = 1;
    jpegVariants[2].recipe.progressive = true;
    jpegVariants[3].recipe.components = 1;
    jpegVariants[3].recipe.progressive = true;
    jpegVariants[4].recipe.arithmetic = true;
    jpegVariants[5].recipe.restartRows = 1;
    jpegVariants[6].recipe.fullChroma = true;
    jpegVariants[7].recipe.storedAs = "rgb";
    jpegVariants[8].recipe.components = 4;
    jpegVariants[8].recipe.storedAs = "cmyk";
    jpegVariants[9].recipe.components = 4;
    jpegVariants[9].recipe.storedAs = "ycck";
    jpegVariants[10].recipe.width = 1;
    jpegVariants[10].recipe.height = 33;
    for (const JpegVariant& v : jpegVariants) {
        add(v.name, jpegFile(v.recipe, seed++), Route::native);
    }
    {
        cv::Mat picture(23, 37, CV_8UC3);
        cv::randu(picture, 0, 256);
        add("motion-frame.jpg", withoutHuffmanTables(encodedByOpenCv(".jpg", picture)),
            Route::openCv);
    }

    // TIFF: depths, channels, palettes, compressions, tiles, strips, byte orders, pages.
    struct TiffVariant {
        std::string name;
        TiffRecipe recipe;
        Route route;
        Reference reference;
    };
    std::vector<TiffVariant> tiffVariants;
    const auto tiff = [&](const std::string& name, Route route,
                          const std::function<void(TiffRecipe&)>& set,
                          Reference reference = Reference::memory) {
        TiffRecipe recipe;
        set(recipe);
        tiffVariants.push_back({name, recipe, route, reference});
    };
    tiff("grey8.tif", Route::native, [](TiffRecipe&) {});
    tiff("grey16.tif", Route::native, [](TiffRecipe& s) { s.bits = 16; });
    tiff("grey1.tif", Route::native, [](TiffRecipe& s) { s.bits = 1; });
    tiff("white-is-zero.tif", Route::native, [](TiffRecipe& s) { s.photometric = 0; });
    tiff("grey-alpha8.tif", Route::native, [](TiffRecipe& s) {
        s.samples = 2;
        s.extraSample = EXTRASAMPLE_UNASSALPHA;
    });
    tiff("rgb8.tif", Route::native, [](TiffRecipe& s) {
        s.samples = 3;
        s.photometric = PHOTOMETRIC_RGB;
    });
    tiff("rgb16.tif", Route::native, [](TiffRecipe& s) {
        s.samples = 3;
        s.bits = 16;
        s.photometric = PHOTOMETRIC_RGB;
    });
    for (int extra : {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_ASSOCALPHA, EXTRASAMPLE_UNSPECIFIED}) {
        for (int bits : {8, 16}) {
            const std::string name =
                "rgba" + std::to_string(bits) + "-extra" + std::to_string(extra) + ".tif";
            tiff(name, Route::native, [extra, bits](TiffRecipe& s) {
                s.samples = 4;
                s.bits = bits;
                s.photometric = PHOTOMETRIC_RGB;
                s.extraSample = extra;
            });
        }
    }
    tiff("palette8.tif", Route::native, [](TiffRecipe& s) { s.photometric = PHOTOMETRIC_PALETTE; });
    tiff("palette1.tif", Route::native, [](TiffRecipe& s) {
        s.photometric = PHOTOMETRIC_PALETTE;
        s.bits = 1;
    });
    tiff("palette4.tif", Route::openCv, [](TiffRecipe& s) {
        s.photometric = PHOTOMETRIC_PALETTE;
        s.bits = 4;
    });
    tiff("lzw.tif", Route::native, [](TiffRecipe& s) {
        s.samples = 3;
        s.photometric = PHOTOMETRIC_RGB;
        s.compression = COMPRESSION_LZW;
    });
    tiff("deflate16.tif", Route::native, [](TiffRecipe& s) {
        s.bits = 16;
        s.compression = COMPRESSION_ADOBE_DEFLATE;
    });
    tiff("packbits.tif", Route::native,
         [](TiffRecipe& s) { s.compression = COMPRESSION_PACKBITS; });
    tiff("jpeg-ycbcr.tif", Route::native, [](TiffRecipe& s) {
        s.samples = 3;
        s.photometric = PHOTOMETRIC_YCBCR;
        s.compression = COMPRESSION_JPEG;
        s.rowsPerStrip = 16;
    });
    tiff(
        "tiled8.tif", Route::native,
        [](TiffRecipe& s) {
            s.samples = 3;
            s.photometric = PHOTOMETRIC_RGB;
            s.tile = 16;
        },
        Reference::file);
    tiff(
        "tiled-grey8.tif", Route::native,
        [](TiffRecipe& s) {
            s.tile = 32;
            s.compression = COMPRESSION_LZW;
        },
        Reference::file);
    tiff("tiled16.tif", Route::native, [](TiffRecipe& s) {
        s.samples = 4;
        s.bits = 16;
        s.photometric = PHOTOMETRIC_RGB;
        s.extraSample = EXTRASAMPLE_UNASSALPHA;
        s.tile = 16;
        s.compression = COMPRESSION_ADOBE_DEFLATE;
    });
    tiff("strips-of-5.tif", Route::native, [](TiffRecipe& s) {
        s.samples = 3;
        s.photometric = PHOTOMETRIC_RGB;
        s.rowsPerStrip = 5;
    });
    tiff("strips16-of-5.tif", Route::native, [](TiffRecipe& s) {
        s.bits = 16;
        s.rowsPerStrip = 5;
    });
    tiff("one-strip.tif", Route::native, [](TiffRecipe& s) { s.rowsPerStrip = 1000; });
    tiff("motorola16.tif", Route::native, [](TiffRecipe& s) {
        s.samples = 3;
        s.bits = 16;
        s.photometric = PHOTOMETRIC_RGB;
        s.mostSignificantFirst = true;
    });
    tiff("big.tif", Route::native, [](TiffRecipe& s) {
        s.samples = 3;
        s.photometric = PHOTOMETRIC_RGB;
        s.big = true;
    });
    tiff("planes8.tif", Route::native, [](TiffRecipe& s) {
        s.samples = 3;
        s.photometric = PHOTOMETRIC_RGB;
        s.planar = PLANARCONFIG_SEPARATE;
    });
    tiff("pages.tif", Route::native, [](TiffRecipe& s) {
        s.samples = 3;
        s.photometric = PHOTOMETRIC_RGB;
        s.pages = 3;
    });
    tiff(
        "planes16.tif", Route::openCvWhenStored,
        [](TiffRecipe& s) {
            s.samples = 3;
            s.bits = 16;
            s.photometric = PHOTOMETRIC_RGB;
            s.planar = PLANARCONFIG_SEPARATE;
        },
        Reference::noneWhenStored);
    tiff("grey-alpha16.tif", Route::openCvWhenStored, [](TiffRecipe& s) {
        s.samples = 2;
        s.bits = 16;
        s.extraSample = EXTRASAMPLE_UNASSALPHA;
    });
    tiff("bottom-left.tif", Route::openCv,
         [](TiffRecipe& s) { s.orientation = ORIENTATION_BOTLEFT; });
    tiff("float.tif", Route::openCv, [](TiffRecipe& s) {
        s.bits = 32;
        s.sampleFormat = SAMPLEFORMAT_IEEEFP;
    });
    tiff("signed16.tif", Route::openCv, [](TiffRecipe& s) {
        s.bits = 16;
        s.sampleFormat = SAMPLEFORMAT_INT;
    });
    tiff("cmyk.tif", Route::openCv, [](TiffRecipe& s) {
        s.samples = 4;
        s.photometric = PHOTOMETRIC_SEPARATED;
    });
    for (const TiffVariant& v : tiffVariants) {
        add(v.name, tiffFile(v.recipe, dir.file(v.name), seed++), v.route, v.reference);
    }

    // BMP: palettes of 1, 4 and 8 bits (colour and grey, shorter than the bits index), 16,
    // 24 and 32 bits, bit fields, top-down; run-length and OS/2 files go to OpenCV.
    struct BmpVariant {
        std::string name;
        BmpRecipe recipe;
        Route route;
    };
    std::vector<BmpVariant> bmpVariants;
    const auto bmp = [&](const std::string& name, Route route,
                         const std::function<void(BmpRecipe&)>& set) {
        BmpRecipe recipe;
        set(recipe);
        bmpVariants.push_back({name, recipe, route});
    };
    bmp("rgb24.bmp", Route::native, [](BmpRecipe&) {});
    bmp("top-down24.bmp", Route::native, [](BmpRecipe& s) { s.topDown = true; });
    bmp("rgb32.bmp", Route::native, [](BmpRecipe& s) { s.bits = 32; });
    bmp("fields32.bmp", Route::native, [](BmpRecipe& s) {
        s.bits = 32;
        s.compression = 3;
        s.headerSize = 124;
    });
    bmp("fields32-info.bmp", Route::native, [](BmpRecipe& s) {
        s.bits = 32;
        s.compression = 3;
        s.masks = {0xFF0000, 0xFF00, 0xFF};
    });
    bmp("fields565.bmp", Route::native, [](BmpRecipe& s) {
        s.bits = 16;
        s.compression = 3;
        s.masks = {0xF800, 0x7E0, 0x1F};
    });
    bmp("fields555.bmp", Route::native, [](BmpRecipe& s) {
        s.bits = 16;
        s.compression = 3;
        s.masks = {0x7C00, 0x3E0, 0x1F};
    });
    bmp("rgb16.bmp", Route::native, [](BmpRecipe& s) { s.bits = 16; });
    bmp("rgb15.bmp", Route::native, [](BmpRecipe& s) { s.bits = 15; });
    for (int bits : {1, 4, 8}) {
        for (bool grey : {false, true}) {
            bmp("palette" + std::to_string(bits) + (grey ? "-grey" : "") + ".bmp", Route::native,
                [bits, grey](BmpRecipe& s) {
                    s.bits = bits;
                    s.greyPalette = grey;
                });
        }
    }
    bmp("short-palette8.bmp", Route::native, [](BmpRecipe& s) {
        s.bits = 8;
        s.paletteSize = 20;
    });
    bmp("short-grey-palette4.bmp", Route::native, [](BmpRecipe& s) {
        s.bits = 4;
        s.paletteSize = 5;
        s.greyPalette = true;
        s.topDown = true;
    });
    bmp("rle8.bmp", Route::openCv, [](BmpRecipe& s) {
        s.bits = 8;
        s.compression = 1;
        s.paletteSize = 30;
    });
    bmp("rle4.bmp", Route::openCv, [](BmpRecipe& s) {
        s.bits = 4;
        s.compression = 2;
    });
    bmp("os2-24.bmp", Route::openCv, [](BmpRecipe& s) { s.headerSize = 12; });
    bmp("os2-8.bmp", Route::openCv, [](BmpRecipe& s) {
        s.headerSize = 12;
        s.bits = 8;
    });
    for (const BmpVariant& v : bmpVariants) {
        add(v.name, bmpFile(v.recipe, seed++), v.route);
    }
    {
        cv::Mat colour(23, 37, CV_8UC3);
        cv::randu(colour, 0, 256);
        cv::Mat grey(23, 37, CV_8UC1);
        cv::randu(grey, 0, 256);
        add("opencv-colour.bmp", encodedByOpenCv(".bmp", colour), Route::native);
        add("opencv-grey.bmp", encodedByOpenCv(".bmp", grey), Route::native);
    }

    // PNM: every magic, binary and text, 8 and 16 bits, a largest value below 255, comments,
    // and text files whose last number ends the file.
    struct PnmVariant {
        const char* name;
        PnmRecipe recipe;
    };
    PnmVariant pnmVariants[] = {
        {"bits.pbm", {}},      {"bits-text.pbm", {}},    {"grey.pgm", {}},
        {"grey-text.pgm", {}}, {"grey16.pgm", {}},       {"grey16-text.pgm", {}},
        {"colour.ppm", {}},    {"colour-text.ppm", {}},  {"colour16.ppm", {}},
        {"grey100.pgm", {}},   {"grey100-text.pgm", {}}, {"commented.ppm", {}},
        {"bits-end.pbm", {}},  {"grey-end.pgm", {}},     {"colour-end.ppm", {}},
        {"odd-bits.pbm", {}},
    };
    const char* magics[] = {"P4", "P1", "P5", "P2", "P5", "P2", "P6", "P3",
                            "P6", "P5", "P2", "P6", "P1", "P2", "P3", "P4"};
    for (std::size_t i = 0; i < std::size(pnmVariants); ++i) {
        pnmVariants[i].recipe.magic = magics[i];
    }
    pnmVariants[4].recipe.largest = 65535;
    pnmVariants[5].recipe.largest = 1000;
    pnmVariants[8].recipe.largest = 4095;
    pnmVariants[9].recipe.largest = 100;
    pnmVariants[10].recipe.largest = 100;
    pnmVariants[11].recipe.comment = true;
    for (std::size_t i = 12; i < 15; ++i) {
        pnmVariants[i].recipe.trailing = "";
    }
    pnmVariants[15].recipe.width = 9;
    for (const PnmVariant& v : pnmVariants) {
        add(v.name, pnmFile(v.recipe, seed++), Route::native);
    }

    // Damage that the decoders meet alike: scan data changed midway (libjpeg fills in what it
    // cannot decode and goes on), a PNG chunk whose checksum is wrong, a binary PNM file that
    // ends a row early.
    {
        std::string jpeg = jpegFile(JpegRecipe{}, seed++);
        for (std::size_t i = jpeg.size() / 2; i < jpeg.size() / 2 + 40; i += 3) {
            jpeg[i] = static_cast<char>(jpeg[i] ^ 0x5A);
        }
        add("corrupt.jpg", jpeg, Route::native);
        std::string png = pngFile(PngRecipe{}, seed++);
        png[png.size() - 20] = static_cast<char>(png[png.size() - 20] ^ 1);
        add("bad-checksum.png", png, Route::native);
        PnmRecipe pnm;
        pnm.magic = "P5";
        add("short.pgm", pnmFile(pnm, seed++).substr(0, 200), Route::native);
    }

    // Formats that OpenCV's decoders alone read, each as far as its encoders write it.
    cv::Mat colour(80, 96, CV_8UC3);
    cv::randu(colour, 0, 256);
    cv::Mat floats(80, 96, CV_32FC3);
    cv::randu(floats, 0, 1);
    for (const char* extension : {".webp", ".ras", ".pam", ".jp2", ".sr"}) {
        const std::string bytes = encodedByOpenCv(extension, colour);
        if (!bytes.empty()) {
            add(std::string("other") + extension, bytes, Route::openCv);
        }
    }
    for (const char* extension : {".hdr", ".pfm", ".exr"}) {
        const std::string bytes = encodedByOpenCv(extension, floats);
        if (!bytes.empty()) {
            add(std::string("float") + extension, bytes, Route::openCv);
        }
    }
    return cases;
}

// Guards every native decoder against OpenCV's: for each file of the corpus and both read
// modes, tamrel's decoder gives OpenCV's pixels (or refuses what OpenCV refuses) where it
// decodes the file, leaves to OpenCV what it was meant to, and readImageFile gives OpenCV's
// pixels either way.
TEST(Decoders, ThePixelsOfEveryFileAreOpenCvs) {
    const ScratchDir dir;
    const std::vector<Case> cases = corpus(dir);
    for (const Case& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.name;
        const FileBytes bytes(c.bytes.begin(), c.bytes.end());
        dir.writeBytes(c.name, c.bytes);
        for (ReadMode mode : {ReadMode::colour, ReadMode::stored}) {
            SCOPED_TRACE(c.name + ", " + modeName(mode));
            const bool stored = mode == ReadMode::stored;
            const Decoded native = decodeNatively(bytes, mode);
            if (c.route == Route::native || (c.route == Route::openCvWhenStored && !stored)) {
                EXPECT_TRUE(native.has_value()) << "left to OpenCV";
            } else {
                EXPECT_FALSE(native.has_value()) << "decoded by tamrel: " << describe(*native);
            }
            if (c.reference == Reference::noneWhenStored && stored) {
                continue;
            }
            const cv::Mat expected = c.reference == Reference::file
                                         ? cv::imread(dir.file(c.name), flagsOf(mode))
                                         : cv::imdecode(bytes, flagsOf(mode));
            if (native) {
                EXPECT_TRUE(sameBytes(*native, expected))
                    << "tamrel: " << describe(*native) << "; OpenCV: " << describe(expected);
            }
            cv::Mat read;
            try {
                read = readImageFile(dir.file(c.name), flagsOf(mode));
            } catch (const FileError& error) {
                EXPECT_TRUE(expected.empty()) << error.what();
                continue;
            }
            EXPECT_TRUE(sameBytes(read, expected))
                << "read: " << describe(read) << "; OpenCV: " << describe(expected);
        }
    }
}

// Guards the corpus itself: the native files must be read by OpenCV, or the comparison above
// would compare two refusals. Those that OpenCV refuses are named here, for tamrel refuses them
// too: text files of grey or colour whose last number ends the file, a palette TIFF file of 4
// bits, a BMP file that declares 15 bits a pixel, and the damaged PNG and PNM files.
TEST(Decoders, OpenCvReadsTheCorpusButForWhatItRefuses) {
    const ScratchDir dir;
    // Written by corpus(), for the cases that OpenCV reads from a file.
    const std::vector<std::string> refused = {"grey-end.pgm", "colour-end.ppm",   "palette4.tif",
                                              "rgb15.bmp",    "bad-checksum.png", "short.pgm"};
    for (const Case& c : corpus(dir)) {
        SCOPED_TRACE(c.name);
        const FileBytes bytes(c.bytes.begin(), c.bytes.end());
        const bool read =
            !(c.reference == Reference::file ? cv::imread(dir.file(c.name), cv::IMREAD_UNCHANGED)
                                             : cv::imdecode(bytes, cv::IMREAD_UNCHANGED))
                 .empty();
        const bool expected = std::find(refused.begin(), refused.end(), c.name) == refused.end();
        EXPECT_EQ(read, expected);
    }
}

// Guards the pages of a multi-page TIFF file: each is read as OpenCV reads it, pages that
// tamrel decodes and pages left to OpenCV alike, in order.
TEST(Decoders, EveryPageOfATiffFileIsReadAsOpenCvReadsIt) {
    const ScratchDir dir;
    TiffRecipe recipe;
    recipe.samples = 3;
    recipe.photometric = PHOTOMETRIC_RGB;
    recipe.pages = 4;
    const std::string native = tiffFile(recipe, dir.file("native.tif"), 7);
    recipe.orientation = ORIENTATION_BOTLEFT;
    const std::string flipped = tiffFile(recipe, dir.file("flipped.tif"), 8);
    for (const std::string name : {"native.tif", "flipped.tif"}) {
        for (ReadMode mode : {ReadMode::colour, ReadMode::stored}) {
            SCOPED_TRACE(name + ", " + modeName(mode));
            std::vector<cv::Mat> expected;
            ASSERT_TRUE(cv::imreadmulti(dir.file(name), expected, flagsOf(mode)));
            const std::vector<cv::Mat> pages = readImagePages(dir.file(name), flagsOf(mode));
            ASSERT_EQ(pages.size(), expected.size());
            ASSERT_EQ(pages.size(), 4u);
            for (std::size_t i = 0; i < pages.size(); ++i) {
                EXPECT_TRUE(sameBytes(pages[i], expected[i])) << "page " << i;
            }
            EXPECT_EQ(pages[1].cols, recipe.width - 1);
        }
    }
    const std::vector<cv::Mat> single =
        readImagePages(dir.file("native.tif"), cv::IMREAD_UNCHANGED);
    dir.writeImage("one.png", single[2]);
    const std::vector<cv::Mat> png = readImagePages(dir.file("one.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(png.size(), 1u);
    EXPECT_TRUE(sameBytes(png[0], single[2]));
}

}  // namespace
}  // namespace tamrel::test
