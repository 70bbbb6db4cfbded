#include "forest/RandomGenerator.h"

#include <ctime>

namespace tamrel {

namespace {

// A 64-bit linear congruential generator whose top 15 bits are the draw: the high bits of
// such a generator are well mixed, and its arithmetic is the same on every platform.
constexpr std::uint64_t multiplier = 6364136223846793005ULL;
constexpr std::uint64_t increment = 1442695040888963407ULL;

std::uint64_t current = 0;

// Spreads the bits of a small seed over the whole state (the finalizer of splitmix64), so
// that neighbouring seeds such as consecutive seconds start far apart.
std::uint64_t mix(std::uint64_t value) {
    value += 0x9E3779B97F4A7C15ULL;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31);
}

}  // namespace

void RandomGenerator::seed(std::uint32_t seed) {
    current = mix(seed);
}

void RandomGenerator::seedFromClock() {
    seed(static_cast<std::uint32_t>(std::time(nullptr)));
}

std::uint32_t RandomGenerator::draw() {
    current = current * multiplier + increment;
    return static_cast<std::uint32_t>(current >> 49);
}

std::uint64_t RandomGenerator::state() {
    return current;
}

void RandomGenerator::restore(std::uint64_t state) {
    current = state;
}

}  // namespace tamrel
