/*
 * Writes a command's messages, progress and phase times to one stream. Whole lines go through
 * writeLine, which holds the lock, erases a progress line still on the terminal and writes the
 * text in one piece. progressShown carries that state between calls: showProgress sets it and
 * clearLine resets it. Phase times gather in a list of their own, outside the lock, until
 * reportTimes prints them.
 */
#include "commands/Console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>

namespace tamrel {

// Quiet wins over a request for progress: with both set, progressOn is false.
Console::Console(std::ostream& err, bool quiet, bool progressAsked, bool timesAsked,
                 bool interactive)
    : err(err),
      quiet(quiet),
      progressOn(!quiet && (progressAsked || interactive)),
      interactive(interactive),
      showTimes(timesAsked) {}

bool Console::standardErrorIsTerminal() {
    return ::isatty(STDERR_FILENO) != 0;
}

std::size_t Console::columns() const {
    struct winsize size {};
    // A terminal may report 0 columns, which counts as not knowing the width.
    if (interactive && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

void Console::addTime(const std::string& phase, double seconds) {
    // A linear search keeps the phases in the order they first came; a repeated phase adds to its
    // entry.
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
    std::string line = "tamrel: times:";
    char text[64];
    for (std::size_t i = 0; i < times.size(); ++i) {
        std::snprintf(text, sizeof text, "%s %s %.3f s", i == 0 ? "" : ",", times[i].first.c_str(),
                      times[i].second);
        line += text;
    }
    writeLine("", line);
}

void Console::clearLine() {
    if (progressShown) {
        err << "\r\033[K" << std::flush;
        progressShown = false;
    }
}

void Console::clearProgress() {
    const std::lock_guard<std::mutex> held(lock);
    clearLine();
}

void Console::writeLine(const std::string& prefix, const std::string& text) {
    const std::lock_guard<std::mutex> held(lock);
    clearLine();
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

void Console::showProgress(const std::string& text) {
    if (!progressOn) {
        return;
    }
    // writeLine takes the lock itself, and std::mutex is not recursive, so this branch must come
    // before the lock below.
    if (!interactive) {
        writeLine("tamrel: ", text);
        return;
    }
    const std::lock_guard<std::mutex> held(lock);
    const std::string line = "\r\033[K" + text;
    err.write(line.data(), static_cast<std::streamsize>(line.size()));
    err.flush();
    progressShown = true;
}

}  // namespace tamrel
