#pragma once

#include <cstdint>

namespace tamrel {

// The step of SplitMix64: moves a 64-bit state on by the golden ratio and mixes it into a draw
// whose bits all depend on all of the state's, the same on every platform. It seeds the trees'
// streams, shuffles training orders and places the scene tool's textures.
inline std::uint64_t splitMix64(std::uint64_t& state) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// One step of SplitMix64 from `value`, as a mixing function: every input bit affects every
// output bit.
inline std::uint64_t mixBits(std::uint64_t value) {
    return splitMix64(value);
}

}  // namespace tamrel
