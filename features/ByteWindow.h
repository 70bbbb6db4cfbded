#pragma once

#include <cstddef>
#include <cstdint>

namespace tamrel {

// The shape of the square windows of 8-bit values that a forest reads: side x side pixels of
// `channels` values each. Their components are laid out channel by channel, each channel row by
// row from the top: index = channel x side x side + dy x side + dx.
struct WindowShape {
    std::uint32_t side = 0;
    std::uint32_t channels = 0;

    // The number of components, side x side x channels.
    std::uint64_t componentCount() const { return std::uint64_t{side} * side * channels; }
    bool operator==(const WindowShape& other) const {
        return side == other.side && channels == other.channels;
    }
    bool operator!=(const WindowShape& other) const { return !(*this == other); }
};

// A window of 8-bit values held by someone else: an image, a mirrored copy of its border, a
// stack of feature channels or a block copied for a thread. Row dy of the window starts at
// origin + dy x rowStride, and in a row the value of channel c of pixel dx is byte
// dx x channels + c. Whatever holds the bytes must outlive every window onto them.
struct ByteWindow {
    const std::uint8_t* origin = nullptr;
    std::ptrdiff_t rowStride = 0;
    WindowShape shape;

    // The byte of component `index`, which must be below shape.componentCount().
    std::uint8_t byteAt(std::uint32_t index) const {
        const std::uint32_t area = shape.side * shape.side;
        const std::uint32_t channel = index / area;
        const std::uint32_t within = index % area;
        const std::uint32_t dy = within / shape.side;
        const std::uint32_t dx = within % shape.side;
        return origin[static_cast<std::ptrdiff_t>(dy) * rowStride +
                      static_cast<std::ptrdiff_t>(dx * shape.channels + channel)];
    }
};

}  // namespace tamrel
