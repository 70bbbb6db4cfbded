#include "forest/RandomStream.h"

#include "forest/SplitMix.h"

namespace tamrel {

RandomStream RandomStream::fromSeed(std::uint64_t seed) {
    return RandomStream(mixBits(seed));
}

RandomStream RandomStream::forTree(std::uint64_t seed, std::uint32_t index) {
    // Mixed twice with the index in between, so that the streams of one seed's trees, and of
    // neighbouring seeds, start at unrelated states.
    return RandomStream(mixBits(mixBits(seed) ^ mixBits(0xA0761D6478BD642FULL + index)));
}

}  // namespace tamrel
