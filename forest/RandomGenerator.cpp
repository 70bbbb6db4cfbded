#include "forest/RandomGenerator.h"

#include <ctime>

namespace tamrel {

RandomStream& RandomGenerator::stream() {
    static RandomStream processWide;
    return processWide;
}

void RandomGenerator::seed(std::uint32_t seed) {
    stream() = RandomStream::fromSeed(seed);
}

void RandomGenerator::seedFromClock() {
    seed(static_cast<std::uint32_t>(std::time(nullptr)));
}

void RandomGenerator::restore(std::uint64_t state) {
    stream() = RandomStream(state);
}

}  // namespace tamrel
