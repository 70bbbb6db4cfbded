#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace tamrel {

// What a command tells the person running it, on standard error: warnings, errors, and for long
// work a progress line that rewrites itself. Progress is shown when standard error is a
// terminal or when asked for; quiet leaves only errors. Standard output is left to the
// command's results.
class Console {
  public:
    Console(std::ostream& err, bool quiet, bool progressAsked, bool timesAsked = false);

    // "tamrel: warning: TEXT", unless quiet.
    void warn(const std::string& text);
    // "tamrel: TEXT", always.
    void error(const std::string& text);
    // "tamrel: TEXT", unless quiet: a summary of the work done.
    void note(const std::string& text);

    // Starts timing `total` items of work, each worth some pixels.
    void startProgress(const std::string& what, std::uint64_t total);
    // Reports `done` items and `pixels` pixels done so far, at most a few times a second.
    void progress(std::uint64_t done, std::uint64_t pixels);
    // Ends the progress line.
    void endProgress();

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

  private:
    void clearProgress();
    // Ends any progress line and writes PREFIX TEXT as one line.
    void writeLine(const std::string& prefix, const std::string& text);

    std::ostream& err;
    bool quiet;
    bool showProgress;
    // On a terminal the progress line rewrites itself; elsewhere each report is a line of its
    // own, at most one a second.
    bool interactive;
    bool showTimes;
    std::vector<std::pair<std::string, double>> times;
    bool progressShown = false;
    std::string what;
    std::uint64_t total = 0;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point lastShown;
};

}  // namespace tamrel
