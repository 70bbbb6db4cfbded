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
};

}  // namespace tamrel
