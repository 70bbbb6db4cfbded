#include "forest/RandomStream.h"

namespace tamrel {

namespace {

// The finalizer of splitmix64: every input bit affects every output bit.
std::uint64_t mix(std::uint64_t value) {
    value += 0x9E3779B97F4A7C15ULL;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31);
}

}  // namespace

RandomStream RandomStream::fromSeed(std::uint64_t seed) {
    return RandomStream(mix(seed));
}

RandomStream RandomStream::forTree(std::uint64_t seed, std::uint32_t index) {
    // Mixed twice with the index in between, so that the streams of one seed's trees, and of
    // neighbouring seeds, start at unrelated states.
    return RandomStream(mix(mix(seed) ^ mix(0xA0761D6478BD642FULL + index)));
}

}  // namespace tamrel
