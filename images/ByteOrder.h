#pragma once

#include <cstddef>
#include <cstdint>

#include "images/ImageHeader.h"

namespace tamrel {

// The unsigned number of `count` bytes (at most 4) at `at`, most significant byte first. The
// caller makes sure that the bytes are there.
inline std::uint32_t bigEndian(const FileBytes& bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
    }
    return value;
}

// The same, least significant byte first.
inline std::uint32_t littleEndian(const FileBytes& bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
    }
    return value;
}

}  // namespace tamrel
