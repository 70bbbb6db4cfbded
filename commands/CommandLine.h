#pragma once

#include <iosfwd>

namespace tamrel {

// Whether a command line is one of tamrel's commands (train, classify, eval, info, or an
// option such as --help) rather than the two-image run: its first argument is a command word
// or starts with '-'. An image file named like a command is passed as ./train.
bool isCommandLine(int argc, const char* const* argv);

// Parses and runs a command line; returns the exit status: 0 done, 1 a failure of the work,
// 2 a command line that cannot be run. Results go to `out`, everything else to `err`.
int runCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace tamrel
