#include "io/PnmHeader.h"

#include <cctype>

namespace tamrel {

bool isPnmFile(const FileBytes& file) {
    return file.size() >= 2 && file[0] == 'P' && file[1] >= '1' && file[1] <= '6';
}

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
        while (at < file.size() && std::isdigit(file[at]) && number < (std::uint64_t{1} << 40)) {
            number = number * 10 + (file[at++] - '0');
        }
    }
    header.size = ImageSize{numbers[0], numbers[1]};
    return header;
}

}  // namespace tamrel
