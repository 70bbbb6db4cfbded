#pragma once

#include <cstdint>

#include "forest/RandomStream.h"

namespace tamrel {

// The one process-wide generator from which split tests are drawn unless a forest gives its
// trees streams of their own. Every draw is one integer from 0 to 32767; the same seed always
// gives the same sequence, on every platform.
class RandomGenerator {
  public:
    // The largest value that draw() returns.
    static constexpr std::uint32_t maxDraw = RandomStream::maxDraw;

    // Restarts the sequence from `seed`.
    static void seed(std::uint32_t seed);
    // Restarts the sequence from the current calendar time in seconds, cut to 32 bits.
    static void seedFromClock();
    // The next value of the sequence, from 0 to maxDraw.
    static std::uint32_t draw() { return stream().draw(); }

    // The generator's position, to be restored later: two generators in the same state give
    // the same draws, which is how tests count what an operation drew.
    static std::uint64_t state() { return stream().state(); }
    static void restore(std::uint64_t state);

    // The process-wide stream itself.
    static RandomStream& stream();

    RandomGenerator() = delete;
};

}  // namespace tamrel
