/*
 * Settles the options of a training run before any pair is trained, by copying them, checking them
 * and handing back the changed copy, so nothing is shared between calls. runTrain fills in a
 * preset first and then, for a resumed model, lays that model's recorded settings over the
 * options; a preset beside --resume is refused, so at most one of the two steps changes anything.
 * The tree range, feature kind and growth are derived from options already settled this way: a
 * range, for instance, is checked against the final number of trees.
 */
#include "commands/TrainPlan.h"

#include <charconv>

#include "commands/UsageError.h"
#include "model/Model.h"

namespace tamrel {

namespace {

// A whole number that is all of `text`, or none.
std::optional<std::uint32_t> wholeNumber(const std::string& text) {
    std::uint32_t value = 0;
    // from_chars takes no leading space or sign and reports overflow, so " 4", "-1" and
    // "4294967296" all fail. It stops quietly at the first character that is no digit, which is
    // why `end` is compared too: "4x" would otherwise pass as 4.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

ResumedModel ResumedModel::of(const Model& model, const std::string& path) {
    const ModelSettings& settings = model.getSettings();
    const RandomizedForest& forest = model.getForest();
    ResumedModel resumed;
    resumed.path = path;
    // A part grown with a tree range records the size of the whole forest: with 5 trees of a
    // forest of 20 this is 20, so a --trees given on resuming must say 20, not 5.
    resumed.trees = settings.totalTrees.value_or(forest.getTreeCount());
    resumed.depth = forest.getDepth();
    resumed.patchSide = settings.patchSide;
    resumed.features = settings.features;
    resumed.keepAlpha = settings.keepAlpha;
    resumed.growth = forest.getGrowthOptions();
    resumed.labelCount = forest.getLabelCount();
    resumed.hasTreeStreams = forest.hasTreeStreams();
    resumed.seed = settings.seed;
    resumed.ignore = settings.ignoreValue;
    return resumed;
}

// Every refusal comes before the first assignment, since afterwards the preset's own values would
// look like options that were given. Depth is not part of the preset and keeps its given or
// default value.
TrainOptions withPreset(TrainOptions options) {
    if (options.preset.empty()) {
        return options;
    }
    if (options.preset != "accurate") {
        throw UsageError("--preset must be accurate, not '" + options.preset + "'");
    }
    if (!options.resume.empty()) {
        throw UsageError("--preset is for a new model; a resumed one keeps its own options");
    }
    const auto refuse = [&](bool given, const char* option) {
        if (given) {
            throw UsageError(std::string(option) + " is set by --preset accurate; give the " +
                             "preset's options one by one to change it");
        }
    };
    // An option counts as given even when it repeats the preset's value. The patch needs its flag
    // for this because it has a default, 13, that can't be told from a 13 that was typed.
    refuse(!options.features.empty(), "--features");
    refuse(options.patchGiven, "--patch");
    refuse(options.splitCandidates.has_value(), "--split-candidates");
    refuse(options.splitAfter.has_value(), "--split-after");
    refuse(options.bagging, "--bagging");
    // Multiscale features in 3 x 3 windows (their scales reach far beyond the window), 20
    // trees whose leaves choose among 24 candidate tests after at most 128 samples, and bagging:
    // what measured best held out on eleven scenes, with dense labels and with scribbles alike.
    options.features = "multiscale";
    options.patch = 3;
    options.patchGiven = true;
    // The number of trees may be given beside it: fewer for speed, more for stability.
    if (!options.treesGiven) {
        // Replaces the general default of 10; with --trees 5 beside the preset, 5 stays.
        options.trees = 20;
    }
    options.splitCandidates = 24;
    options.splitAfter = 128;
    options.bagging = true;
    return options;
}

// Options with a default are compared only when their flag says they were given: for a model of
// depth 10, a run without --depth holds 12 here and simply takes 10 below, while --depth 12
// throws.
TrainOptions resumingOptions(TrainOptions options, const ResumedModel& model) {
    // Always throws, so the code after a call to it runs only for options that agree with the
    // model.
    const auto refuse = [&](const char* option, const std::string& its, const std::string& given) {
        throw UsageError(std::string(option) + " " + given +
                         " would change the model's shape: " + model.path + " has " + its);
    };
    if (options.treesGiven && options.trees != model.trees) {
        refuse("--trees", std::to_string(model.trees) + " trees", std::to_string(options.trees));
    }
    if (options.depthGiven && options.depth != model.depth) {
        refuse("--depth", "depth " + std::to_string(model.depth), std::to_string(options.depth));
    }
    if (options.patchGiven && options.patch != model.patchSide) {
        refuse(
            "--patch",
            std::to_string(model.patchSide) + " x " + std::to_string(model.patchSide) + " patches",
            std::to_string(options.patch));
    }
    if (!options.treeRange.empty()) {
        throw UsageError("--tree-range is taken from the model being resumed, not given");
    }
    // The features stay those the trees were grown on.
    if (!options.features.empty() && featureKindOf(options) != model.features) {
        // Only a known name gets this far, as featureKindOf throws on any other.
        refuse("--features", nameOf(model.features) + std::string(" features"), options.features);
    }
    // Leaving the option out says nothing, so only one direction can contradict; a model that
    // keeps alpha passes that on below. Bagging is treated alike.
    if (options.keepAlpha && !model.keepAlpha) {
        throw UsageError("--keep-alpha would change the model's channels: " + model.path +
                         " was trained with the alpha channel dropped");
    }
    // Trees go on growing as they grew: options of growth may only repeat the model's.
    const GrowthOptions& growth = model.growth;
    if (options.splitCandidates && *options.splitCandidates != growth.splitCandidates) {
        refuse("--split-candidates", std::to_string(growth.splitCandidates) + " split candidates",
               std::to_string(*options.splitCandidates));
    }
    if (options.splitAfter && *options.splitAfter != growth.splitAfter) {
        refuse("--split-after",
               growth.chosenSplits()
                   ? "splits chosen after " + std::to_string(growth.splitAfter) + " samples"
                   : std::string("random tests"),
               std::to_string(*options.splitAfter));
    }
    if (options.bagging && !growth.bagging) {
        throw UsageError("--bagging would change how the model's trees grow: " + model.path +
                         " was trained without bagging");
    }
    // More labels than the model has are allowed: for a model of 4, --labels 6 passes and stays in
    // the options, --labels 3 throws.
    if (options.labels && *options.labels < model.labelCount) {
        throw UsageError("--labels " + std::to_string(*options.labels) + " would drop labels: " +
                         model.path + " has " + std::to_string(model.labelCount));
    }
    if (model.hasTreeStreams && options.seed && options.seed != model.seed) {
        throw UsageError("--seed " + std::to_string(*options.seed) +
                         " would change the model's random streams: " + model.path +
                         " was trained from seed " + std::to_string(model.seed.value_or(0)));
    }
    // The model's values may replace the options only from here on; done earlier, this would hide
    // the contradictions tested above.
    options.trees = model.trees;
    options.depth = model.depth;
    options.patch = model.patchSide;
    // A forest of the two-image run drew from a generator seeded by the clock and recorded no
    // streams: it goes on from the streams of the seed given, 0 by default.
    options.seed = model.hasTreeStreams ? model.seed : options.seed.value_or(0);
    options.splitCandidates = growth.splitCandidates;
    // growthOf refuses a splitAfter beside fewer than two candidates, so a model of random tests
    // hands on none.
    options.splitAfter =
        growth.chosenSplits() ? std::optional<std::uint32_t>(growth.splitAfter) : std::nullopt;
    options.bagging = growth.bagging;
    options.features = nameOf(model.features);
    options.keepAlpha = model.keepAlpha;
    // The model skips what it skipped: another value would train what it was told was no
    // label, or skip what it learnt.
    if (options.ignore && options.ignore != model.ignore) {
        // An empty optional differs from every value, so even --ignore 0 is refused for a model
        // that skips nothing.
        throw UsageError(
            "--ignore " + std::to_string(*options.ignore) +
            " would change what the model skips: " + model.path + " skips " +
            (model.ignore ? "label " + std::to_string(*model.ignore) : std::string("nothing")));
    }
    options.ignore = model.ignore;
    return options;
}

// The range is half open: "0:5" grows trees 0 to 4, and "5:10" continues without overlap.
TreeRange treeRangeOf(const TrainOptions& options) {
    if (options.treeRange.empty()) {
        return {0, options.trees};
    }
    const std::string& text = options.treeRange;
    const auto colon = text.find(':');
    const auto first = wholeNumber(text.substr(0, colon));
    // Without a colon, `colon + 1` wraps to 0 and the whole text would be read a second time as
    // the end.
    const auto end =
        colon == std::string::npos ? std::nullopt : wholeNumber(text.substr(colon + 1));
    // The optionals are tested before they are dereferenced. With 20 trees, "5:5" is refused as
    // empty and "15:21" as too long; "1:2:3" fails because "2:3" is no whole number.
    if (!first || !end || *first >= *end || *end > options.trees) {
        throw UsageError("--tree-range must be A:B with 0 <= A < B <= " +
                         std::to_string(options.trees) + " (the --trees), not '" + text + "'");
    }
    if (!options.seed) {
        throw UsageError(
            "--tree-range needs --seed, so that every part grows its trees from the "
            "same seed");
    }
    return {*first, *end};
}

FeatureKind featureKindOf(const TrainOptions& options) {
    if (options.features.empty()) {
        return FeatureKind::patch;
    }
    const std::optional<FeatureKind> kind = featureKindNamed(options.features);
    if (!kind) {
        throw UsageError("--features must be patch or multiscale, not '" + options.features + "'");
    }
    return *kind;
}

// A single candidate, the default, leaves nothing to choose, so a sample count for choosing is
// refused rather than ignored. With --split-candidates 8 alone, leaves wait for at most 256
// samples; the accurate preset arrives here with 24 and 128.
GrowthOptions growthOf(const TrainOptions& options) {
    GrowthOptions growth;
    growth.splitCandidates = options.splitCandidates.value_or(1);
    if (options.splitAfter && growth.splitCandidates < 2) {
        throw UsageError(
            "--split-after is for leaves that choose their split: give "
            "--split-candidates 2 or more");
    }
    if (growth.chosenSplits()) {
        growth.splitAfter = options.splitAfter.value_or(defaultSplitAfter);
        // Leaves split after the samples their level can expect, splitAfter at most.
        growth.splitRule = GrowthOptions::SplitRule::expected;
    }
    growth.bagging = options.bagging;
    return growth;
}

}  // namespace tamrel
