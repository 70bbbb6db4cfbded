#include "images/PnmCodec.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tamrel {

namespace {

// The bytes of a file read one at a time as OpenCV's decoder reads them; a read past the end
// fails the whole decoding, which it signals by throwing.
struct EndOfFile {};
struct BadNumber {};

class Reader {
  public:
    explicit Reader(const FileBytes& file) : file(file) {}

    int byte() {
        if (at >= file.size()) {
            throw EndOfFile();
        }
        return file[at++];
    }
    const unsigned char* bytes(std::size_t count) {
        if (count > file.size() - at) {
            throw EndOfFile();
        }
        const unsigned char* start = file.data() + at;
        at += count;
        return start;
    }

    // The next number: white space and comments (from '#' to the end of the line) are skipped,
    // anything else before the digits is refused; every digit counts unless `maxDigits`, and
    // the byte after the last digit read is taken with it.
    int number(int maxDigits = 0) {
        int code = byte();
        while (!std::isdigit(code)) {
            if (code == '#') {
                do {
                    code = byte();
                } while (code != '\n' && code != '\r');
                code = byte();
            } else if (std::isspace(code)) {
                while (std::isspace(code)) {
                    code = byte();
                }
            } else {
                throw BadNumber();
            }
        }
        std::int64_t value = 0;
        int digits = 0;
        do {
            value = value * 10 + (code - '0');
            if (value > INT_MAX) {
                throw BadNumber();
            }
            ++digits;
            if (maxDigits != 0 && digits >= maxDigits) {
                break;
            }
            code = byte();
        } while (std::isdigit(code));
        return static_cast<int>(value);
    }

  private:
    const FileBytes& file;
    std::size_t at = 0;
};

cv::Mat decode(const FileBytes& file, ReadMode mode) {
    Reader in(file);
    in.byte();
    const int kind = in.byte() - '0';
    const bool bitmap = kind == 1 || kind == 4;
    const bool colourFile = kind == 3 || kind == 6;
    const bool binary = kind >= 4;
    const int width = in.number();
    const int height = in.number();
    int largest = 1;
    if (!bitmap) {
        largest = in.number();
    }
    if (largest > 65535 || width <= 0 || height <= 0 || largest <= 0) {
        return cv::Mat();
    }
    const bool sixteen = largest > 255;
    int channels = colourFile ? 3 : 1;
    int depth = sixteen ? CV_16U : CV_8U;
    if (mode == ReadMode::colour) {
        channels = 3;
        depth = CV_8U;
    }
    if (!decodableSize(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))) {
        return cv::Mat();
    }
    cv::Mat image(height, width, CV_MAKETYPE(depth, channels));
    const int samples = colourFile ? 3 : 1;
    const std::size_t rowSamples = static_cast<std::size_t>(width) * samples;

    if (bitmap) {
        // 1 is black. The text form takes one digit at a time, with or without space between.
        const std::size_t pitch = (static_cast<std::size_t>(width) + 7) / 8;
        std::vector<unsigned char> bits(static_cast<std::size_t>(width));
        for (int y = 0; y < height; ++y) {
            if (binary) {
                const unsigned char* row = in.bytes(pitch);
                for (int x = 0; x < width; ++x) {
                    bits[static_cast<std::size_t>(x)] = (row[x >> 3] >> (7 - (x & 7))) & 1;
                }
            } else {
                for (int x = 0; x < width; ++x) {
                    bits[static_cast<std::size_t>(x)] = in.number(1) != 0 ? 1 : 0;
                }
            }
            unsigned char* out = image.ptr(y);
            for (int x = 0; x < width; ++x) {
                const unsigned char value = bits[static_cast<std::size_t>(x)] != 0 ? 0 : 255;
                for (int c = 0; c < channels; ++c) {
                    out[x * channels + c] = value;
                }
            }
        }
        return image;
    }

    // Text samples of 8 bits are scaled by the largest value; binary ones are taken as stored.
    std::vector<unsigned char> scaled(256);
    if (!sixteen) {
        for (int i = 0; i <= largest; ++i) {
            scaled[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 255 / largest);
        }
    }
    std::vector<std::uint16_t> row(rowSamples);
    for (int y = 0; y < height; ++y) {
        if (binary) {
            const unsigned char* stored = in.bytes(rowSamples * (sixteen ? 2 : 1));
            for (std::size_t i = 0; i < rowSamples; ++i) {
                row[i] = sixteen
                             ? static_cast<std::uint16_t>((stored[2 * i] << 8) | stored[2 * i + 1])
                             : stored[i];
            }
        } else {
            for (std::size_t i = 0; i < rowSamples; ++i) {
                int code = in.number();
                if (code > largest) {
                    code = largest;
                }
                row[i] = sixteen ? static_cast<std::uint16_t>(code)
                                 : scaled[static_cast<std::size_t>(code)];
            }
        }
        // Sixteen bits read as 8 keep the high byte.
        const int shift = sixteen && depth == CV_8U ? 8 : 0;
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                // Colour is stored red, green, blue; grey fills every channel asked for.
                const std::size_t from = static_cast<std::size_t>(x) * samples +
                                         (samples == 3 ? static_cast<std::size_t>(2 - c) : 0);
                const int value = row[from] >> shift;
                if (depth == CV_8U) {
                    image.ptr<unsigned char>(y)[x * channels + c] =
                        static_cast<unsigned char>(value);
                } else {
                    image.ptr<std::uint16_t>(y)[x * channels + c] =
                        static_cast<std::uint16_t>(value);
                }
            }
        }
    }
    return image;
}

}  // namespace

Decoded decodePnm(const FileBytes& file, ReadMode mode) {
    // OpenCV takes a file for PNM by its magic and the white space after it.
    if (file.size() < 3 || file[0] != 'P' || file[1] < '1' || file[1] > '6' ||
        !std::isspace(file[2])) {
        return std::nullopt;
    }
    try {
        return decode(file, mode);
    } catch (const EndOfFile&) {
        return cv::Mat();
    } catch (const BadNumber&) {
        return cv::Mat();
    }
}

}  // namespace tamrel
