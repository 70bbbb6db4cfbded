#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tamrel {

// A map of real values to bytes: v becomes v x scale + offset, rounded to the nearest integer
// (halves to even, as cv::saturate_cast rounds) and clamped to 0..255. The same map, without
// the rounding and the byte, also brings the values of 16-bit images to the range 0..255.
struct AffineMap {
    double scale = 1.0;
    double offset = 0.0;

    // The identity: what 8-bit values need.
    static AffineMap identity() { return AffineMap{}; }

    // The map that takes `low` to 0 and `high` to 255. When high is not above low, as for a
    // channel that is constant, there is no such map: the channel's values are then only
    // shifted, low going to 0 at a scale of 1, so that nothing is divided by zero and a
    // constant channel reads as 0. A bound that is not finite is treated the same way.
    static AffineMap spanning(double low, double high) {
        if (std::isfinite(low) && std::isfinite(high) && high > low) {
            const double scale = 255.0 / (high - low);
            if (std::isfinite(scale)) {
                // low x scale - low x scale is 0 exactly, so `low` maps to 0 and not near it.
                return AffineMap{scale, -(low * scale)};
            }
        }
        return AffineMap{1.0, std::isfinite(low) ? -low : 0.0};
    }

    // v x scale + offset, unrounded and unclamped.
    double mapped(double value) const { return value * scale + offset; }

    // The byte of `value`: mapped, clamped to 0..255 (NaN gives 0) and rounded, halves to even.
    std::uint8_t byteOf(double value) const {
        // std::max(0.0, NaN) is 0.0: the comparison fails and the first argument is kept.
        const double clamped = std::min(std::max(0.0, mapped(value)), 255.0);
        // Adding and taking away 2^52 rounds a value of 0..255 to an integer, halves to even,
        // in the default rounding mode: what lrint does, without the call, so that loops of
        // it vectorise.
        return static_cast<std::uint8_t>(static_cast<int>((clamped + 0x1p52) - 0x1p52));
    }

    // bytes[i] = byteOf(values[i]) for i below count, several values at a time.
    void bytesOf(const float* values, std::size_t count, std::uint8_t* bytes) const;

    bool operator==(const AffineMap& other) const {
        return scale == other.scale && offset == other.offset;
    }
    bool operator!=(const AffineMap& other) const { return !(*this == other); }
};

}  // namespace tamrel
