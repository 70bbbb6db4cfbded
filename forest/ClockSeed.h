#pragma once

#include <cstdint>

namespace tamrel {

// Seeds read from the clock, for runs that were given none; the one place that reads it.
namespace ClockSeed {

// The calendar time in seconds, cut to 32 bits: what the two-image run seeds its process-wide
// generator with at every construction of a classifier, so that two forests built within the
// same second start alike.
std::uint32_t calendarSeconds();

// A seed for a command that was given none: the clock in nanoseconds mixed with the process,
// so that runs started together still differ. The command records it in its model.
std::uint64_t fresh();

}  // namespace ClockSeed

}  // namespace tamrel
