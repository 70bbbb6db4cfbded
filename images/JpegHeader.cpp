#include "images/JpegHeader.h"

#include "images/ByteOrder.h"

namespace tamrel {

namespace {

// The start-of-frame markers: C0 to CF but for DHT (C4), JPG (C8) and DAC (CC).
bool isFrameMarker(unsigned char marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

bool isJpegFile(const FileBytes& file) {
    return file.size() >= 2 && file[0] == 0xFF && file[1] == 0xD8;
}

ImageHeader readJpegHeader(const FileBytes& file) {
    ImageHeader header;
    std::size_t at = 2;
    while (true) {
        if (at >= file.size() || file[at] != 0xFF) {
            header.truncated = at >= file.size();
            return header;
        }
        while (at < file.size() && file[at] == 0xFF) {
            ++at;
        }
        if (at >= file.size()) {
            header.truncated = true;
            return header;
        }
        const unsigned char marker = file[at++];
        if (marker == 0xD9) {
            return header;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            continue;
        }
        if (at + 2 > file.size()) {
            header.truncated = true;
            return header;
        }
        const std::size_t length = bigEndian(file, at, 2);
        // A frame: its length, the sample precision in bits, the height and the width.
        if (isFrameMarker(marker) && at + 7 <= file.size()) {
            header.bitsPerSample = file[at + 2];
            header.size = ImageSize{bigEndian(file, at + 5, 2), bigEndian(file, at + 3, 2)};
        }
        at += length;
        if (at > file.size()) {
            header.truncated = true;
            return header;
        }
        if (marker == 0xDA) {
            // Entropy-coded data runs to the next marker other than a stuffed zero or a restart.
            while (true) {
                while (at < file.size() && file[at] != 0xFF) {
                    ++at;
                }
                if (at + 1 >= file.size()) {
                    header.truncated = true;
                    return header;
                }
                const unsigned char next = file[at + 1];
                if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
                    at += next == 0xFF ? 1 : 2;
                    continue;
                }
                break;
            }
        }
    }
}

}  // namespace tamrel
