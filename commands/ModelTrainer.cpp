#include "commands/ModelTrainer.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "commands/ModelInput.h"
#include "commands/SampleGroup.h"
#include "commands/StripTrainer.h"
#include "forest/ClockSeed.h"
#include "forest/GrowthLimitError.h"
#include "forestfile/ForestFormat.h"
#include "images/ImagePages.h"
#include "io/FileError.h"
#include "parallel/WorkerPool.h"

namespace tamrel {

namespace {

// The error of options whose growing leaves would hold too much, with what to do about it.
std::runtime_error growthLimitProblem(const GrowthLimitError& error, const std::string& output) {
    return std::runtime_error(std::string("train: ") + error.what() +
                              "; give fewer --split-candidates or --labels, or a larger "
                              "--split-after; " +
                              output + " was not written");
}

// The pair as decodedPair says, of labels scanned before for `scanned->size` when `scanned`
// is given; its warnings name page `page` of `pages` when there are several, and decodedPair
// makes its failures name it.
LoadedPair decodedPage(const ImagePair& files, PixelImage image, const cv::Mat& labels,
                       const TrainOptions& options, WorkerPool* pool, std::size_t page,
                       std::size_t pages, ScannedPage* scanned) {
    LoadedPair loaded;
    loaded.files = files;
    loaded.page = page;
    loaded.pages = pages;
    loaded.image = std::move(image);
    const cv::Mat& pixels = loaded.image.pixels;
    checkLabelsCover(labels, pixels, files.labels, files.image, options.cropLabels);
    ScannedPage found = scanned != nullptr && scanned->size == pixels.size()
                            ? std::move(*scanned)
                            : scanPage(files, labels, pixels.size(), options, pool, page, pages);
    if (found.failure) {
        std::rethrow_exception(found.failure);
    }
    loaded.labels = std::move(found.labels);
    loaded.warnings = std::move(found.warnings);
    return loaded;
}

// What a message about the pair's image puts before its problem: the page, when the files
// have several.
std::string pagePrefix(const LoadedPair& pair) {
    return pair.pages > 1 ? pageText(pair.page, pair.pages) + " " : std::string();
}

}  // namespace

LoadedPair decodedPair(const ImagePair& files, PixelImage image, const cv::Mat& labels,
                       const TrainOptions& options, WorkerPool* pool, std::size_t page,
                       std::size_t pages) {
    return forPage(page, pages, [&] {
        return decodedPage(files, std::move(image), labels, options, pool, page, pages, nullptr);
    });
}

LoadedPair decodedPair(const ImagePair& files, PixelImage image, const cv::Mat& labels,
                       const TrainOptions& options, ScannedPage scanned, std::size_t page,
                       std::size_t pages) {
    return forPage(page, pages, [&] {
        return decodedPage(files, std::move(image), labels, options, nullptr, page, pages,
                           &scanned);
    });
}

ScannedPage scanPage(const ImagePair& files, const cv::Mat& labels, cv::Size size,
                     const TrainOptions& options, WorkerPool* pool, std::size_t page,
                     std::size_t pages) {
    ScannedPage scanned;
    scanned.size = size;
    try {
        LabelRules rules;
        rules.margin = static_cast<int>(options.patch / 2);
        rules.ignore = options.ignore;
        rules.labelLimit = options.labels.value_or(ForestFormat::maxLabelCount);
        rules.limitGiven = options.labels.has_value();
        scanned.labels = scanLabels(labels, size.width, size.height, rules, files.labels, pool);
        // Label images as people make them by mistake: a mask of 0 and 255, and scribbles whose
        // unlabelled value was not given to --ignore.
        if (!options.ignore && !options.labelTable.paintedInColours()) {
            if (const std::optional<std::string> warning =
                    likelyMistake(labels, size, scanned.labels, rules.margin)) {
                scanned.warnings.push_back(files.labels + ": " +
                                           (pages > 1 ? pageText(page, pages) + ": " : "") +
                                           *warning);
            }
        }
    } catch (...) {
        scanned.failure = std::current_exception();
    }
    return scanned;
}

TrainedPairs trainOnPairs(const TrainOptions& options, std::optional<Model> resumed,
                          PairSource& pairs, Console& console, WorkerPool& pool,
                          const std::function<void(const FileError&)>& failed) {
    ProgressMeter meter(console, "train");
    ModelTrainer trainer(options, console, pool, meter);
    if (resumed) {
        trainer.resume(std::move(*resumed));
    }
    TrainedPairs trained;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        try {
            std::vector<LoadedPair> pages = [&] {
                const Console::Timed timed(console, "read");
                return pairs.take(i);
            }();
            for (const LoadedPair& pair : pages) {
                // Once a pair has failed no model is made, so the others are only checked.
                if (trained.failed == 0) {
                    const Console::Timed timed(console, "train");
                    std::string item =
                        "pair " + std::to_string(i + 1) + " of " + std::to_string(pairs.size());
                    if (pair.pages > 1) {
                        item += ", " + pageText(pair.page, pair.pages);
                    }
                    meter.begin(item, pair.labels.pixels.positions.size());
                    trainer.train(pair);
                    meter.end();
                } else {
                    trainer.check(pair);
                }
                trained.pixels += pair.labels.pixels.positions.size();
            }
            // The pair's pixels and labels are let go by a thread that the next pair's
            // training does not wait for.
            letGoOnPool(pool, std::move(pages));
        } catch (const FileError& error) {
            meter.abandon();
            failed(error);
            ++trained.failed;
        }
    }
    if (trained.failed == 0) {
        // The samples still gathered for a shuffled order are trained here.
        const Console::Timed timed(console, "train");
        trained.model = trainer.finish();
    }
    meter.finish();
    return trained;
}

ModelTrainer::ModelTrainer(const TrainOptions& options, Console& console, WorkerPool& pool,
                           ProgressMeter& meter)
    : options(options),
      console(console),
      pool(pool),
      meter(meter),
      range(treeRangeOf(options)),
      growth(growthOf(options)) {}

void ModelTrainer::resume(Model&& model) {
    settings = model.getSettings();
    std::unique_ptr<RandomizedForest> forest = model.releaseForest();
    if (!forest->hasTreeStreams()) {
        // Tree t goes on from the stream that a new forest of the seed starts tree t with, so
        // that resuming a forest of the two-image run is reproducible.
        std::vector<std::uint64_t> states;
        for (std::uint32_t t = 0; t < forest->getTreeCount(); ++t) {
            states.push_back(RandomStream::forTree(*options.seed, t).state());
        }
        forest->setTreeStreams(*options.seed, states);
        settings.plainForestFile = false;
    }
    settings.seed = options.seed;
    settings.program = std::string("tamrel ") + TAMREL_VERSION;
    settings.ignoreValue = options.ignore;
    settings.labelTable = options.labelTable;
    trainer = std::make_unique<ForestTrainer>(std::move(forest));
    // Labels that the table names or colours are labels of the model, trained yet or not.
    const std::uint32_t labelCount =
        std::max(options.labels.value_or(0), options.labelTable.extent());
    if (labelCount > trainer->getForest().getLabelCount()) {
        trainer->growLabelCount(labelCount);
    }
}

void ModelTrainer::train(const LoadedPair& pair) {
    for (const std::string& warning : pair.warnings) {
        console.warn(warning);
    }
    if (pair.image.droppedAlpha && !warnedAlpha) {
        console.warn(pair.files.image +
                     ": the alpha channel is dropped; --keep-alpha trains on it (said once)");
        warnedAlpha = true;
    }
    check(pair);
    if (trainer == nullptr) {
        start(pair.image.pixels, pair.labels.largestLabel);
    }
    if (!options.labels && pair.labels.largestLabel + 1 > trainer->getForest().getLabelCount()) {
        trainer->growLabelCount(pair.labels.largestLabel + 1);
    }
    // The model counts its samples in 64 bits; a count that would wrap is refused before the
    // pair changes anything.
    const std::uint64_t more = pair.labels.pixels.positions.size();
    if (more > std::numeric_limits<std::uint64_t>::max() - settings.samples) {
        throw std::runtime_error(
            "train: the model has counted " + std::to_string(settings.samples) + " samples, and " +
            std::to_string(more) + " more from " + pair.files.labels +
            " would pass the most it records; " + options.output + " was not written");
    }
    // The pair's samples, through the channels the forest reads.
    const FeatureChannels channels = featureChannelsOf(settings);
    if (settings.shuffledOrder) {
        // Gathered with those of the pairs before, as long as they fit, to be trained in one
        // order shuffled over all of them.
        const StripTrainer blocks(channels, readsImageBytesAsTheyAre(settings),
                                  static_cast<int>(options.patch), SampleGroup::budgetBytes);
        ++groupPairs;
        blocks.forEachBlock(
            pair.image.pixels, pair.labels.pixels, pool,
            [&](const cv::Mat& bytes, int originX, int originY, std::size_t first,
                std::size_t end) {
                if (!group.empty() && group.heldBytes() + SampleGroup::bytesOf(bytes, end - first) >
                                          SampleGroup::budgetBytes) {
                    trainGroup();
                }
                if (group.empty()) {
                    groupFirstSample = settings.samples;
                    groupPairs = 1;
                }
                group.add(bytes, originX, originY, pair.labels.pixels, pair.image.pixels.cols,
                          first, end);
                settings.samples += end - first;
            });
        return;
    }
    StripTrainer strips(channels, readsImageBytesAsTheyAre(settings),
                        static_cast<int>(options.patch));
    // Leaves that choose their split from the first samples they see should see samples from
    // all over the image, not from its first columns.
    if (trainer->getForest().getGrowthOptions().chosenSplits()) {
        strips.shuffle(*settings.seed, settings.samples);
    }
    try {
        strips.train(*trainer, pair.image.pixels, pair.labels.pixels, pool, meter.counter());
    } catch (const GrowthLimitError& error) {
        throw growthLimitProblem(error, options.output);
    }
    settings.samples += more;
}

void ModelTrainer::trainGroup() {
    if (group.empty()) {
        return;
    }
    // Leaves that wait for the samples their level can expect count those of the group.
    trainer->setExpectedSamples(group.size());
    try {
        // The group's samples are trained together, in one shuffled order over its pairs.
        std::atomic<std::uint64_t>* counter =
            meter.begin("shuffled samples of " + std::to_string(groupPairs) +
                            (groupPairs == 1 ? " pair" : " pairs"),
                        group.size());
        group.train(*trainer, *settings.seed, groupFirstSample, pool, counter);
        meter.end();
    } catch (const GrowthLimitError& error) {
        throw growthLimitProblem(error, options.output);
    }
}

void ModelTrainer::check(const LoadedPair& pair) {
    const cv::Mat& pixels = pair.image.pixels;
    if (trainer != nullptr) {
        kind = {static_cast<int>(settings.channels), settings.inputBits == 16 ? CV_16U : CV_8U};
    }
    if (!kind) {
        kind = {pixels.channels(), pixels.depth()};
        return;
    }
    if (pixels.channels() != kind->first) {
        throw FileError(
            pair.files.image,
            pagePrefix(pair) + "has " + channelText(static_cast<std::uint32_t>(pixels.channels())) +
                ", the images before it " + channelText(static_cast<std::uint32_t>(kind->first)));
    }
    if (pixels.depth() != kind->second) {
        throw FileError(pair.files.image, pagePrefix(pair) + "has " + depthText(pixels.depth()) +
                                              " samples, the images before it " +
                                              depthText(kind->second) + " samples");
    }
}

Model ModelTrainer::finish() {
    trainGroup();
    settings.sittings += 1;
    return Model(settings, trainer->release());
}

void ModelTrainer::start(const cv::Mat& pixels, std::uint32_t largestLabel) {
    settings.program = std::string("tamrel ") + TAMREL_VERSION;
    settings.patchSide = options.patch;
    settings.channels = static_cast<std::uint32_t>(pixels.channels());
    settings.inputBits = pixels.depth() == CV_16U ? 16 : 8;
    settings.keepAlpha = options.keepAlpha;
    settings.features = featureKindOf(options);
    // Colours become L*a*b* by the formula, which needs no tables set up first.
    if (settings.features != FeatureKind::patch) {
        settings.labConversion = LabConversion::formula;
    }
    // The maps of values to bytes come from the first image and stay for every other.
    if (!readsImageBytesAsTheyAre(settings)) {
        const FeatureChannels fitted =
            FeatureChannels::fitted(settings.features, pixels, &pool, settings.labConversion);
        if (settings.inputBits == 16) {
            settings.inputMaps = fitted.inputMaps();
        }
        settings.featureMaps = fitted.featureMaps();
    }
    settings.ignoreValue = options.ignore;
    settings.labelTable = options.labelTable;
    // A tree whose walk ends at a missing child answers with what the node above it learnt.
    settings.missingChild = MissingChild::parentCounts;
    settings.seed = options.seed ? *options.seed : ClockSeed::fresh();
    if (!options.treeRange.empty()) {
        settings.firstTree = range.first;
        settings.totalTrees = options.trees;
    }
    ForestParameters parameters;
    parameters.labelCount =
        options.labels.value_or(std::max(largestLabel + 1, options.labelTable.extent()));
    parameters.balanceLabels = true;
    parameters.depth = options.depth;
    parameters.treeCount = range.end - range.first;
    parameters.featureCount =
        options.patch * options.patch * featureChannelCount(settings.features, settings.channels);
    parameters.minValue = 0.0;
    parameters.maxValue = 255.0;
    auto forest = std::make_unique<RandomizedForest>(parameters, *settings.seed, range.first);
    forest->setGrowthOptions(growth);
    // Leaves that choose their split see the samples of every pair in one shuffled order.
    settings.shuffledOrder = growth.chosenSplits();
    trainer = std::make_unique<ForestTrainer>(std::move(forest));
}

}  // namespace tamrel
