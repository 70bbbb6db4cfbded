#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/TrainCommand.h"
#include "features/FeatureKind.h"
#include "forest/GrowthOptions.h"

namespace tamrel {

class Model;

// The rules that make the options of a training run whole, as pure functions of the options
// and of the model resumed: what a preset sets, what a resumed model decides, and the forest
// they describe. Each throws UsageError, naming the option, for options that contradict them.

// What a model to be resumed decides of the training.
struct ResumedModel {
    std::string path;
    // The trees of the whole forest, of which the model may be a part.
    std::uint32_t trees = 0;
    std::uint32_t depth = 0;
    std::uint32_t patchSide = 0;
    FeatureKind features = FeatureKind::patch;
    bool keepAlpha = false;
    GrowthOptions growth;
    std::uint32_t labelCount = 0;
    // Whether its trees have streams of their own, and the seed they started from; a forest
    // file of the two-image run has neither.
    bool hasTreeStreams = false;
    std::optional<std::uint64_t> seed;
    std::optional<std::uint32_t> ignore;

    static ResumedModel of(const Model& model, const std::string& path);
};

// Trees A to B - 1 of the forest, from "A:B"; all of them without a range.
struct TreeRange {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
};

// `options` with the options of their preset set, when they name one: "accurate" is the set
// that measured best on held-out pictures. None of its options may be given beside it, and a
// preset is for a new model only.
TrainOptions withPreset(TrainOptions options);

// `options` made those of training `model` further: its trees, depth, patch, seed, features,
// alpha, growth and ignored value, which options that were given must not contradict. No range
// of trees may be given, and no label count below the model's. A model without tree streams
// takes the seed given, 0 by default.
TrainOptions resumingOptions(TrainOptions options, const ResumedModel& model);

// The range of trees that the options grow.
TreeRange treeRangeOf(const TrainOptions& options);
// The features that a new model of the options reads.
FeatureKind featureKindOf(const TrainOptions& options);
// How a new model's trees grow, from the options.
GrowthOptions growthOf(const TrainOptions& options);

// The bounds of the options, as the command line checks them: trees, odd patch sides, split
// candidates, and the label value that pixels to skip may hold (that of a 16-bit sample).
constexpr std::uint32_t maxTrees = 4096;
constexpr std::uint32_t smallestPatch = 3;
constexpr std::uint32_t largestPatch = 63;
constexpr std::uint32_t maxSplitCandidates = 4096;
constexpr std::uint32_t maxIgnoreValue = 65535;

// A leaf that chooses its split without being told when waits for this many samples: enough
// that the counts of a few dozen candidates over a handful of labels tell them apart.
constexpr std::uint32_t defaultSplitAfter = 256;

}  // namespace tamrel
