#include "images/PngHeader.h"

#include <cstring>

#include "images/ByteOrder.h"

namespace tamrel {

bool isPngFile(const FileBytes& file) {
    return file.size() >= 8 && std::memcmp(file.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
}

ImageHeader readPngHeader(const FileBytes& file) {
    ImageHeader header;
    if (file.size() >= 24 && std::memcmp(&file[12], "IHDR", 4) == 0) {
        header.size = ImageSize{bigEndian(file, 16, 4), bigEndian(file, 20, 4)};
        // The bit depth follows the width and height: the bits of a sample, or of a palette
        // index.
        if (file.size() >= 25) {
            header.bitsPerSample = file[24];
        }
    }
    // Each chunk: a 4-byte length, a 4-byte type, the data and a 4-byte CRC.
    std::size_t at = 8;
    while (true) {
        if (at + 8 > file.size()) {
            header.truncated = true;
            return header;
        }
        const std::uint64_t length = bigEndian(file, at, 4);
        const bool end = std::memcmp(&file[at + 4], "IEND", 4) == 0;
        at += 12 + length;
        if (at > file.size()) {
            header.truncated = true;
            return header;
        }
        if (end) {
            return header;
        }
    }
}

}  // namespace tamrel
