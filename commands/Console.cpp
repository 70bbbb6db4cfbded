#include "commands/Console.h"

#include <unistd.h>

#include <cstdio>
#include <ostream>

namespace tamrel {

Console::Console(std::ostream& err, bool quiet, bool progressAsked, bool timesAsked)
    : err(err),
      quiet(quiet),
      showProgress(!quiet && (progressAsked || ::isatty(STDERR_FILENO))),
      interactive(::isatty(STDERR_FILENO) != 0),
      showTimes(timesAsked) {}

void Console::addTime(const std::string& phase, double seconds) {
    for (auto& [name, total] : times) {
        if (name == phase) {
            total += seconds;
            return;
        }
    }
    times.emplace_back(phase, seconds);
}

void Console::reportTimes() {
    if (!showTimes || times.empty()) {
        return;
    }
    clearProgress();
    err << "tamrel: times:";
    char text[64];
    for (std::size_t i = 0; i < times.size(); ++i) {
        std::snprintf(text, sizeof text, "%s %s %.3f s", i == 0 ? "" : ",", times[i].first.c_str(),
                      times[i].second);
        err << text;
    }
    err << std::endl;
}

void Console::clearProgress() {
    if (progressShown) {
        err << "\r\033[K" << std::flush;
        progressShown = false;
    }
}

void Console::writeLine(const std::string& prefix, const std::string& text) {
    clearProgress();
    // One write for the whole line, so that a line never reaches a pipe in pieces that other
    // output could come between.
    const std::string line = prefix + text + "\n";
    err.write(line.data(), static_cast<std::streamsize>(line.size()));
    err.flush();
}

void Console::warn(const std::string& text) {
    if (!quiet) {
        writeLine("tamrel: warning: ", text);
    }
}

void Console::error(const std::string& text) {
    writeLine("tamrel: ", text);
}

void Console::note(const std::string& text) {
    if (!quiet) {
        writeLine("tamrel: ", text);
    }
}

void Console::startProgress(const std::string& work, std::uint64_t count) {
    what = work;
    total = count;
    started = std::chrono::steady_clock::now();
    lastShown = started - std::chrono::seconds(1);
}

void Console::progress(std::uint64_t done, std::uint64_t pixels) {
    if (!showProgress) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto interval = interactive ? std::chrono::milliseconds(250) : std::chrono::seconds(1);
    if (now - lastShown < interval && done < total) {
        return;
    }
    lastShown = now;
    const double seconds = std::chrono::duration<double>(now - started).count();
    const double rate = seconds > 0.0 ? static_cast<double>(pixels) / seconds : 0.0;
    char line[160];
    if (done > 0 && done < total) {
        const double left = seconds / static_cast<double>(done) * static_cast<double>(total - done);
        std::snprintf(line, sizeof line, "%s: %llu of %llu, %.2f Mpx/s, %.0f s left", what.c_str(),
                      static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                      rate / 1e6, left);
    } else {
        std::snprintf(line, sizeof line, "%s: %llu of %llu, %.2f Mpx/s", what.c_str(),
                      static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                      rate / 1e6);
    }
    if (interactive) {
        err << "\r\033[K" << line << std::flush;
        progressShown = true;
    } else {
        err << "tamrel: " << line << std::endl;
    }
}

void Console::endProgress() {
    if (progressShown) {
        err << "\n" << std::flush;
        progressShown = false;
    }
}

}  // namespace tamrel
