#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/Console.h"

namespace tamrel {

// `tamrel train`: trains a model on pairs of images and label images and writes it.
struct TrainOptions {
    std::string output;
    // IMAGE LABELS IMAGE LABELS ... as given, and a file listing more pairs.
    std::vector<std::string> pairArguments;
    std::string listFile;
    std::uint32_t trees = 10;
    std::uint32_t depth = 12;
    std::uint32_t patch = 13;
    std::optional<std::uint64_t> seed;
    std::optional<std::uint32_t> ignore;
    std::optional<std::uint32_t> labels;
    bool allowLossyLabels = false;
    // "A:B": grow only trees A to B - 1 of the forest, as a part to be joined by merge.
    std::string treeRange;
    // A model to train further instead of a new one, and whether the output may replace it.
    std::string resume;
    bool inPlace = false;
    // How the trees grow: from several candidate tests a leaf chooses its split after it has
    // seen some samples, and each sample counts a Poisson number of times with bagging. Not
    // given, a new model grows random tests without bagging and a resumed one as it did.
    std::optional<std::uint32_t> splitCandidates;
    std::optional<std::uint32_t> splitAfter;
    bool bagging = false;
    // Which of the options that shape a forest were given, rather than left at their default.
    bool treesGiven = false;
    bool depthGiven = false;
    bool patchGiven = false;
    // Threads to work with, the command's own included.
    unsigned threads = 1;
};

// Trains on every pair in turn, one decoded pair in memory at a time, and writes the model
// atomically. A pair that cannot be used is reported in one line and the others are still
// checked, but then no model is written. With `resume`, the model read from there is trained
// further with its own settings, exactly as if its training had gone on with these pairs.
// Returns the exit status; throws UsageError for a command line that cannot be run.
int runTrain(const TrainOptions& options, Console& console);

}  // namespace tamrel
