#include "images/PnmHeader.h"

#include <cctype>
#include <cstdint>
#include <limits>

namespace tamrel {

bool isPnmFile(const FileBytes& file) {
    return file.size() >= 2 && file[0] == 'P' && file[1] >= '1' && file[1] <= '6';
}

ImageHeader readPnmHeader(const FileBytes& file) {
    ImageHeader header;
    std::size_t at = 2;
    // The next number past white space and comments, when one follows.
    const auto next = [&file, &at]() -> std::optional<std::uint64_t> {
        while (at < file.size() && (std::isspace(file[at]) || file[at] == '#')) {
            if (file[at] == '#') {
                while (at < file.size() && file[at] != '\n') {
                    ++at;
                }
            } else {
                ++at;
            }
        }
        if (at >= file.size() || !std::isdigit(file[at])) {
            return std::nullopt;
        }
        // Every digit belongs to the number; one too large for 64 bits stays at the largest.
        constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t number = 0;
        while (at < file.size() && std::isdigit(file[at])) {
            const unsigned digit = file[at++] - '0';
            number = number > (largest - digit) / 10 ? largest : number * 10 + digit;
        }
        return number;
    };
    const std::optional<std::uint64_t> width = next();
    const std::optional<std::uint64_t> height = width ? next() : std::nullopt;
    if (!height) {
        return header;
    }
    header.size = ImageSize{*width, *height};
    // A bitmap (P1, P4) holds one bit a pixel; the other kinds give the largest sample value
    // next, which takes two bytes a sample beyond 255.
    if (file[1] == '1' || file[1] == '4') {
        header.bitsPerSample = 1;
    } else if (const std::optional<std::uint64_t> maxval = next()) {
        header.bitsPerSample = *maxval > 255 ? 16 : 8;
    }
    return header;
}

}  // namespace tamrel
