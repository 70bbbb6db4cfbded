#include "commands/TrainCommand.h"

#include <chrono>
#include <memory>
#include <unistd.h>

#include "commands/ImagePairs.h"
#include "commands/UsageError.h"
#include "driver/Passes.h"
#include "features/Patch.h"
#include "forest/RandomizedForest.h"
#include "forestfile/ForestFormat.h"
#include "io/FileError.h"
#include "io/LabelImage.h"
#include "io/OutputPaths.h"
#include "io/PixelImage.h"
#include "model/ModelFile.h"

namespace tamrel {

namespace {

// The most labels a model takes: label values fit the 8-bit label images that classify writes.
constexpr std::uint32_t mostLabels = 256;

std::string sizeText(const cv::Mat& image) {
    return std::to_string(image.cols) + " x " + std::to_string(image.rows);
}

std::string channelText(int channels) {
    return std::to_string(channels) + (channels == 1 ? " channel (grey)" : " channels (colour)");
}

// A seed for a run that was given none: the clock in nanoseconds and the process, so that runs
// started together still differ. The seed is recorded in the model.
std::uint64_t seedFromClock() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 40);
}

// One decoded pair, checked: the pixels, and the pixels to train on with their labels, in the
// order training visits them: column by column from the left, each column from the top.
struct LoadedPair {
    PixelImage image;
    // y x width + x of each pixel to train on, and its label.
    std::vector<std::uint32_t> positions;
    std::vector<std::uint8_t> labels;
    std::uint64_t trainable = 0;
    std::uint32_t largestLabel = 0;
};

class Trainer {
  public:
    Trainer(const TrainOptions& options, Console& console)
        : options(options), console(console), margin(static_cast<int>(options.patch / 2)) {}

    // Reads and checks a pair; throws FileError naming the file at fault.
    LoadedPair load(const ImagePair& pair) {
        LoadedPair loaded;
        loaded.image = readPixelImage(pair.image);
        if (loaded.image.droppedAlpha && !warnedAlpha) {
            console.warn(pair.image + ": the alpha channel is dropped (said once)");
            warnedAlpha = true;
        }
        const int channels = loaded.image.pixels.channels();
        if (forest != nullptr && static_cast<std::uint32_t>(channels) != settings.channels) {
            throw FileError(pair.image, "has " + channelText(channels) + ", the images before it " +
                                            channelText(static_cast<int>(settings.channels)));
        }
        const cv::Mat labels = readLabelImage(pair.labels, options.allowLossyLabels);
        const int width = loaded.image.pixels.cols;
        const int height = loaded.image.pixels.rows;
        if (labels.cols < width || labels.rows < height) {
            throw FileError(pair.labels, "labels of " + sizeText(labels) +
                                             " pixels do not cover the " +
                                             sizeText(loaded.image.pixels) + " image " + pair.image);
        }
        const std::uint32_t labelLimit = options.labels.value_or(mostLabels);
        std::uint64_t beyond = 0;
        std::uint32_t firstBeyond = 0;
        // The pixels to train on, found row by row, which reads the labels in the order they
        // lie in memory, and sorted into columns by counting: a scribbled pair costs a pass
        // over its labels and then only its scribbled pixels.
        std::vector<std::uint32_t> perColumn(static_cast<std::size_t>(std::max(width, 0)) + 1, 0);
        const auto trainableLabel = [&](std::uint32_t label) {
            return !(options.ignore && label == *options.ignore) && label < labelLimit;
        };
        for (int y = margin; y < height - margin; ++y) {
            const std::uint16_t* row = labels.ptr<std::uint16_t>(y);
            for (int x = margin; x < width - margin; ++x) {
                const std::uint32_t label = row[x];
                if (trainableLabel(label)) {
                    ++perColumn[static_cast<std::size_t>(x) + 1];
                    loaded.largestLabel = std::max(loaded.largestLabel, label);
                } else if (!(options.ignore && label == *options.ignore)) {
                    firstBeyond = beyond == 0 ? label : firstBeyond;
                    ++beyond;
                }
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
        loaded.trainable = perColumn.back();
        loaded.positions.resize(loaded.trainable);
        loaded.labels.resize(loaded.trainable);
        for (int y = margin; y < height - margin; ++y) {
            const std::uint16_t* row = labels.ptr<std::uint16_t>(y);
            for (int x = margin; x < width - margin; ++x) {
                if (trainableLabel(row[x])) {
                    const std::uint32_t at = perColumn[static_cast<std::size_t>(x)]++;
                    loaded.positions[at] = static_cast<std::uint32_t>(y) *
                                               static_cast<std::uint32_t>(width) +
                                           static_cast<std::uint32_t>(x);
                    loaded.labels[at] = static_cast<std::uint8_t>(row[x]);
                }
            }
        }
        if (loaded.trainable == 0) {
            throw FileError(pair.labels,
                            "has no pixel to train on: every pixel at least " +
                                std::to_string(margin) + " pixels from the border " +
                                (options.ignore ? "holds the ignored value " +
                                                      std::to_string(*options.ignore)
                                                : std::string("is outside the image")));
        }
        return loaded;
    }

    // Trains the forest on every pixel of the pair that is not ignored, column by column.
    void train(const LoadedPair& pair) {
        const cv::Mat& pixels = pair.image.pixels;
        if (forest == nullptr) {
            start(pixels.channels(), pair.largestLabel);
        } else if (!options.labels && pair.largestLabel + 1 > forest->getLabelCount()) {
            forest->growLabelCount(pair.largestLabel + 1);
        }
        const int side = static_cast<int>(options.patch);
        const auto width = static_cast<std::uint32_t>(pixels.cols);
        for (std::size_t i = 0; i < pair.positions.size(); ++i) {
            const auto x = static_cast<int>(pair.positions[i] % width);
            const auto y = static_cast<int>(pair.positions[i] / width);
            forest->train(Patch(pixels, x, y, side), pair.labels[i]);
        }
        settings.samples += pair.trainable;
    }

    bool started() const { return forest != nullptr; }

    Model finish() {
        settings.sittings = 1;
        return Model(settings, std::move(forest));
    }

  private:
    void start(int channels, std::uint32_t largestLabel) {
        settings.program = std::string("tamrel ") + TAMREL_VERSION;
        settings.patchSide = options.patch;
        settings.channels = static_cast<std::uint32_t>(channels);
        settings.ignoreValue = options.ignore;
        settings.seed = options.seed ? *options.seed : seedFromClock();
        ForestParameters parameters;
        parameters.labelCount = options.labels.value_or(largestLabel + 1);
        parameters.balanceLabels = true;
        parameters.depth = options.depth;
        parameters.treeCount = options.trees;
        parameters.featureCount = options.patch * options.patch * settings.channels;
        parameters.minValue = 0.0;
        parameters.maxValue = 255.0;
        forest = std::make_unique<RandomizedForest>(parameters, *settings.seed);
    }

    const TrainOptions& options;
    Console& console;
    int margin;
    bool warnedAlpha = false;
    ModelSettings settings;
    std::unique_ptr<RandomizedForest> forest;
};

}  // namespace

int runTrain(const TrainOptions& options, Console& console) {
    const std::vector<ImagePair> pairs = imagePairs(options.pairArguments, options.listFile);
    std::vector<std::string> inputs;
    for (const ImagePair& pair : pairs) {
        inputs.push_back(pair.image);
        inputs.push_back(pair.labels);
    }
    if (!options.listFile.empty()) {
        inputs.push_back(options.listFile);
    }
    refuseOutputsThatAreInputs(inputs, {options.output});

    Trainer trainer(options, console);
    std::size_t failed = 0;
    std::uint64_t pixels = 0;
    console.startProgress("train", pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        try {
            LoadedPair pair = [&] {
                const Console::Timed timed(console, "read");
                return trainer.load(pairs[i]);
            }();
            // Once a pair has failed no model is written, so the others are only checked.
            if (failed == 0) {
                const Console::Timed timed(console, "train");
                trainer.train(pair);
            }
            pixels += pair.trainable;
        } catch (const FileError& error) {
            console.error(error.what());
            ++failed;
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
    console.note("trained " + std::to_string(model.getForest().getTreeCount()) + " trees on " +
                 std::to_string(model.getSettings().samples) + " pixels of " +
                 std::to_string(pairs.size()) + (pairs.size() == 1 ? " pair" : " pairs") +
                 " (seed " + std::to_string(*model.getSettings().seed) + "); wrote " +
                 options.output);
    return 0;
}

}  // namespace tamrel
