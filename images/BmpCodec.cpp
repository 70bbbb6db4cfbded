/*
 * Turns the bytes of a BMP file into an image, with three outcomes: no value for a file left to
 * another decoder, an empty image for a refused one, and the pixels otherwise. Header fields are
 * read strictly in file order through Reader, whose failure flag lets several reads share one
 * check. Depth, compression and palette then settle the channel count, and only after the size
 * check is the image allocated and filled row by row from the stored pixel offset.
 */
#include "images/BmpCodec.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "images/BmpHeader.h"

namespace tamrel {

namespace {

// Little-endian numbers read in order from a position, as OpenCV's decoder reads them; a read
// past the end marks the reader failed and gives 0.
class Reader {
  public:
    explicit Reader(const FileBytes& file) : file(file) {}

    // Moving is unchecked; a position past the end is caught by the next read.
    void skip(std::uint64_t count) { at += count; }
    void seek(std::uint64_t position) { at = position; }
    std::int32_t dword() {
        // Assembled unsigned, lowest byte first, so that the top byte can fill the sign bit: bytes
        // 18 00 00 00 in hex give 24.
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= static_cast<std::uint32_t>(byte()) << (8 * i);
        }
        return static_cast<std::int32_t>(value);
    }
    // The next `count` bytes, or null when fewer remain.
    const unsigned char* bytes(std::uint64_t count) {
        // The first test must come first: it keeps the unsigned subtraction in the second from
        // wrapping.
        if (at > file.size() || count > file.size() - at) {
            failed = true;
            return nullptr;
        }
        const unsigned char* start = file.data() + at;
        at += count;
        return start;
    }
    bool ok() const { return !failed; }

  private:
    unsigned char byte() {
        const unsigned char* one = bytes(1);
        return one == nullptr ? 0 : *one;
    }

    // Only a reference, so the file bytes must outlive the reader and the pointers it returns.
    const FileBytes& file;
    std::uint64_t at = 0;
    // Never reset, not even by seek, so one check after a group of reads covers them all.
    bool failed = false;
};

constexpr std::int32_t uncompressed = 0;
constexpr std::int32_t runLength8 = 1;
constexpr std::int32_t runLength4 = 2;
constexpr std::int32_t bitFields = 3;

struct Entry {
    unsigned char blue = 0;
    unsigned char green = 0;
    unsigned char red = 0;
};

}  // namespace

Decoded decodeBmp(const FileBytes& file, ReadMode mode) {
    if (!isBmpFile(file)) {
        return std::nullopt;
    }
    Reader in(file);
    in.skip(10);
    const std::int32_t offset = in.dword();
    const std::int32_t headerSize = in.dword();
    if (!in.ok() || headerSize <= 0) {
        return cv::Mat();
    }
    if (headerSize < 36) {
        // OS/2 bitmaps, which OpenCV reads as grey in the stored mode, go to its decoder; other
        // sizes it refuses.
        if (headerSize == 12) {
            return std::nullopt;
        }
        return cv::Mat();
    }
    const std::int32_t width = in.dword();
    const std::int32_t height = in.dword();
    // The bit depth is the upper half of this dword: 0x00180001 gives 24. The unsigned cast keeps
    // the shift from copying a sign bit.
    int bits = static_cast<int>(static_cast<std::uint32_t>(in.dword()) >> 16);
    const std::int32_t compression = in.dword();
    in.skip(12);
    const std::int32_t coloursUsed = in.dword();
    // The fields read so far take 36 bytes from the start of the header, so this lands just behind
    // it: a 40-byte header skips 4 more.
    in.skip(static_cast<std::uint64_t>(headerSize) - 36);
    if (!in.ok() || compression < 0 || compression > bitFields) {
        return cv::Mat();
    }
    const bool known =
        ((bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32) &&
         compression == uncompressed) ||
        ((bits == 16 || bits == 32) && compression == bitFields) ||
        (bits == 4 && compression == runLength4) || (bits == 8 && compression == runLength8);
    if (width <= 0 || height == 0 || !known) {
        return cv::Mat();
    }
    if (compression == runLength4 || compression == runLength8) {
        return std::nullopt;
    }

    std::array<Entry, 256> palette{};
    // Stays true for depths above 8 bits, which have no palette and get at least three channels.
    bool colourPalette = true;
    if (bits <= 8) {
        if (coloursUsed < 0 || coloursUsed > 256) {
            return cv::Mat();
        }
        // Zero means a full palette: 16 entries, or 64 bytes, at 4 bits.
        const int entries = coloursUsed == 0 ? 1 << bits : coloursUsed;
        const unsigned char* stored = in.bytes(static_cast<std::uint64_t>(entries) * 4);
        if (stored == nullptr) {
            return cv::Mat();
        }
        colourPalette = false;
        for (int i = 0; i < entries; ++i) {
            palette[static_cast<std::size_t>(i)] =
                Entry{stored[4 * i], stored[4 * i + 1], stored[4 * i + 2]};
        }
        // Every entry the bits can index counts, those past the stored ones black.
        for (int i = 0; i < 1 << bits; ++i) {
            const Entry& entry = palette[static_cast<std::size_t>(i)];
            colourPalette = colourPalette || entry.blue != entry.green || entry.blue != entry.red;
        }
    } else if (bits == 16 && compression == uncompressed) {
        // From here on 15 stands for 5-5-5 pixels, though they still take 16 bits in the file; the
        // pitch below allows for that.
        bits = 15;
    } else if (bits == 16) {
        const std::int32_t red = in.dword();
        const std::int32_t green = in.dword();
        const std::int32_t blue = in.dword();
        if (!in.ok()) {
            return cv::Mat();
        }
        if (blue == 0x1f && green == 0x3e0 && red == 0x7c00) {
            bits = 15;
        } else if (!(blue == 0x1f && green == 0x7e0 && red == 0xf800)) {
            return cv::Mat();
        }
    }

    int channels = colourPalette ? (bits == 32 && compression != uncompressed ? 4 : 3) : 1;
    if (mode == ReadMode::colour) {
        channels = 3;
    }
    // Widened before the sign is dropped, since the lowest 32-bit height has no positive 32-bit
    // counterpart.
    const std::uint64_t rows = static_cast<std::uint64_t>(std::llabs(height));
    if (!decodableSize(static_cast<std::uint64_t>(width), rows) || offset < 0) {
        return cv::Mat();
    }
    cv::Mat image(static_cast<int>(rows), width, CV_MAKETYPE(CV_8U, channels));
    const bool bottomUp = height > 0;
    // Bytes per stored row, rounded up to a multiple of four: 5 pixels of 24 bits are 15 bytes,
    // padded to 16.
    const std::uint64_t pitch =
        ((static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bits == 15 ? 16 : bits) +
          7) /
             8 +
         3) &
        ~std::uint64_t{3};
    const bool grey = channels == 1;
    std::array<unsigned char, 256> greys{};
    for (std::size_t i = 0; i < greys.size(); ++i) {
        greys[i] =
            static_cast<unsigned char>(greyOf(palette[i].blue, palette[i].green, palette[i].red));
    }

    // The pixels start at the offset given in the file header, counted from the start of the file,
    // not where the reader stands now.
    in.seek(static_cast<std::uint64_t>(offset));
    for (int y = 0; y < image.rows; ++y) {
        // Every row, the last included, must be there with its padding; otherwise the rows already
        // decoded are dropped.
        const unsigned char* src = in.bytes(pitch);
        if (src == nullptr) {
            return cv::Mat();
        }
        unsigned char* out = image.ptr(bottomUp ? image.rows - 1 - y : y);
        if (bits <= 8) {
            for (int x = 0; x < width; ++x) {
                int index = 0;
                if (bits == 1) {
                    // The leftmost pixel is the highest bit: x = 10 reads bit 5 of byte 1.
                    index = (src[x >> 3] >> (7 - (x & 7))) & 1;
                } else if (bits == 4) {
                    index = (x & 1) == 0 ? src[x >> 1] >> 4 : src[x >> 1] & 15;
                } else {
                    index = src[x];
                }
                // The index is below 1 << bits, at most 256, so it stays inside the palette;
                // entries the file did not store are black.
                const Entry& entry = palette[static_cast<std::size_t>(index)];
                if (grey) {
                    out[x] = greys[static_cast<std::size_t>(index)];
                } else {
                    out[3 * x] = entry.blue;
                    out[3 * x + 1] = entry.green;
                    out[3 * x + 2] = entry.red;
                }
            }
        } else if (bits == 15 || bits == 16) {
            for (int x = 0; x < width; ++x, out += 3) {
                const int t = src[2 * x] | (src[2 * x + 1] << 8);
                // Each five-bit part moves to the top of its byte and the low bits stay 0, so full
                // intensity becomes 248, not 255. The cast cuts off the neighbouring parts.
                out[0] = static_cast<unsigned char>(t << 3);
                if (bits == 15) {
                    out[1] = static_cast<unsigned char>((t >> 2) & ~7);
                    out[2] = static_cast<unsigned char>((t >> 7) & ~7);
                } else {
                    // Green has six bits here, so two low bits are cleared instead of three and
                    // its maximum is 252.
                    out[1] = static_cast<unsigned char>((t >> 3) & ~3);
                    out[2] = static_cast<unsigned char>((t >> 8) & ~7);
                }
            }
        } else if (bits == 24) {
            // The file already stores blue, green, red; only the padding is left behind.
            std::memcpy(out, src, static_cast<std::size_t>(width) * 3);
        } else if (channels == 4) {
            std::memcpy(out, src, static_cast<std::size_t>(width) * 4);
        } else {
            for (int x = 0; x < width; ++x) {
                out[3 * x] = src[4 * x];
                out[3 * x + 1] = src[4 * x + 1];
                out[3 * x + 2] = src[4 * x + 2];
            }
        }
    }
    return image;
}

}  // namespace tamrel
