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

std::vector<unsigned char> randomBytes(std::size_t count, std::mt19937& random) {
    std::vector<unsigned char> bytes(count);
    for (unsigned char& byte : bytes) {
        byte = static_cast<unsigned char>(random() & 0xFF);
    }
    return bytes;
}

void append(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

void appendPng(png_structp png, png_bytep data, png_size_t count) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), count);
}

void flushNothing(png_structp) {}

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

std::string pngFile(const PngSpec& spec, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng failed to write the test file");
    }
    png_set_write_fn(png, &out, appendPng, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(spec.width),
                 static_cast<png_uint_32>(spec.height), spec.bitDepth, spec.colourType,
                 spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    const std::size_t rowBytes =
        (static_cast<std::size_t>(spec.width) * pngChannels(spec.colourType) * spec.bitDepth + 7) /
        8;
    std::vector<std::vector<unsigned char>> rows;
    for (int y = 0; y < spec.height; ++y) {
        rows.push_back(randomBytes(rowBytes, random));
    }
    std::vector<png_color> palette;
    if (spec.colourType == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < 1 << spec.bitDepth; ++i) {
            palette.push_back(png_color{static_cast<png_byte>(random()),
                                        static_cast<png_byte>(random()),
                                        static_cast<png_byte>(random())});
        }
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    }
    if (spec.transparency) {
        if (spec.colourType == PNG_COLOR_TYPE_PALETTE) {
            std::vector<png_byte> alphas = {0, 128, 255, 7};
            alphas.resize(std::min<std::size_t>(alphas.size(), palette.size()));
            png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
        } else {
            // The colour or grey of the first pixel, which is then transparent.
            png_color_16 colour{};
            const unsigned char* first = rows[0].data();
            const auto sample = [&](int i) -> png_uint_16 {
                if (spec.bitDepth == 16) {
                    return static_cast<png_uint_16>((first[2 * i] << 8) | first[2 * i + 1]);
                }
                if (spec.bitDepth < 8) {
                    return static_cast<png_uint_16>(first[0] >> (8 - spec.bitDepth));
                }
                return first[i];
            };
            if (spec.colourType == PNG_COLOR_TYPE_GRAY) {
                colour.gray = sample(0);
            } else {
                colour.red = sample(0);
                colour.green = sample(1);
                colour.blue = sample(2);
            }
            png_set_tRNS(png, info, nullptr, 0, &colour);
        }
    }
    png_write_info(png, info);
    std::vector<png_bytep> pointers;
    for (auto& row : rows) {
        pointers.push_back(row.data());
    }
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::string jpegFile(const JpegSpec& spec, std::uint32_t seed) {
    std::mt19937 random(seed);
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(spec.width);
    info.image_height = static_cast<JDIMENSION>(spec.height);
    info.input_components = spec.components;
    info.in_color_space = spec.components == 1   ? JCS_GRAYSCALE
                          : spec.components == 3 ? JCS_RGB
                                                 : JCS_CMYK;
    jpeg_set_defaults(&info);
    const std::string stored = spec.storedAs;
    jpeg_set_colorspace(&info, stored == "rgb"    ? JCS_RGB
                               : stored == "cmyk" ? JCS_CMYK
                               : stored == "ycck" ? JCS_YCCK
                               : stored == "grey"
                                   ? JCS_GRAYSCALE
                                   : (spec.components == 1 ? JCS_GRAYSCALE : JCS_YCbCr));
    jpeg_set_quality(&info, 90, TRUE);
    if (spec.progressive) {
        jpeg_simple_progression(&info);
    }
    info.arith_code = spec.arithmetic ? TRUE : FALSE;
    info.restart_in_rows = spec.restartRows;
    if (spec.fullChroma) {
        for (int c = 0; c < info.num_components; ++c) {
            info.comp_info[c].h_samp_factor = 1;
            info.comp_info[c].v_samp_factor = 1;
        }
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(spec.width) * spec.components);
    while (info.next_scanline < info.image_height) {
        const int y = static_cast<int>(info.next_scanline);
        for (int x = 0; x < spec.width; ++x) {
            for (int c = 0; c < spec.components; ++c) {
                const double wave = 127 + 100 * std::sin(0.3 * x + 0.2 * y + c);
                row[static_cast<std::size_t>(x * spec.components + c)] =
                    static_cast<JSAMPLE>(std::lround(wave) + static_cast<int>(random() % 21) - 10);
            }
        }
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    std::string out(reinterpret_cast<char*>(buffer), size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

std::string tiffFile(const TiffSpec& spec, const std::string& scratchPath, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string mode = "w";
    mode += spec.mostSignificantFirst ? "b" : "l";
    if (spec.big) {
        mode += "8";
    }
    TIFF* tiff = TIFFOpen(scratchPath.c_str(), mode.c_str());
    if (tiff == nullptr) {
        throw std::runtime_error("libtiff cannot create " + scratchPath);
    }
    for (int page = 0; page < spec.pages; ++page) {
        // Each page a little smaller than the one before, so that pages differ in size.
        const auto width = static_cast<std::uint32_t>(spec.width - page);
        const auto height = static_cast<std::uint32_t>(spec.height - 2 * page);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, spec.bits);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, spec.samples);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, spec.photometric);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, spec.compression);
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, spec.sampleFormat);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, spec.planar);
        if (spec.orientation != 0) {
            TIFFSetField(tiff, TIFFTAG_ORIENTATION, spec.orientation);
        }
        if (spec.extraSample >= 0) {
            const std::uint16_t extra[] = {static_cast<std::uint16_t>(spec.extraSample)};
            TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
        if (spec.compression == COMPRESSION_JPEG) {
            TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 90);
            if (spec.photometric == PHOTOMETRIC_YCBCR) {
                TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            }
        }
        std::vector<std::uint16_t> map[3];
        if (spec.photometric == PHOTOMETRIC_PALETTE) {
            for (auto& channel : map) {
                for (int i = 0; i < 1 << spec.bits; ++i) {
                    channel.push_back(static_cast<std::uint16_t>(random()));
                }
            }
            TIFFSetField(tiff, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
        }
        if (spec.pages > 1) {
            TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(tiff, TIFFTAG_PAGENUMBER, page, spec.pages);
        }
        const int planes = spec.planar == PLANARCONFIG_SEPARATE ? spec.samples : 1;
        const int samplesPerPlane = spec.planar == PLANARCONFIG_SEPARATE ? 1 : spec.samples;
        // Random samples but for JPEG compression, which wants a picture.
        const auto fill = [&](std::vector<unsigned char>& bytes, std::uint32_t x0, std::uint32_t y0,
                              std::uint32_t rowPixels) {
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (spec.compression == COMPRESSION_JPEG) {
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
        if (spec.tile > 0) {
            TIFFSetField(tiff, TIFFTAG_TILEWIDTH, spec.tile);
            TIFFSetField(tiff, TIFFTAG_TILELENGTH, spec.tile);
            std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(tiff)));
            for (int plane = 0; plane < planes; ++plane) {
                for (std::uint32_t y = 0; y < height; y += static_cast<std::uint32_t>(spec.tile)) {
                    for (std::uint32_t x = 0; x < width;
                         x += static_cast<std::uint32_t>(spec.tile)) {
                        fill(tile, x, y, static_cast<std::uint32_t>(spec.tile));
                        TIFFWriteTile(tiff, tile.data(), x, y, 0,
                                      static_cast<std::uint16_t>(plane));
                    }
                }
            }
        } else {
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP,
                         spec.rowsPerStrip > 0 ? static_cast<std::uint32_t>(spec.rowsPerStrip)
                                               : TIFFDefaultStripSize(tiff, 0));
            std::vector<unsigned char> row(static_cast<std::size_t>(TIFFScanlineSize(tiff)));
            for (int plane = 0; plane < planes; ++plane) {
                for (std::uint32_t y = 0; y < height; ++y) {
                    fill(row, 0, y, width);
                    TIFFWriteScanline(tiff, row.data(), y, static_cast<std::uint16_t>(plane));
                }
            }
        }
        TIFFWriteDirectory(tiff);
    }
    TIFFClose(tiff);
    std::ifstream in(scratchPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string bmpFile(const BmpSpec& spec, std::uint32_t seed) {
    std::mt19937 random(seed);
    const int paletteSize =
        spec.bits <= 8 ? (spec.paletteSize > 0 ? spec.paletteSize : 1 << spec.bits) : 0;
    const bool os2 = spec.headerSize == 12;
    std::string palette;
    for (int i = 0; i < paletteSize; ++i) {
        const auto grey = static_cast<char>(random());
        for (int c = 0; c < 3; ++c) {
            palette.push_back(spec.greyPalette ? grey : static_cast<char>(random()));
        }
        if (!os2) {
            palette.push_back('\0');
        }
    }
    std::string masks;
    for (std::uint32_t mask : spec.masks) {
        append(masks, mask, 4);
    }
    std::string pixels;
    const int rows = spec.height;
    if (spec.compression == 1 || spec.compression == 2) {
        // Runs and literal stretches of random indices within the palette, row by row.
        const int perByte = spec.compression == 1 ? 1 : 2;
        const auto index = [&] { return static_cast<int>(random() % paletteSize); };
        const auto pair = [&] { return perByte == 1 ? index() : (index() << 4) | index(); };
        for (int y = 0; y < rows; ++y) {
            int x = 0;
            while (x < spec.width) {
                const int left = spec.width - x;
                if (random() % 2 == 0 || left < 3) {
                    const int run = std::min(left, 1 + static_cast<int>(random() % 9));
                    pixels.push_back(static_cast<char>(run));
                    pixels.push_back(static_cast<char>(pair()));
                    x += run;
                } else {
                    const int count = std::min(left, 3 + static_cast<int>(random() % 7));
                    pixels.push_back('\0');
                    pixels.push_back(static_cast<char>(count));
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
            pixels.append(y + 1 == rows ? std::string("\0\1", 2) : std::string("\0\0", 2));
        }
    } else {
        const int pitch = ((spec.width * (spec.bits == 15 ? 16 : spec.bits) + 7) / 8 + 3) & ~3;
        for (int y = 0; y < rows; ++y) {
            std::vector<unsigned char> row = randomBytes(static_cast<std::size_t>(pitch), random);
            if (spec.bits <= 8 && paletteSize < 1 << spec.bits) {
                // Indices within the palette, packed as the bits say.
                std::fill(row.begin(), row.end(), 0);
                const int perByte = 8 / spec.bits;
                for (int x = 0; x < spec.width; ++x) {
                    const int index = static_cast<int>(random() % paletteSize);
                    const int shift = 8 - spec.bits * (x % perByte + 1);
                    row[static_cast<std::size_t>(x / perByte)] |=
                        static_cast<unsigned char>(index << shift);
                }
            }
            pixels.append(row.begin(), row.end());
        }
    }
    const auto offset =
        static_cast<std::uint32_t>(14 + spec.headerSize + masks.size() + palette.size());
    std::string out = "BM";
    append(out, offset + static_cast<std::uint32_t>(pixels.size()), 4);
    append(out, 0, 4);
    append(out, offset, 4);
    append(out, static_cast<std::uint32_t>(spec.headerSize), 4);
    if (os2) {
        append(out, static_cast<std::uint32_t>(spec.width), 2);
        append(out, static_cast<std::uint32_t>(spec.height), 2);
        append(out, 1, 2);
        append(out, static_cast<std::uint32_t>(spec.bits), 2);
    } else {
        append(out, static_cast<std::uint32_t>(spec.width), 4);
        append(out, static_cast<std::uint32_t>(spec.topDown ? -spec.height : spec.height), 4);
        append(out, 1, 2);
        append(out, static_cast<std::uint32_t>(spec.bits), 2);
        append(out, static_cast<std::uint32_t>(spec.compression), 4);
        append(out, static_cast<std::uint32_t>(pixels.size()), 4);
        append(out, 2835, 4);
        append(out, 2835, 4);
        append(out, static_cast<std::uint32_t>(spec.paletteSize), 4);
        append(out, 0, 4);
        out.append(static_cast<std::size_t>(spec.headerSize - 40), '\0');
    }
    return out + masks + palette + pixels;
}

std::string pnmFile(const PnmSpec& spec, std::uint32_t seed) {
    std::mt19937 random(seed);
    const char kind = spec.magic[1];
    const bool bitmap = kind == '1' || kind == '4';
    const bool text = kind <= '3';
    const int samples = kind == '3' || kind == '6' ? 3 : 1;
    std::string out = std::string(spec.magic) + "\n";
    if (spec.comment) {
        out += "# made by the test\n";
    }
    out += std::to_string(spec.width) + " " + std::to_string(spec.height) + "\n";
    if (!bitmap) {
        out += std::to_string(spec.largest) + "\n";
    }
    const int count = spec.width * spec.height * samples;
    if (bitmap && !text) {
        const int pitch = (spec.width + 7) / 8;
        for (int i = 0; i < pitch * spec.height; ++i) {
            out.push_back(static_cast<char>(random()));
        }
        return out;
    }
    for (int i = 0; i < count; ++i) {
        // A few values beyond the largest, which text readers take as the largest.
        const int value = bitmap
                              ? static_cast<int>(random() % 2)
                              : static_cast<int>(random() % (spec.largest + 1 + spec.largest / 20));
        if (text) {
            out += std::to_string(value);
            if (i + 1 < count) {
                out += (bitmap && i % 7 != 0) ? "" : ((i + 1) % 12 == 0 ? "\n" : " ");
            }
        } else if (spec.largest > 255) {
            out.push_back(static_cast<char>(value >> 8));
            out.push_back(static_cast<char>(value & 0xFF));
        } else {
            out.push_back(static_cast<char>(value & 0xFF));
        }
    }
    if (text) {
        out += spec.trailing;
    }
    return out;
}

}  // namespace tamrel::test
