#include "commands/TrainCommand.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <future>
#include <limits>
#include <memory>
#include <system_error>

#include "commands/ImagePairs.h"
#include "commands/ModelInput.h"
#include "commands/StripTrainer.h"
#include "commands/UsageError.h"
#include "forest/ClockSeed.h"
#include "forest/ForestTrainer.h"
#include "forest/GrowthLimitError.h"
#include "forest/RandomizedForest.h"
#include "forestfile/ForestFormat.h"
#include "io/FileError.h"
#include "images/LabelImage.h"
#include "io/OutputPaths.h"
#include "images/PixelImage.h"
#include "model/ModelFile.h"
#include "commands/PoolStart.h"
#include "parallel/WorkerPool.h"

namespace tamrel {

namespace {

// The most labels a model takes.
constexpr std::uint32_t mostLabels = ForestFormat::maxLabelCount;

// One decoded pair, checked: the pixels, and the pixels to train on with their labels, in the
// order training visits them: column by column from the left, each column from the top.
struct LoadedPair {
    ImagePair files;
    PixelImage image;
    TrainingPixels pixels;
    std::uint32_t largestLabel = 0;
};

// Reads and checks a pair; throws FileError naming the file at fault. It depends on nothing but
// its arguments, so that the next pair can be read while one is trained.
LoadedPair loadPair(const ImagePair& pair, const TrainOptions& options) {
    const int margin = static_cast<int>(options.patch / 2);
    LoadedPair loaded;
    loaded.files = pair;
    loaded.image = readPixelImage(pair.image, options.keepAlpha);
    const cv::Mat labels = readLabelImage(pair.labels, options.allowLossyLabels);
    const int width = loaded.image.pixels.cols;
    const int height = loaded.image.pixels.rows;
    if (labels.cols < width || labels.rows < height) {
        throw FileError(pair.labels, "labels of " + sizeText(labels) +
                                         " pixels do not cover the " +
                                         sizeText(loaded.image.pixels) + " image " + pair.image);
    }
    const std::uint32_t labelLimit = options.labels.value_or(mostLabels);
    const auto ignored = [&](std::uint32_t label) {
        return options.ignore && label == *options.ignore;
    };
    // The pixels to train on, found row by row, which reads the labels in the order they lie
    // in memory, and sorted into columns by counting: a scribbled pair costs a pass over its
    // labels and then only its scribbled pixels.
    std::uint64_t beyond = 0;
    std::uint32_t firstBeyond = 0;
    std::vector<std::uint32_t> perColumn(static_cast<std::size_t>(std::max(width, 0)) + 1, 0);
    for (int y = margin; y < height - margin; ++y) {
        const std::uint16_t* row = labels.ptr<std::uint16_t>(y);
        for (int x = margin; x < width - margin; ++x) {
            const std::uint32_t label = row[x];
            if (ignored(label)) {
                continue;
            }
            if (label >= labelLimit) {
                firstBeyond = beyond == 0 ? label : firstBeyond;
                ++beyond;
                continue;
            }
            ++perColumn[static_cast<std::size_t>(x) + 1];
            loaded.largestLabel = std::max(loaded.largestLabel, label);
        }
    }
    if (beyond > 0) {
        const std::string limit =
            options.labels ? "the " + std::to_string(labelLimit) + " labels of --labels (0 to " +
                                 std::to_string(labelLimit - 1) + ")"
                           : "the largest label tamrel takes, " + std::to_string(mostLabels - 1);
        throw FileError(pair.labels, std::to_string(beyond) + " pixels hold labels beyond " +
                                         limit + ", such as " + std::to_string(firstBeyond));
    }
    for (std::size_t x = 1; x < perColumn.size(); ++x) {
        perColumn[x] += perColumn[x - 1];
    }
    if (perColumn.back() == 0) {
        throw FileError(pair.labels, "has no pixel to train on: every pixel at least " +
                                         std::to_string(margin) + " pixels from the border " +
                                         (options.ignore ? "holds the ignored value " +
                                                               std::to_string(*options.ignore)
                                                         : std::string("is outside the image")));
    }
    loaded.pixels.positions.resize(perColumn.back());
    loaded.pixels.labels.resize(perColumn.back());
    for (int y = margin; y < height - margin; ++y) {
        const std::uint16_t* row = labels.ptr<std::uint16_t>(y);
        for (int x = margin; x < width - margin; ++x) {
            if (!ignored(row[x]) && row[x] < labelLimit) {
                const std::uint32_t at = perColumn[static_cast<std::size_t>(x)]++;
                loaded.pixels.positions[at] =
                    static_cast<std::uint32_t>(y) * static_cast<std::uint32_t>(width) +
                    static_cast<std::uint32_t>(x);
                loaded.pixels.labels[at] = static_cast<std::uint8_t>(row[x]);
            }
        }
    }
    return loaded;
}

// Trees A to B - 1 of the forest, from "A:B"; all of them without a range.
struct TreeRange {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
};

// A whole number that is all of `text`, or none.
std::optional<std::uint32_t> wholeNumber(const std::string& text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

TreeRange treeRangeOf(const TrainOptions& options) {
    if (options.treeRange.empty()) {
        return {0, options.trees};
    }
    const std::string& text = options.treeRange;
    const auto colon = text.find(':');
    const auto first = wholeNumber(text.substr(0, colon));
    const auto end = colon == std::string::npos ? std::nullopt : wholeNumber(text.substr(colon + 1));
    if (!first || !end || *first >= *end || *end > options.trees) {
        throw UsageError("--tree-range must be A:B with 0 <= A < B <= " +
                         std::to_string(options.trees) + " (the --trees), not '" + text + "'");
    }
    if (!options.seed) {
        throw UsageError("--tree-range needs --seed, so that every part grows its trees from the "
                         "same seed");
    }
    return {*first, *end};
}

// A leaf that chooses its split without being told when waits for this many samples: enough
// that the counts of a few dozen candidates over a handful of labels tell them apart.
constexpr std::uint32_t defaultSplitAfter = 256;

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

// How a new model's trees grow, from the options.
GrowthOptions growthOf(const TrainOptions& options) {
    GrowthOptions growth;
    growth.splitCandidates = options.splitCandidates.value_or(1);
    if (options.splitAfter && growth.splitCandidates < 2) {
        throw UsageError("--split-after is for leaves that choose their split: give "
                         "--split-candidates 2 or more");
    }
    if (growth.chosenSplits()) {
        growth.splitAfter = options.splitAfter.value_or(defaultSplitAfter);
    }
    growth.bagging = options.bagging;
    return growth;
}

class Trainer {
  public:
    Trainer(const TrainOptions& options, Console& console, WorkerPool& pool)
        : options(options),
          console(console),
          pool(pool),
          range(treeRangeOf(options)),
          growth(growthOf(options)) {}

    // Goes on training `model`: its settings and forest, with what training counts so far.
    void resume(Model&& model) {
        settings = model.getSettings();
        forest = std::make_unique<ForestTrainer>(model.releaseForest());
        if (options.labels && *options.labels > forest->getForest().getLabelCount()) {
            forest->growLabelCount(*options.labels);
        }
    }

    // Trains the forest on the pair's pixels in their order, the threads of the pool sharing
    // each batch; the forest is the same for any number of threads.
    void train(const LoadedPair& pair) {
        const cv::Mat& pixels = pair.image.pixels;
        if (pair.image.droppedAlpha && !warnedAlpha) {
            console.warn(pair.files.image +
                         ": the alpha channel is dropped; --keep-alpha trains on it (said once)");
            warnedAlpha = true;
        }
        check(pair);
        if (forest == nullptr) {
            start(pixels, pair.largestLabel);
        }
        if (!options.labels && pair.largestLabel + 1 > forest->getForest().getLabelCount()) {
            forest->growLabelCount(pair.largestLabel + 1);
        }
        // The model counts its samples in 64 bits; a count that would wrap is refused before
        // the pair changes anything.
        const std::uint64_t more = pair.pixels.positions.size();
        if (more > std::numeric_limits<std::uint64_t>::max() - settings.samples) {
            throw std::runtime_error("train: the model has counted " +
                                     std::to_string(settings.samples) + " samples, and " +
                                     std::to_string(more) + " more from " + pair.files.labels +
                                     " would pass the most it records; " + options.output +
                                     " was not written");
        }
        trainOn(pair);
        settings.samples += more;
    }

    // Checks that the pair's image has the channels and the sample depth of the images before
    // it, or of the model resumed; the first image of a new model sets them. Pairs after a
    // failed one are checked too, although they are not trained.
    void check(const LoadedPair& pair) {
        const cv::Mat& pixels = pair.image.pixels;
        if (forest != nullptr) {
            kind = {static_cast<int>(settings.channels),
                    settings.inputBits == 16 ? CV_16U : CV_8U};
        }
        if (!kind) {
            kind = {pixels.channels(), pixels.depth()};
            return;
        }
        if (pixels.channels() != kind->first) {
            throw FileError(pair.files.image,
                            "has " + channelText(static_cast<std::uint32_t>(pixels.channels())) +
                                ", the images before it " +
                                channelText(static_cast<std::uint32_t>(kind->first)));
        }
        if (pixels.depth() != kind->second) {
            throw FileError(pair.files.image, "has " + depthText(pixels.depth()) +
                                                  " samples, the images before it " +
                                                  depthText(kind->second) + " samples");
        }
    }

    Model finish() {
        settings.sittings += 1;
        return Model(settings, forest->release());
    }

  private:
    // The pair's samples, through the channels the forest reads.
    void trainOn(const LoadedPair& pair) {
        const FeatureChannels channels = featureChannelsOf(settings);
        StripTrainer trainer(channels, readsImageBytesAsTheyAre(settings),
                             static_cast<int>(options.patch));
        // Leaves that choose their split from the first samples they see should see samples
        // from all over the image, not from its first columns.
        if (forest->getForest().getGrowthOptions().chosenSplits()) {
            trainer.shuffle(*settings.seed, settings.samples);
        }
        trainer.train(*forest, pair.image.pixels, pair.pixels, pool);
    }

    void start(const cv::Mat& pixels, std::uint32_t largestLabel) {
        settings.program = std::string("tamrel ") + TAMREL_VERSION;
        settings.patchSide = options.patch;
        settings.channels = static_cast<std::uint32_t>(pixels.channels());
        settings.inputBits = pixels.depth() == CV_16U ? 16 : 8;
        settings.keepAlpha = options.keepAlpha;
        settings.features = featureKindOf(options);
        // The maps of values to bytes come from the first image and stay for every other.
        if (!readsImageBytesAsTheyAre(settings)) {
            const FeatureChannels fitted =
                FeatureChannels::fitted(settings.features, pixels, &pool);
            if (settings.inputBits == 16) {
                settings.inputMaps = fitted.inputMaps();
            }
            settings.featureMaps = fitted.featureMaps();
        }
        settings.ignoreValue = options.ignore;
        settings.seed = options.seed ? *options.seed : ClockSeed::fresh();
        if (!options.treeRange.empty()) {
            settings.firstTree = range.first;
            settings.totalTrees = options.trees;
        }
        ForestParameters parameters;
        parameters.labelCount = options.labels.value_or(largestLabel + 1);
        parameters.balanceLabels = true;
        parameters.depth = options.depth;
        parameters.treeCount = range.end - range.first;
        parameters.featureCount =
            options.patch * options.patch *
            featureChannelCount(settings.features, settings.channels);
        parameters.minValue = 0.0;
        parameters.maxValue = 255.0;
        auto grown = std::make_unique<RandomizedForest>(parameters, *settings.seed, range.first);
        grown->setGrowthOptions(growth);
        forest = std::make_unique<ForestTrainer>(std::move(grown));
    }

    const TrainOptions& options;
    Console& console;
    WorkerPool& pool;
    TreeRange range;
    GrowthOptions growth;
    // The channel count and sample depth that every image must have.
    std::optional<std::pair<int, int>> kind;
    bool warnedAlpha = false;
    ModelSettings settings;
    // The trainer of the forest, once there is one; it holds the forest while it trains it.
    std::unique_ptr<ForestTrainer> forest;
};

// The model to resume, with `options` made its own: its trees, depth, patch and seed, which
// options that were given must not contradict, and the part of a forest it may be.
Model resumedModel(TrainOptions& options) {
    Model model = ModelFile::read(options.resume);
    ModelSettings& settings = model.getSettings();
    if (settings.sittings == std::numeric_limits<std::uint32_t>::max()) {
        throw FileError(options.resume, "has been trained " + std::to_string(settings.sittings) +
                                            " times, the most a model records; it cannot be "
                                            "resumed once more");
    }
    RandomizedForest& forest = model.getForest();
    const auto refuse = [&](const char* option, const std::string& its, const std::string& given) {
        throw UsageError(std::string(option) + " " + given + " would change the model's shape: " +
                         options.resume + " has " + its);
    };
    const std::uint32_t trees = settings.totalTrees.value_or(forest.getTreeCount());
    if (options.treesGiven && options.trees != trees) {
        refuse("--trees", std::to_string(trees) + " trees", std::to_string(options.trees));
    }
    if (options.depthGiven && options.depth != forest.getDepth()) {
        refuse("--depth", "depth " + std::to_string(forest.getDepth()),
               std::to_string(options.depth));
    }
    if (options.patchGiven && options.patch != settings.patchSide) {
        refuse("--patch", std::to_string(settings.patchSide) + " x " +
                              std::to_string(settings.patchSide) + " patches",
               std::to_string(options.patch));
    }
    if (!options.treeRange.empty()) {
        throw UsageError("--tree-range is taken from the model being resumed, not given");
    }
    // The features stay those the trees were grown on.
    if (!options.features.empty() && featureKindOf(options) != settings.features) {
        refuse("--features", nameOf(settings.features) + std::string(" features"),
               options.features);
    }
    if (options.keepAlpha && !settings.keepAlpha) {
        throw UsageError("--keep-alpha would change the model's channels: " + options.resume +
                         " was trained with the alpha channel dropped");
    }
    // Trees go on growing as they grew: options of growth may only repeat the model's.
    const GrowthOptions& growth = forest.getGrowthOptions();
    if (options.splitCandidates && *options.splitCandidates != growth.splitCandidates) {
        refuse("--split-candidates", std::to_string(growth.splitCandidates) + " split candidates",
               std::to_string(*options.splitCandidates));
    }
    if (options.splitAfter && *options.splitAfter != growth.splitAfter) {
        refuse("--split-after",
               growth.chosenSplits() ? "splits chosen after " + std::to_string(growth.splitAfter) +
                                           " samples"
                                     : std::string("random tests"),
               std::to_string(*options.splitAfter));
    }
    if (options.bagging && !growth.bagging) {
        throw UsageError("--bagging would change how the model's trees grow: " + options.resume +
                         " was trained without bagging");
    }
    if (options.labels && *options.labels < forest.getLabelCount()) {
        throw UsageError("--labels " + std::to_string(*options.labels) + " would drop labels: " +
                         options.resume + " has " + std::to_string(forest.getLabelCount()));
    }
    if (!forest.hasTreeStreams()) {
        // A forest of the two-image run drew from a generator seeded by the clock and recorded
        // no streams: tree t goes on from the stream of the seed given, 0 by default, as a new
        // forest's tree t starts, so that resuming it is reproducible.
        settings.seed = options.seed.value_or(0);
        std::vector<std::uint64_t> states;
        for (std::uint32_t t = 0; t < forest.getTreeCount(); ++t) {
            states.push_back(RandomStream::forTree(*settings.seed, t).state());
        }
        forest.setTreeStreams(*settings.seed, states);
        settings.plainForestFile = false;
    } else if (options.seed && options.seed != settings.seed) {
        throw UsageError("--seed " + std::to_string(*options.seed) +
                         " would change the model's random streams: " + options.resume +
                         " was trained from seed " + std::to_string(settings.seed.value_or(0)));
    }
    settings.program = std::string("tamrel ") + TAMREL_VERSION;
    options.trees = trees;
    options.depth = forest.getDepth();
    options.patch = settings.patchSide;
    options.seed = settings.seed;
    options.splitCandidates = growth.splitCandidates;
    options.splitAfter = growth.chosenSplits() ? std::optional<std::uint32_t>(growth.splitAfter)
                                               : std::nullopt;
    options.bagging = growth.bagging;
    options.features = nameOf(settings.features);
    options.keepAlpha = settings.keepAlpha;
    if (!options.ignore) {
        options.ignore = settings.ignoreValue;
    }
    settings.ignoreValue = options.ignore;
    return model;
}

// Sets the options of a preset, none of which may be given beside it. "accurate" is the set
// that measured best on held-out pictures: multiscale features in 7 x 7 windows, leaves that
// choose among 24 candidate tests after 256 samples, and bagging.
void applyPreset(TrainOptions& options) {
    if (options.preset.empty()) {
        return;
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
    refuse(!options.features.empty(), "--features");
    refuse(options.patchGiven, "--patch");
    refuse(options.splitCandidates.has_value(), "--split-candidates");
    refuse(options.splitAfter.has_value(), "--split-after");
    refuse(options.bagging, "--bagging");
    options.features = "multiscale";
    options.patch = 7;
    options.patchGiven = true;
    options.splitCandidates = 24;
    options.splitAfter = 256;
    options.bagging = true;
}

}  // namespace

int runTrain(const TrainOptions& given, Console& console) {
    const std::vector<ImagePair> pairs = imagePairs(given.pairArguments, given.listFile);
    std::vector<std::string> inputs;
    for (const ImagePair& pair : pairs) {
        inputs.push_back(pair.image);
        inputs.push_back(pair.labels);
    }
    if (!given.listFile.empty()) {
        inputs.push_back(given.listFile);
    }
    std::optional<Model> resumed;
    TrainOptions options = given;
    applyPreset(options);
    if (!given.resume.empty()) {
        const bool replacing = sameFile(given.resume, given.output);
        if (replacing && !given.inPlace) {
            throw UsageError("-o " + given.output +
                             " is the model being resumed; pass --in-place to replace it");
        }
        if (given.inPlace && !replacing) {
            throw UsageError("--in-place replaces the model being resumed: -o must name it");
        }
        if (!given.inPlace) {
            inputs.push_back(given.resume);
        }
        resumed = resumedModel(options);
    } else if (given.inPlace) {
        throw UsageError("--in-place is for --resume");
    }
    refuseOutputsThatAreInputs(inputs, {options.output});
    WorkerPool pool(options.threads);
    warnOfThreadsNotStarted(pool, console);

    Trainer trainer(options, console, pool);
    if (resumed) {
        trainer.resume(std::move(*resumed));
    }
    // With threads to spare, the next pair is read while one is trained; where the system
    // will not start a thread for it, it is read when it is needed.
    const bool readAhead = pool.size() > 1;
    const auto read = [&](std::size_t i) {
        const auto load = [&pairs, &options, i] { return loadPair(pairs[i], options); };
        if (readAhead) {
            try {
                return std::async(std::launch::async, load);
            } catch (const std::system_error&) {
            }
        }
        return std::async(std::launch::deferred, load);
    };
    std::size_t failed = 0;
    std::uint64_t pixels = 0;
    console.startProgress("train", pairs.size());
    std::future<LoadedPair> next = read(0);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        try {
            LoadedPair pair = [&] {
                const Console::Timed timed(console, "read");
                return next.get();
            }();
            if (i + 1 < pairs.size()) {
                next = read(i + 1);
            }
            // Once a pair has failed no model is written, so the others are only checked.
            if (failed == 0) {
                const Console::Timed timed(console, "train");
                try {
                    trainer.train(pair);
                } catch (const GrowthLimitError& error) {
                    throw std::runtime_error(std::string("train: ") + error.what() +
                                             "; give fewer --split-candidates or --labels, or a "
                                             "larger --split-after; " + options.output +
                                             " was not written");
                }
            } else {
                trainer.check(pair);
            }
            pixels += pair.pixels.positions.size();
        } catch (const FileError& error) {
            console.error(error.what());
            ++failed;
            if (i + 1 < pairs.size() && !next.valid()) {
                next = read(i + 1);
            }
        }
        console.progress(i + 1, pixels);
    }
    console.endProgress();
    if (failed > 0) {
        console.error("train: " + std::to_string(failed) + " of " + std::to_string(pairs.size()) +
                      " pairs could not be used; " + options.output + " was not written");
        return 1;
    }
    const Model model = trainer.finish();
    {
        const Console::Timed timed(console, "write");
        ModelFile::write(model, options.output);
    }
    const std::string counted =
        std::to_string(pixels) + " pixels of " + std::to_string(pairs.size()) +
        (pairs.size() == 1 ? " pair" : " pairs");
    console.note(
        (resumed ? "trained " + std::to_string(model.getForest().getTreeCount()) +
                       " trees further on " + counted + ", " +
                       std::to_string(model.getSettings().samples) + " pixels in all"
                 : "trained " + std::to_string(model.getForest().getTreeCount()) + " trees on " +
                       counted) +
        " (seed " + std::to_string(*model.getSettings().seed) + "); wrote " + options.output);
    return 0;
}

}  // namespace tamrel
