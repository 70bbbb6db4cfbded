#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/Console.h"
#include "commands/ImagePairs.h"
#include "commands/LabelScan.h"
#include "commands/ProgressMeter.h"
#include "commands/SampleGroup.h"
#include "commands/TrainCommand.h"
#include "commands/TrainPlan.h"
#include "forest/ForestTrainer.h"
#include "images/PixelImage.h"
#include "model/Model.h"

namespace tamrel {

class FileError;
class WorkerPool;

// One decoded pair, checked: the pixels, and the pixels to train on with their labels, in the
// order training visits them.
struct LoadedPair {
    ImagePair files;
    // The page of the files that the pair is (from 0), and their pages: 0 and 1 for files of
    // one page.
    std::size_t page = 0;
    std::size_t pages = 1;
    PixelImage image;
    ScannedLabels labels;
    // What to warn of before the pair is trained, each line naming its file.
    std::vector<std::string> warnings;
};

// The pair of a decoded image and its labels (one 8- or 16-bit channel), checked and scanned
// as the whole options of a training take them: the labels must have the image's size (a
// larger label image is read in its top-left part with cropLabels), and the pixels to train on
// are those at least patch / 2 from every border that do not hold the ignored value, below the
// label limit. Without an ignored value, the mistakes likelyMistake sees are warned of.
// Messages name the files of `files`, and page `page` of their `pages` when they have several.
// With a pool, its threads share the scan. Throws FileError naming the labels.
LoadedPair decodedPair(const ImagePair& files, PixelImage image, const cv::Mat& labels,
                       const TrainOptions& options, WorkerPool* pool = nullptr,
                       std::size_t page = 0, std::size_t pages = 1);

// What decodedPair finds in the labels of a page alone for an image of `size`: the pixels to
// train on and the warnings, or what it throws then (`failure`, without the page's name, which
// decodedPair adds). Scanned so while their image is still decoded, the labels need no second
// scan once the image has that size.
struct ScannedPage {
    cv::Size size;
    ScannedLabels labels;
    std::vector<std::string> warnings;
    std::exception_ptr failure;
};
ScannedPage scanPage(const ImagePair& files, const cv::Mat& labels, cv::Size size,
                     const TrainOptions& options, WorkerPool* pool, std::size_t page,
                     std::size_t pages);

// decodedPair of labels scanned before by scanPage: the pair, or the failure, of that scan when
// it was made for the image's size, after the checks that come before the scan; otherwise the
// labels are scanned again.
LoadedPair decodedPair(const ImagePair& files, PixelImage image, const cv::Mat& labels,
                       const TrainOptions& options, ScannedPage scanned, std::size_t page,
                       std::size_t pages);

// Where the pairs of a training come from, in their order: files read as they are needed, or
// arrays held in memory. A pair of files of several pages (TIFF stacks) is a pair of pages for
// each page, page k of the image with page k of the labels, trained as if they were pairs of
// their own one after another.
class PairSource {
  public:
    virtual ~PairSource() = default;
    virtual std::size_t size() const = 0;
    // The pages of pair i, each checked and scanned (decodedPair), in their order; asked for
    // each i from 0 up, once, on the thread that trains, between pairs, so that it may use the
    // training's pool. Throws FileError naming the file at fault, and the page where a page is.
    virtual std::vector<LoadedPair> take(std::size_t i) = 0;
};

// What a training on pairs made: the model when every pair could be used, how many pairs
// could not, and how many pixels the usable pairs held.
struct TrainedPairs {
    std::optional<Model> model;
    std::size_t failed = 0;
    std::uint64_t pixels = 0;
};

// Trains a model on pairs, one after another: a new one, whose settings and forest the first
// pair's image decides with the options, or one resumed, which goes on exactly as if its
// training had gone on with these pairs. The threads of the pool share each pair's work; the
// model is the same for any number of threads.
class ModelTrainer {
  public:
    // `options` are whole (TrainPlan), and with the pool, console and meter must outlive the
    // trainer. Training counts its samples done on the meter's counter, as the item the caller
    // began; a group of shuffled samples is an item of its own.
    ModelTrainer(const TrainOptions& options, Console& console, WorkerPool& pool,
                 ProgressMeter& meter);

    // Goes on training `model`: its settings and forest, with what training counts so far.
    // A forest without streams of its own gets those of the options' seed.
    void resume(Model&& model);

    // Checks the pair and trains the forest on its pixels in their order, growing the label
    // count to its labels unless --labels fixed it. Throws FileError naming the file at fault.
    void train(const LoadedPair& pair);
    // Checks that the pair's image has the channels and the sample depth of the images before
    // it, or of the model resumed; the first image of a new model sets them. Pairs after a
    // failed one are checked too, although they are not trained.
    void check(const LoadedPair& pair);

    // The trained model, counted as one more sitting.
    Model finish();

  private:
    void start(const cv::Mat& pixels, std::uint32_t largestLabel);
    // Trains the forest on the samples gathered so far, if any.
    void trainGroup();

    const TrainOptions& options;
    Console& console;
    WorkerPool& pool;
    ProgressMeter& meter;
    TreeRange range;
    GrowthOptions growth;
    // The channel count and sample depth that every image must have.
    std::optional<std::pair<int, int>> kind;
    bool warnedAlpha = false;
    ModelSettings settings;
    std::unique_ptr<ForestTrainer> trainer;
    // With a shuffled order, the samples gathered to be trained together, and the number of
    // samples the model had counted before them.
    SampleGroup group{static_cast<int>(options.patch)};
    std::uint64_t groupFirstSample = 0;
    // The pairs whose samples the group holds some of.
    std::size_t groupPairs = 0;
};

// The training of `tamrel train` between its options and its output: trains a model on every
// pair of `pairs` in turn, a new one or, when `resumed` holds one, that model further.
// `options` are whole (TrainPlan), those of resuming for a model resumed. A pair that is not
// usable (FileError) is handed to `failed`, and the pairs after it are still read and checked
// but not trained; then no model is made. Progress and the time spent reading and training go
// to the console; the threads of the pool share the work. Throws what reading and training
// throw otherwise, including what `failed` throws.
TrainedPairs trainOnPairs(const TrainOptions& options, std::optional<Model> resumed,
                          PairSource& pairs, Console& console, WorkerPool& pool,
                          const std::function<void(const FileError&)>& failed);

}  // namespace tamrel
