#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tamrel {

// What a command tells the person running it, on standard error: warnings, errors, and for long
// work a progress line (ProgressMeter). Progress is shown when standard error is a terminal or
// when asked for; quiet leaves only errors. Standard output is left to the command's results.
// A progress line may be drawn from a thread of its own: every write takes the console's lock.
class Console {
  public:
    // `interactive`: whether standard error is a terminal, where the progress line rewrites
    // itself; elsewhere each report is a line of its own.
    Console(std::ostream& err, bool quiet, bool progressAsked, bool timesAsked = false,
            bool interactive = standardErrorIsTerminal());
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // "tamrel: warning: TEXT", unless quiet.
    void warn(const std::string& text);
    // "tamrel: TEXT", always.
    void error(const std::string& text);
    // "tamrel: TEXT", unless quiet: a summary of the work done.
    void note(const std::string& text);

    // Whether progress is shown, and whether it rewrites one line of a terminal.
    bool showsProgress() const { return progressOn; }
    bool isInteractive() const { return interactive; }
    // The width of the terminal, in characters (80 when it does not say).
    std::size_t columns() const;
    // Shows `text` as the progress: on a terminal in place of the progress line shown before,
    // elsewhere as a line "tamrel: TEXT". Nothing unless progress is shown.
    void showProgress(const std::string& text);
    // Clears the progress line from a terminal, so that what follows starts clean.
    void clearProgress();

    // Adds `seconds` to the time spent in `phase` ("read", "train", ...).
    void addTime(const std::string& phase, double seconds);
    // With times asked for, "tamrel: times: read 0.12 s, train 1.31 s, ..." in the order the
    // phases first took time.
    void reportTimes();

    // Measures the time from its making to its end as spent in a phase.
    class Timed {
      public:
        Timed(Console& console, std::string phase)
            : console(console), phase(std::move(phase)), start(std::chrono::steady_clock::now()) {}
        ~Timed() {
            console.addTime(
                phase,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        Timed(const Timed&) = delete;
        Timed& operator=(const Timed&) = delete;

      private:
        Console& console;
        std::string phase;
        std::chrono::steady_clock::time_point start;
    };

    static bool standardErrorIsTerminal();

  private:
    // Clears the progress line; the lock is held.
    void clearLine();
    // Ends any progress line and writes PREFIX TEXT as one line.
    void writeLine(const std::string& prefix, const std::string& text);

    std::ostream& err;
    bool quiet;
    bool progressOn;
    bool interactive;
    bool showTimes;
    std::mutex lock;
    std::vector<std::pair<std::string, double>> times;
    bool progressShown = false;
};

}  // namespace tamrel
