#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "commands/Console.h"

namespace tamrel {

// `tamrel eval`: classifies images with a model and compares the result with label images.
struct EvalOptions {
    std::string model;
    std::vector<std::string> pairArguments;
    std::string listFile;
    // Pixels whose truth holds this value are not counted; by default the value that the
    // model was trained to ignore, if any.
    std::optional<std::uint32_t> ignore;
    bool allowLossyLabels = false;
    // Whether a label image larger than its picture is taken in its top-left part.
    bool cropLabels = false;
    bool json = false;
    // Threads to work with, the command's own included.
    unsigned threads = 1;
};

// Classifies every pixel as `classify` does and writes to `out` the pixel accuracy, each
// label's precision, recall, IoU and support, the mean IoU and the confusion matrix (rows: the
// truth), as an aligned table or as one JSON object. A pair that cannot be used is reported in
// one line, the others are counted, and the status is 1.
int runEval(const EvalOptions& options, Console& console, std::ostream& out);

}  // namespace tamrel
