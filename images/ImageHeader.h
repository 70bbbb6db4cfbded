#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tamrel {

// The whole content of an image file, as read before decoding.
using FileBytes = std::vector<unsigned char>;

// An image's size in pixels, as a file's header declares it.
struct ImageSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// What a file's header tells before any pixel is decoded: the size it declares, when it
// declares one that could be read, and whether the file ends before its structure does.
struct ImageHeader {
    std::optional<ImageSize> size;
    bool truncated = false;
    // The bits of one sample as the header declares them (1, 8 and 16 are usual), when the
    // format declares them per sample and they could be read.
    std::optional<std::uint32_t> bitsPerSample;
    // The number of images the file holds: the pages of a TIFF file, 1 for the other formats.
    std::uint32_t pages = 1;
};

}  // namespace tamrel
