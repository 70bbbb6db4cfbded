/*
 * Both seeds follow the system clock, so setting it back can repeat them.
 */
#include "forest/ClockSeed.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

namespace tamrel {

std::uint32_t ClockSeed::calendarSeconds() {
    return static_cast<std::uint32_t>(std::time(nullptr));
}

std::uint64_t ClockSeed::fresh() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Shifted up to bit 40, the process number leaves the nanoseconds' fast-changing low bits
    // intact.
    return static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 40);
}

}  // namespace tamrel
