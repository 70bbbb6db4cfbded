/*
 * Recognises a BMP file by its first two bytes and reads its dimensions without touching the
 * pixels; readBmpHeader does not test the signature itself.
 */
#include "images/BmpHeader.h"

#include "images/ByteOrder.h"

namespace tamrel {

bool isBmpFile(const FileBytes& file) {
    return file.size() >= 2 && file[0] == 'B' && file[1] == 'M';
}

ImageHeader readBmpHeader(const FileBytes& file) {
    ImageHeader header;
    // The height field of the longer header ends at byte 22 + 4 = 26.
    if (file.size() < 26) {
        header.truncated = true;
        return header;
    }
    if (littleEndian(file, 14, 4) == 12) {
        header.size = ImageSize{littleEndian(file, 18, 2), littleEndian(file, 20, 2)};
    } else {
        const auto width = static_cast<std::int32_t>(littleEndian(file, 18, 4));
        const auto height = static_cast<std::int32_t>(littleEndian(file, 22, 4));
        const auto magnitude = [](std::int32_t v) {
            // Widened before negating, so that -2147483648 gives 2147483648 instead of
            // overflowing.
            return static_cast<std::uint64_t>(v < 0 ? -static_cast<std::int64_t>(v) : v);
        };
        header.size = ImageSize{magnitude(width), magnitude(height)};
    }
    // The information header gives bits per pixel, not per sample, so bitsPerSample stays unset.
    return header;
}

}  // namespace tamrel
