/*
 * Recognises a PNM file by its first two bytes and reads the width and height written after them
 * as text, without touching the pixels.
 */
#include "io/PnmHeader.h"

#include <cctype>
#include <cstdint>
#include <limits>

namespace tamrel {

bool isPnmFile(const FileBytes& file) {
    return file.size() >= 2 && file[0] == 'P' && file[1] >= '1' && file[1] <= '6';
}

// Starts behind the two bytes that isPnmFile checks. If either number is missing, the header goes
// back with its size unset.
ImageHeader readPnmHeader(const FileBytes& file) {
    ImageHeader header;
    std::size_t at = 2;
    std::uint64_t numbers[2] = {0, 0};
    for (auto& number : numbers) {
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
            return header;
        }
        // Every digit belongs to the number; one too large for 64 bits stays at the largest.
        constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
        while (at < file.size() && std::isdigit(file[at])) {
            const unsigned digit = file[at++] - '0';
            // The test comes before the multiplication, so nothing wraps: 1844674407370955161
            // followed by 5 is exactly the largest value, followed by 6 it would pass it and is
            // held there.
            number = number > (largest - digit) / 10 ? largest : number * 10 + digit;
        }
    }
    header.size = ImageSize{numbers[0], numbers[1]};
    return header;
}

}  // namespace tamrel
