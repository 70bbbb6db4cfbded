#pragma once

#include <cstdint>

namespace tamrel {

// A sequence of draws from 0 to 32767, the same for the same starting state on every platform:
// a 64-bit linear congruential generator whose top 15 bits are the draw. The process-wide
// generator is one such stream; a forest grown from a seed gives each tree a stream of its own,
// so that what a tree draws depends on nothing but the seed, its index and its own samples.
class RandomStream {
  public:
    // The largest value that draw() returns.
    static constexpr std::uint32_t maxDraw = 32767;

    explicit RandomStream(std::uint64_t state = 0) : current(state) {}

    // The stream that a seed starts: its bits spread over the whole state, so that
    // neighbouring seeds such as consecutive seconds start far apart.
    static RandomStream fromSeed(std::uint64_t seed);
    // The stream of tree `index` of a forest grown from `seed`.
    static RandomStream forTree(std::uint64_t seed, std::uint32_t index);

    // The next value, from 0 to maxDraw.
    std::uint32_t draw() {
        current = current * multiplier + increment;
        return static_cast<std::uint32_t>(current >> 49);
    }

    // The position in the sequence: a stream made from it draws what this one draws next.
    std::uint64_t state() const { return current; }

  private:
    static constexpr std::uint64_t multiplier = 6364136223846793005ULL;
    static constexpr std::uint64_t increment = 1442695040888963407ULL;

    std::uint64_t current;
};

}  // namespace tamrel
