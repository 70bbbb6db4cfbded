#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/Console.h"
#include "labels/LabelTable.h"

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
    // Whether a label image larger than its picture is taken in its top-left part.
    bool cropLabels = false;
    // Label images painted in colours: "auto" numbers every colour found from 1, in the order of
    // its value #rrggbb, and a path names a table of them (readLabelColourTable); empty for
    // label images of numbers. Unlabelled pixels are those of `ignoreColour`, "#rrggbb" or
    // "none".
    std::string labelColours;
    std::string ignoreColour = "#000000";
    bool ignoreColourGiven = false;
    // Names of labels, "LABEL=NAME,LABEL=NAME,...".
    std::string names;
    // Whether a model that was trained on one label alone may be written.
    bool allowOneLabel = false;
    // The labels' names and colours that the training goes by and the model records: made from
    // the options above, the model resumed and, for --label-colours auto, the colours of the
    // label images, once, before the first pair is trained (runTrain).
    LabelTable labelTable;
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
    // What the forest reads: "patch" (the image's own values) or "multiscale"; empty when not
    // given, which is "patch" for a new model and the model's own when resuming.
    std::string features;
    // Whether an alpha channel is trained on as a channel of its own rather than dropped.
    bool keepAlpha = false;
    // A named set of the options above, "accurate", which must then not be given themselves.
    std::string preset;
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
