/*
 * Turns a counter that the work adds to into progress lines, drawn by a thread that wakes once an
 * interval. begin(), end() and abandon() move the item between its states under one lock, while
 * the counter is atomic, so adding to it needs no lock. The thread draws while an item is being
 * worked on; elsewhere than on a terminal, end() says an item's end, or finish() does when end()
 * held it back. Both finish() and the destructor join the thread before clearing the line, so that
 * it cannot draw again afterwards.
 */
#include "commands/ProgressMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace tamrel {

namespace {

// "850 px/s", "12.3 kpx/s", "3.10 Mpx/s".
std::string rateText(double perSecond) {
    char text[32];
    // The unit is chosen before rounding: 12345 gives "12.3 kpx/s", but 999.6 is still below 1e3
    // and gives "1000 px/s".
    if (perSecond >= 1e6) {
        std::snprintf(text, sizeof text, "%.2f Mpx/s", perSecond / 1e6);
    } else if (perSecond >= 1e3) {
        std::snprintf(text, sizeof text, "%.1f kpx/s", perSecond / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.0f px/s", perSecond);
    }
    return text;
}

// "12 s", "3 min 5 s", "2 h 10 min".
std::string durationText(double seconds) {
    // Rounded to whole seconds before the unit is chosen, so that 59.6 becomes 60 and reads "1 min
    // 0 s", not "60 s".
    const auto whole = static_cast<unsigned long long>(seconds + 0.5);
    if (whole < 60) {
        return std::to_string(whole) + " s";
    }
    if (whole < 3600) {
        return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
    }
    return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
}

}  // namespace

ProgressMeter::ProgressMeter(Console& console, std::string what)
    : ProgressMeter(console, std::move(what),
                    console.isInteractive() ? Clock::duration(std::chrono::milliseconds(250))
                                            : Clock::duration(std::chrono::seconds(1))) {}

// lastLine starts one interval in the past, so that the end of a very short first item is not held
// back as too soon.
ProgressMeter::ProgressMeter(Console& console, std::string what, Clock::duration interval)
    : console(console),
      what(std::move(what)),
      shown(console.showsProgress()),
      interval(interval),
      lastLine(Clock::now() - interval) {
    if (!shown) {
        return;
    }
    try {
        // Started in the body, when every member that draw() reads is initialised.
        drawer = std::thread([this] { draw(); });
    } catch (const std::system_error&) {
        // Without a thread of its own the meter says only the ends of items.
    }
}

ProgressMeter::~ProgressMeter() {
    stop();
    if (shown) {
        console.clearProgress();
    }
}

std::atomic<std::uint64_t>* ProgressMeter::begin(const std::string& description,
                                                 std::uint64_t count) {
    if (!shown) {
        return nullptr;
    }
    // Changed together under the lock, so that draw() cannot pair the new item's size with the old
    // one's count or start.
    const std::lock_guard<std::mutex> held(lock);
    item = description;
    pixels = count;
    started = Clock::now();
    state = State::working;
    endSaid = false;
    done.store(0, std::memory_order_relaxed);
    return &done;
}

void ProgressMeter::end() {
    if (!shown) {
        return;
    }
    std::string text;
    {
        const std::lock_guard<std::mutex> held(lock);
        if (state != State::working) {
            return;
        }
        state = State::ended;
        // Makes the closing line read 100% even when the work counted fewer pixels.
        done.store(pixels, std::memory_order_relaxed);
        const Clock::time_point now = Clock::now();
        // Returning here leaves endSaid false, so finish() can still say this end if no other item
        // begins first.
        if (console.isInteractive() || now - lastLine < interval) {
            return;
        }
        text = line(now, false);
        lastLine = now;
        endSaid = true;
    }
    console.showProgress(text);
}

void ProgressMeter::abandon() {
    const std::lock_guard<std::mutex> held(lock);
    if (state == State::working) {
        // Keeps draw() from showing the failed item and finish() from saying it ended.
        state = State::none;
    }
}

void ProgressMeter::finish() {
    stop();
    if (!shown) {
        return;
    }
    std::string text;
    {
        const std::lock_guard<std::mutex> held(lock);
        if (!console.isInteractive() && state == State::ended && !endSaid) {
            text = line(Clock::now(), false);
            endSaid = true;
        }
        state = State::none;
    }
    if (!text.empty()) {
        console.showProgress(text);
    }
    console.clearProgress();
}

void ProgressMeter::stop() {
    {
        const std::lock_guard<std::mutex> held(lock);
        // Set under the lock: otherwise it could fall between draw()'s test and its wait, and the
        // notification would be missed.
        stopping = true;
    }
    stopped.notify_all();
    // Not joinable when no thread started or an earlier call joined it, so the destructor can
    // follow finish().
    if (drawer.joinable()) {
        drawer.join();
    }
}

std::string ProgressMeter::line(Clock::time_point now, bool interactive) const {
    // Capped so that fraction never passes 1, which would make the bar's count of blanks wrap
    // below zero.
    const std::uint64_t count = std::min(done.load(std::memory_order_relaxed), pixels);
    const double fraction =
        pixels == 0 ? 1.0 : static_cast<double>(count) / static_cast<double>(pixels);
    const double seconds = std::chrono::duration<double>(now - started).count();
    // The figure is rounded down, so 99.7 shows as 99%; the longest text, "100%", takes five bytes
    // with its terminator.
    char percent[8];
    // Padded on a terminal, so that the line does not shift as the figure grows.
    std::snprintf(percent, sizeof percent, interactive ? "%3.0f%%" : "%.0f%%",
                  std::floor(fraction * 100.0));
    std::string rate = seconds > 0.0 ? rateText(static_cast<double>(count) / seconds) : "";
    std::string left;
    if (count > 0 && count < pixels) {
        // The time so far scaled by the share left: 2 s at 25% gives 2 / 0.25 x 0.75 = 6 s. A
        // count above 0 keeps the divisor from being zero.
        left = durationText(seconds / fraction * (1.0 - fraction)) + " left";
    }
    if (!interactive) {
        std::string text = what + ": " + item + ", " + percent;
        for (const std::string* part : {&rate, &left}) {
            if (!part->empty()) {
                text += ", " + *part;
            }
        }
        return text;
    }
    std::string tail = std::string(" ") + percent;
    for (const std::string* part : {&rate, &left}) {
        if (!part->empty()) {
            tail += "  " + *part;
        }
    }
    const std::string head = what + ": " + item + " ";
    // The whole line stays within the terminal's width, which a line that wraps would not
    // leave to be redrawn; the bar takes what is left, up to 30 characters.
    const std::size_t width = console.columns() - 1;
    // The 2 is for the brackets. With 80 columns, a head of 23 and a tail of 27 characters, 79 -
    // 23 - 27 - 2 leaves a bar of 27, of which 13 are filled at 50%. The comparison comes first
    // because the unsigned subtraction would wrap.
    const std::size_t room =
        width > head.size() + tail.size() + 2 ? width - head.size() - tail.size() - 2 : 0;
    const std::size_t bar = std::min<std::size_t>(room, 30);
    std::string text = head;
    if (bar >= 5) {
        const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(bar));
        text += "[" + std::string(filled, '#') + std::string(bar - filled, ' ') + "]";
    }
    text += tail;
    return text.substr(0, width);
}

void ProgressMeter::draw() {
    std::unique_lock<std::mutex> held(lock);
    while (!stopped.wait_for(held, interval, [this] { return stopping; })) {
        if (state != State::working) {
            continue;
        }
        const Clock::time_point now = Clock::now();
        const bool interactive = console.isInteractive();
        // end() may have said a line since the last pass, so the spacing is checked again here.
        if (!interactive && now - lastLine < interval) {
            continue;
        }
        const std::string text = line(now, interactive);
        if (!interactive) {
            lastLine = now;
        }
        // Drawn without the meter's lock, so that the work never waits for the console.
        held.unlock();
        console.showProgress(text);
        // Taken again because the wait and the reading of the item's state need it.
        held.lock();
    }
}

}  // namespace tamrel
