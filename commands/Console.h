#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace tamrel {

// What a command tells the person running it, on standard error: warnings, errors, and for long
// work a progress line that rewrites itself. Progress is shown when standard error is a
// terminal or when asked for; quiet leaves only errors. Standard output is left to the
// command's results.
class Console {
  public:
    Console(std::ostream& err, bool quiet, bool progressAsked);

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

  private:
    void clearProgress();

    std::ostream& err;
    bool quiet;
    bool showProgress;
    // On a terminal the progress line rewrites itself; elsewhere each report is a line of its
    // own, at most one a second.
    bool interactive;
    bool progressShown = false;
    std::string what;
    std::uint64_t total = 0;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point lastShown;
};

}  // namespace tamrel
