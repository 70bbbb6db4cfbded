#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "commands/Console.h"

namespace tamrel {

// The progress of a command through its items of work (pairs, images), and through the pixels
// of the item it works on, shown on the console while the work goes on. The threads doing the
// work add the pixels they finish to a counter, a block or a band of rows at a time, and a
// thread of the meter's own reads it a few times a second and draws the line:
//
//     classify: image 2 of 5 [##########          ]  50%  3.10 Mpx/s  2 s left
//
// on a terminal, in place; elsewhere, with progress asked for, "tamrel: classify: image 2 of
// 5, 50%, 3.10 Mpx/s, 2 s left" at most once a second, and a line at the end of an item. The
// rate and the time left are those of the item. Nothing of this touches what the work
// computes. When the console shows no progress the meter does nothing and starts no thread.
class ProgressMeter {
  public:
    using Clock = std::chrono::steady_clock;

    // Shows the progress of the command `what` ("train") on `console`, which must outlive the
    // meter, redrawn every `interval` (by default a quarter of a second on a terminal, a
    // second elsewhere).
    ProgressMeter(Console& console, std::string what);
    ProgressMeter(Console& console, std::string what, Clock::duration interval);
    ~ProgressMeter();
    ProgressMeter(const ProgressMeter&) = delete;
    ProgressMeter& operator=(const ProgressMeter&) = delete;

    // Starts an item of `pixels` pixels of work, described as `item` ("pair 2 of 5"); the
    // counter starts again from 0. Returns counter().
    std::atomic<std::uint64_t>* begin(const std::string& item, std::uint64_t pixels);
    // Ends the item, done: elsewhere than on a terminal, says so when a second has passed
    // since the last line. An item that fails is not ended; the next begins in its place.
    void end();
    // Drops the item, which failed: it is no longer shown.
    void abandon();
    // The counter of the item's pixels done, which the work adds to; null when no progress is
    // shown, so that the work need not count.
    std::atomic<std::uint64_t>* counter() { return shown ? &done : nullptr; }
    // Ends the meter: the last item's end is said if it ended and was not said, and a
    // terminal's line is cleared.
    void finish();

  private:
    // The line for the item as it stands; the lock is held.
    std::string line(Clock::time_point now, bool interactive) const;
    // Draws the line from the meter's thread until the meter ends.
    void draw();
    void stop();

    Console& console;
    std::string what;
    bool shown;
    Clock::duration interval;
    std::atomic<std::uint64_t> done{0};
    std::mutex lock;
    std::condition_variable stopped;
    bool stopping = false;
    std::thread drawer;
    // The last item begun, under the lock: its description, pixels, start, and whether it is
    // being worked on or has ended (an item that failed is neither once the next begins).
    enum class State { none, working, ended };
    std::string item;
    std::uint64_t pixels = 0;
    Clock::time_point started;
    State state = State::none;
    // Whether the end of the item has been said, and when the last line was, elsewhere than
    // on a terminal.
    bool endSaid = false;
    Clock::time_point lastLine;
};

}  // namespace tamrel
