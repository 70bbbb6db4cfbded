#pragma once

#include <string>
#include <vector>

#include "commands/Console.h"

namespace tamrel {

// `tamrel merge`: joins the parts of a forest trained apart (train --tree-range) into one model.
struct MergeOptions {
    std::string output;
    std::vector<std::string> parts;
    // The threads that read the parts' trees and write the model's.
    unsigned threads = 1;
};

// Reads every part, checks that together they hold every tree of the forest exactly once and
// that they were trained with the same settings on the same samples, and writes the whole
// model, byte for byte the model that one train of all the trees writes. Parts that overlap,
// leave a gap or disagree are refused in one line naming them. Returns the exit status.
int runMerge(const MergeOptions& options, Console& console);

}  // namespace tamrel
