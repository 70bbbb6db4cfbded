#include "commands/TrainCommand.h"

#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "commands/ImagePairs.h"
#include "commands/ModelTrainer.h"
#include "commands/PaintedLabels.h"
#include "commands/PoolStart.h"
#include "commands/ReadAhead.h"
#include "commands/TrainPlan.h"
#include "commands/UsageError.h"
#include "forest/LabelCounts.h"
#include "images/ImagePages.h"
#include "images/LabelImage.h"
#include "images/PixelImage.h"
#include "io/FileError.h"
#include "io/OutputPaths.h"
#include "model/ModelFile.h"
#include "parallel/WorkerPool.h"

namespace tamrel {

namespace {

// Reads and checks the pages of a pair, page k of the image with page k of the labels; throws
// FileError naming the file at fault, and the page where a page is. It depends on nothing but
// its arguments, so that the next pair can be read while one is trained.
std::vector<LoadedPair> loadPair(const ImagePair& pair, const TrainOptions& options,
                                 WorkerPool& pool) {
    // The image is decoded by a background task of its own while this thread decodes the
    // labels: the first pair's two files, read one after the other, kept every other thread
    // waiting for both. A failure of the image is told before one of the labels, as when they
    // were read in that order.
    std::vector<PixelImage> images;
    const std::shared_ptr<BackgroundTask> imageRead =
        pool.post([&] { images = readPixelPages(pair.image, options.keepAlpha); });
    const bool colours = options.labelTable.paintedInColours();
    std::vector<cv::Mat> labels;
    std::exception_ptr labelsFailure;
    try {
        labels = colours ? readColourLabelPages(pair.labels, options.allowLossyLabels)
                         : readLabelPages(pair.labels, options.allowLossyLabels);
    } catch (...) {
        labelsFailure = std::current_exception();
    }
    // While the image is decoded, this thread also turns the labels' colours into labels and
    // scans each page for an image of the labels' own size, which the image of a pair made
    // right has: the first pair's image takes one thread longer than its labels, and every
    // other thread waited for the scan that followed it. What these throw is thrown where it
    // would have been, after a failure of the image and the checks before; a page whose image
    // has another size is scanned again.
    std::vector<ScannedPage> scanned;
    std::exception_ptr colourFailure;
    std::size_t colourFailed = labels.size();
    for (std::size_t page = 0; page < labels.size() && !labelsFailure; ++page) {
        if (colours) {
            try {
                labels[page] = forPage(page, labels.size(), [&] {
                    return labelsOfColours(labels[page], options.labelTable, pair.labels);
                });
            } catch (...) {
                colourFailure = std::current_exception();
                colourFailed = page;
                break;
            }
        }
        scanned.push_back(scanPage(pair, labels[page], labels[page].size(), options, nullptr, page,
                                   labels.size()));
    }
    imageRead->wait();
    if (labelsFailure) {
        std::rethrow_exception(labelsFailure);
    }
    checkPageCounts(pair, images.size(), labels.size());
    const std::size_t pages = images.size();
    std::vector<LoadedPair> loaded;
    for (std::size_t page = 0; page < pages; ++page) {
        if (page == colourFailed) {
            std::rethrow_exception(colourFailure);
        }
        loaded.push_back(decodedPair(pair, std::move(images[page]), labels[page], options,
                                     std::move(scanned[page]), page, pages));
        labels[page].release();
    }
    return loaded;
}

// The colours of the pairs' label images and how many pixels hold each, but for unlabelled
// ones, read by the threads of the pool. A label image that cannot be read is left out: the
// training reads it again and reports it.
std::map<Rgb, std::uint64_t> coloursOfPairs(const std::vector<ImagePair>& pairs,
                                            const TrainOptions& options,
                                            std::optional<Rgb> unlabelled, WorkerPool& pool) {
    std::vector<std::map<Rgb, std::uint64_t>> each(pairs.size());
    pool.forEach(pairs.size(), [&](std::size_t i) {
        try {
            for (const cv::Mat& page :
                 readColourLabelPages(pairs[i].labels, options.allowLossyLabels)) {
                for (const auto& [colour, count] : coloursIn(page, unlabelled)) {
                    each[i][colour] += count;
                }
            }
        } catch (const FileError&) {
        }
    });
    std::map<Rgb, std::uint64_t> all;
    for (const auto& found : each) {
        for (const auto& [colour, count] : found) {
            all[colour] += count;
        }
    }
    return all;
}

// The label table that the training goes by: the resumed model's, or none, with the colours of
// --label-colours (a table read, or the colours of the label images numbered) and the names of
// --names. Throws UsageError for options that contradict each other or the model.
LabelTable labelTableFor(const TrainOptions& given, TrainOptions& options, const Model* resumed,
                         const std::vector<ImagePair>& pairs, WorkerPool& pool, Console& console) {
    const LabelTable modelTable = resumed ? resumed->getSettings().labelTable : LabelTable();
    const bool painting = !options.labelColours.empty() || modelTable.paintedInColours();
    if (!painting && options.ignoreColourGiven) {
        throw UsageError(
            "--ignore-colour is for label images painted in colours: give "
            "--label-colours too");
    }
    LabelTable table = modelTable;
    if (painting) {
        if (given.ignore) {
            throw UsageError(
                "--ignore is for label images of numbers; in images painted in colours "
                "unlabelled pixels are those of --ignore-colour (default #000000)");
        }
        if (resumed && !modelTable.paintedInColours()) {
            throw UsageError("--label-colours: " + given.resume +
                             " was trained on label images of numbers, not colours");
        }
        const std::optional<Rgb> unlabelled = resumed && !options.ignoreColourGiven
                                                  ? modelTable.unlabelledColour()
                                                  : unlabelledColourNamed(options.ignoreColour);
        if (!resumed) {
            table.paintInColours(unlabelled);
        }
        if (options.labelColours == "auto") {
            if (resumed && unlabelled != modelTable.unlabelledColour()) {
                throw UsageError(
                    "--ignore-colour would change the colour of unlabelled pixels, "
                    "which " +
                    given.resume + " records");
            }
            const std::map<Rgb, std::uint64_t> found =
                coloursOfPairs(pairs, options, unlabelled, pool);
            table = numberedColours(table, found);
            for (const auto& [colour, count] : found) {
                console.note("train: label " + std::to_string(*table.labelOfColour(colour)) +
                             " is " + LabelTable::hexOf(colour) + ", " + std::to_string(count) +
                             " pixels");
            }
        } else if (!options.labelColours.empty()) {
            const LabelTable read = readLabelColourTable(options.labelColours, unlabelled);
            if (resumed) {
                if (const std::optional<std::string> difference =
                        differenceFrom(modelTable, read)) {
                    throw UsageError("--label-colours " + options.labelColours + " differs from " +
                                     given.resume + ": " + *difference);
                }
            }
            for (std::uint32_t label = 0; label < read.extent(); ++label) {
                if (const std::optional<Rgb> colour = read.colourOf(label)) {
                    table.setColour(label, *colour);
                }
                if (!read.nameOf(label).empty()) {
                    table.setName(label, read.nameOf(label));
                }
            }
        }
        options.ignore = 0;
    }
    if (!options.names.empty()) {
        table = withNames(table, options.names, resumed != nullptr);
    }
    if (options.labels && table.extent() > *options.labels) {
        throw UsageError("--labels " + std::to_string(*options.labels) + " leaves out label " +
                         std::to_string(table.extent() - 1) + ", which has a " +
                         (table.colourOf(table.extent() - 1) ? "colour" : "name"));
    }
    return table;
}

// The model to resume, its trees read at once by `tasks`, refused when it cannot count one
// more sitting.
Model readResumed(const std::string& path, const TreeTasks& tasks) {
    Model model = ModelFile::read(path, tasks);
    const std::uint32_t sittings = model.getSettings().sittings;
    if (sittings == std::numeric_limits<std::uint32_t>::max()) {
        throw FileError(path, "has been trained " + std::to_string(sittings) +
                                  " times, the most a model records; it cannot be resumed once "
                                  "more");
    }
    return model;
}

// Reads the pairs one after another, the next ones by background tasks of the training's pool
// while one is trained; the pairs are still trained strictly in their order.
class PairReader final : public PairSource {
  public:
    PairReader(const std::vector<ImagePair>& pairs, const TrainOptions& options, WorkerPool& pool)
        : pairs(pairs),
          reader(pool, pairs.size(), pairsReadAhead, [&pairs, &options, &pool](std::size_t i) {
              return loadPair(pairs[i], options, pool);
          }) {
        reader.start();
    }

    std::size_t size() const override { return pairs.size(); }
    // The pages of pair i, read before or now; throws what reading it threw.
    std::vector<LoadedPair> take(std::size_t i) override { return reader.take(i); }

  private:
    // Pairs read ahead of the one trained, each by a task of its own: decoding a pair takes
    // one thread about as long as the training pass takes all of them, so one pair read at a
    // time kept the pass waiting. Three pairs in memory at most.
    static constexpr std::size_t pairsReadAhead = 2;

    const std::vector<ImagePair>& pairs;
    ReadAhead<std::vector<LoadedPair>> reader;
};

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
    TrainOptions options = withPreset(given);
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
    } else if (given.inPlace) {
        throw UsageError("--in-place is for --resume");
    }
    // Made before the model resumed is read, whose trees its threads read at once.
    WorkerPool pool(options.threads);
    warnOfThreadsNotStarted(pool, console);
    std::optional<Model> resumed;
    if (!given.resume.empty()) {
        resumed = readResumed(given.resume, treeTasksOf(pool));
        options = resumingOptions(options, ResumedModel::of(*resumed, given.resume));
    }
    refuseOutputsThatAreInputs(inputs, {options.output});
    // The model's directory is made once the model is trained, so that a run that fails leaves
    // none behind; but one that could not be made stops the run before its work.
    checkDirectoriesCanBeMade(directoryOf(options.output));
    options.labelTable =
        labelTableFor(given, options, resumed ? &*resumed : nullptr, pairs, pool, console);

    const bool resuming = resumed.has_value();
    PairReader reader(pairs, options, pool);
    TrainedPairs trained =
        trainOnPairs(options, std::move(resumed), reader, console, pool,
                     [&](const FileError& error) { console.error(error.what()); });
    const std::uint64_t pixels = trained.pixels;
    if (trained.failed > 0) {
        console.error("train: " + std::to_string(trained.failed) + " of " +
                      std::to_string(pairs.size()) + " pairs could not be used; " + options.output +
                      " was not written");
        return 1;
    }
    const Model& model = *trained.model;
    // A model of one label gives it to every pixel of every picture: a training set without its
    // other classes, or of a mask of one value, is a mistake unless asked for.
    const std::vector<std::uint32_t> labels =
        LabelCounts::trainedLabels(model.getForest().getLabelHistogram());
    if (labels.size() == 1 && !options.allowOneLabel) {
        console.error("train: every pixel trained holds label " + std::to_string(labels[0]) +
                      ", and a model of one label gives it everywhere; label the other classes "
                      "too, or pass --allow-one-label; " +
                      options.output + " was not written");
        return 1;
    }
    {
        const Console::Timed timed(console, "write");
        makeDirectories(directoryOf(options.output));
        // The trees' text is formatted on the pool's threads.
        ModelFile::write(model, options.output, treeTasksOf(pool));
    }
    const std::string trees = std::to_string(model.getForest().getTreeCount()) + " trees";
    const std::string counted = std::to_string(pixels) + " pixels of " +
                                std::to_string(pairs.size()) +
                                (pairs.size() == 1 ? " pair" : " pairs");
    console.note((resuming ? "trained " + trees + " further on " + counted + ", " +
                                 std::to_string(model.getSettings().samples) + " pixels in all"
                           : "trained " + trees + " on " + counted) +
                 " (seed " + std::to_string(*model.getSettings().seed) + "); wrote " +
                 options.output);
    // Let go by the pool's threads rather than by this one alone, the last work of the run.
    trained.model->getForest().releaseTrees(treeTasksOf(pool));
    return 0;
}

}  // namespace tamrel
