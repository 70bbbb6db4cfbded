/*
 * Holds the process-wide stream in a function-local static; seeding and restoring assign over that
 * one object, so references from stream() stay valid.
 */
#include "forest/RandomGenerator.h"

#include "forest/ClockSeed.h"

namespace tamrel {

RandomStream& RandomGenerator::stream() {
    static RandomStream processWide;
    return processWide;
}

void RandomGenerator::seed(std::uint32_t seed) {
    stream() = RandomStream::fromSeed(seed);
}

void RandomGenerator::seedFromClock() {
    seed(ClockSeed::calendarSeconds());
}

void RandomGenerator::restore(std::uint64_t state) {
    stream() = RandomStream(state);
}

}  // namespace tamrel
