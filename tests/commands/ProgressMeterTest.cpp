#include "commands/ProgressMeter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tamrel {
namespace {

using namespace std::chrono_literals;

// Counts `pixels` pixels on `counter` from four threads, a few at a time over about `span`,
// as the threads of a pass do.
void work(std::atomic<std::uint64_t>* counter, std::uint64_t pixels,
          std::chrono::milliseconds span) {
    constexpr int threads = 4;
    constexpr int steps = 20;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([=] {
            for (int step = 0; step < steps; ++step) {
                std::this_thread::sleep_for(span / steps);
                counter->fetch_add(pixels / threads / steps, std::memory_order_relaxed);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
}

// The text after each "\r\033[K" of a terminal's output: the lines drawn, in order, the last
// empty when the line was cleared.
std::vector<std::string> drawn(const std::string& output) {
    const std::string redraw = "\r\033[K";
    std::vector<std::string> lines;
    for (std::size_t at = output.find(redraw); at != std::string::npos;) {
        const std::size_t next = output.find(redraw, at + redraw.size());
        lines.push_back(output.substr(at + redraw.size(), next - at - redraw.size()));
        at = next;
    }
    return lines;
}

// Guards the line on a terminal: redrawn in place while the threads count, with a bar, the
// percentage, the rate and the time left, never past the terminal's width, its percentage
// never going back; a warning starts on a line of its own; and once done the line is cleared,
// no line break left behind.
TEST(ProgressMeter, OnATerminalTheLineRewritesItselfAndEndsCleared) {
    std::ostringstream out;
    Console console(out, /*quiet=*/false, /*progressAsked=*/false, /*timesAsked=*/false,
                    /*interactive=*/true);
    ProgressMeter meter(console, "classify", 10ms);
    std::atomic<std::uint64_t>* counter = meter.begin("image 1 of 1", 8000);
    ASSERT_NE(counter, nullptr);
    work(counter, 8000, 300ms);
    meter.end();
    console.warn("something to say");
    meter.finish();

    const std::string output = out.str();
    const std::size_t warning = output.find("tamrel: warning: something to say\n");
    ASSERT_NE(warning, std::string::npos) << output;
    EXPECT_EQ(output.rfind("\r\033[K", warning), warning - 4) << "the warning follows the line";
    const std::vector<std::string> lines = drawn(output.substr(0, warning));
    ASSERT_GE(lines.size(), 3u) << output;
    EXPECT_EQ(lines.back(), "") << "the line is cleared before the warning";
    int percent = -1;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string& line = lines[i];
        SCOPED_TRACE(line);
        EXPECT_EQ(line.rfind("classify: image 1 of 1 [", 0), 0u);
        EXPECT_LT(line.size(), console.columns());
        EXPECT_NE(line.find("px/s"), std::string::npos);
        const int now = std::stoi(line.substr(line.find(']') + 1));
        EXPECT_GE(now, percent);
        percent = now;
        if (now > 0 && now < 100) {
            EXPECT_NE(line.find(" left"), std::string::npos);
        }
    }
    EXPECT_GT(percent, 0);
    EXPECT_EQ(output.substr(warning).find("\r\033[K"), std::string::npos)
        << "nothing is drawn after the meter finished";
}

// Guards progress elsewhere than on a terminal, asked for: one line a report, at most one an
// interval while an item is worked on, and the end of each item said unless a line came within
// the interval, the last item's end always; nothing drawn in place.
TEST(ProgressMeter, ElsewhereEachReportIsALineAndTheLastEndIsSaid) {
    std::ostringstream out;
    Console console(out, /*quiet=*/false, /*progressAsked=*/true, /*timesAsked=*/false,
                    /*interactive=*/false);
    ProgressMeter meter(console, "train", 100ms);
    work(meter.begin("pair 1 of 2", 4000), 4000, 450ms);
    meter.end();
    work(meter.begin("pair 2 of 2", 400), 400, 10ms);
    meter.end();
    meter.finish();

    const std::string output = out.str();
    EXPECT_EQ(output.find('\r'), std::string::npos) << output;
    std::vector<std::string> lines;
    std::istringstream text(output);
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 2u) << output;
    EXPECT_LE(lines.size(), 7u) << output;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("tamrel: train: pair ", 0), 0u) << line;
    }
    EXPECT_EQ(lines.front().rfind("tamrel: train: pair 1 of 2, ", 0), 0u) << output;
    EXPECT_EQ(lines.front().find("100%"), std::string::npos)
        << "the first line is of the first pair under way";
    EXPECT_EQ(lines.back().rfind("tamrel: train: pair 2 of 2, 100%, ", 0), 0u) << output;
}

// Guards the meter that shows nothing: without a terminal or --progress, or quiet, it gives
// no counter, so the work counts nothing, and writes nothing.
TEST(ProgressMeter, ShowsNothingWhenTheConsoleShowsNoProgress) {
    for (const bool quiet : {false, true}) {
        std::ostringstream out;
        Console console(out, quiet, /*progressAsked=*/quiet, /*timesAsked=*/false,
                        /*interactive=*/quiet);
        ProgressMeter meter(console, "eval", 1ms);
        EXPECT_EQ(meter.begin("pair 1 of 1", 100), nullptr);
        EXPECT_EQ(meter.counter(), nullptr);
        std::this_thread::sleep_for(20ms);
        meter.end();
        meter.finish();
        EXPECT_EQ(out.str(), "");
    }
}

}  // namespace
}  // namespace tamrel
