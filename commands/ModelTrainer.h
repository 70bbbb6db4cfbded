#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "commands/Console.h"
#include "commands/ImagePairs.h"
#include "commands/LabelScan.h"
#include "commands/SampleGroup.h"
#include "commands/TrainCommand.h"
#include "commands/TrainPlan.h"
#include "forest/ForestTrainer.h"
#include "images/PixelImage.h"
#include "model/Model.h"

namespace tamrel {

class WorkerPool;

// One decoded pair, checked: the pixels, and the pixels to train on with their labels, in the
// order training visits them.
struct LoadedPair {
    ImagePair files;
    PixelImage image;
    ScannedLabels labels;
};

// Trains a model on pairs, one after another: a new one, whose settings and forest the first
// pair's image decides with the options, or one resumed, which goes on exactly as if its
// training had gone on with these pairs. The threads of the pool share each pair's work; the
// model is the same for any number of threads.
class ModelTrainer {
  public:
    // `options` are whole (TrainPlan), and with the pool and console must outlive the trainer.
    ModelTrainer(const TrainOptions& options, Console& console, WorkerPool& pool);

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
};

}  // namespace tamrel
