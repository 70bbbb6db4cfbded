#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tamrel {

// A text file that lists inputs, one entry a line, as --list names it. Reading it has the
// bounds that reading an image has: no directory, device or socket, at most maxBytes in all and
// maxLineBytes a line, so that a list that never ends (/dev/zero, an endless pipe) ends with a
// line of its own instead of taking all memory. A FIFO or pipe, which is what a shell's <(...)
// and /dev/stdin pass, is read to its end.
//
// Relative paths in a regular file are taken from the list's own directory, so that a list can
// move with its images; in a list read from a pipe, which has no directory worth the name
// (/dev, /dev/fd, /proc/self/fd), they are taken from the working directory.
class ListFile {
  public:
    static constexpr std::size_t maxBytes = std::size_t{256} << 20;
    static constexpr std::size_t maxLineBytes = std::size_t{64} << 10;

    // One line that holds an entry: its number in the file, from 1, and its text without the
    // line break (a CR before it dropped too).
    struct Line {
        int number;
        std::string text;
    };

    // Reads the list at `path`; throws FileError naming it when it cannot be read or passes a
    // bound. Empty lines, lines starting with '#' and a byte-order mark at the start are
    // skipped.
    explicit ListFile(std::string path);

    const std::string& getPath() const { return path; }
    const std::vector<Line>& getLines() const { return lines; }
    // `entry` as a path to open: relative paths as the class comment says.
    std::string pathOf(const std::string& entry) const;
    // "PATH:LINE", for messages about a line.
    std::string where(const Line& line) const;

  private:
    std::string path;
    // Where relative paths start: the list's directory with its '/', or empty for the working
    // directory.
    std::string base;
    std::vector<Line> lines;
};

}  // namespace tamrel
