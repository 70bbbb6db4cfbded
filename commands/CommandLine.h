#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "commands/LabelOptions.h"

namespace tamrel {

// Whether a command line is one of tamrel's commands (train, classify, eval, info, merge, label, or
// an option such as --help) rather than the two-image run: its first argument is a command word or
// starts with '-'. An image file named like a command is passed as ./train.
bool isCommandLine(int argc, const char* const* argv);

// The command that `word` is most likely a slip of the keyboard for: one that it starts (at
// least two letters of it), or one within two edits (a letter added, dropped, changed, or two
// neighbours swapped). None for a word that holds a '/' or a '.', which is a path.
std::optional<std::string> commandLike(const std::string& word);

// For a command line that would be the two-image run, the problem when its first argument is
// neither a command nor an existing file but looks like a mistyped command: "unknown command
// 'trian'; did you mean 'train'?". None otherwise, also when the file exists.
std::optional<std::string> mistypedCommand(int argc, const char* const* argv);

// Parses and runs a command line; returns the exit status: 0 done, 1 a failure of the work,
// 2 a command line that cannot be run. Results go to `out`, everything else to `err`. `label`
// runs the labeller's command, which a program without one refuses.
int runCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                   const LabelRunner& label = {});

}  // namespace tamrel
