#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "features/ByteWindow.h"
#include "features/IFeatureVector.h"
#include "forest/RandomizedForest.h"
#include "forest/SampleSource.h"
#include "forest/ScratchArray.h"
#include "forest/TrainingIndex.h"
#include "forest/TrainingSample.h"
#include "forest/TreeGrower.h"

namespace tamrel {

class WorkerPool;

// Trains a forest, one sample at a time or many in batches that the threads of a pool share,
// always to the forest that training it sample by sample with RandomizedForest::train gives.
// It takes the forest over for as long as it trains it, so that nothing else can change the
// trees under the layout it walks them through (TrainingIndex, made for the shape of the
// windows it is given and kept in step by its own training), and gives it back with release().
//
// It is also where each tree's growing leaves are counted and bounded (TreeGrower), from the
// trees it was given.
class ForestTrainer {
  public:
    explicit ForestTrainer(std::unique_ptr<RandomizedForest> forest);
    ~ForestTrainer();
    ForestTrainer(const ForestTrainer&) = delete;
    ForestTrainer& operator=(const ForestTrainer&) = delete;

    // The forest being trained, to read.
    const RandomizedForest& getForest() const { return *forest; }

    // Trains the forest on one sample, as RandomizedForest::train does; a byte window is
    // walked through the layout.
    void train(const IFeatureVector& featureVector, std::uint32_t label);
    // Trains on every sample of `source`, in order, with the threads of `pool`: the same
    // forest as train() on each in turn. Trees that draw from the process-wide generator are
    // trained on this thread alone, since they share it. Every sample must be a window of the
    // first one's shape. Throws WorkStopped when the pool is asked to stop meanwhile, leaving
    // the forest trained on some of the samples: it is then to be thrown away.
    void trainBatch(const SampleSource& source, WorkerPool& pool);
    // The same for `count` samples held in an array.
    void trainBatch(const TrainingSample* samples, std::size_t count, WorkerPool& pool);

    // Raises the forest's number of labels, as RandomizedForest::growLabelCount does.
    void growLabelCount(std::uint32_t count);

    // The samples of the run, that leaves under the expected split rule wait for a share of.
    void setExpectedSamples(std::uint64_t samples) { forest->growth.expectedSamples = samples; }
    // Gives the forest back; the trainer has none after it.
    std::unique_ptr<RandomizedForest> release();

  private:
    // The layout for windows of `shape`, made (by `tasks`) when none is kept for that shape;
    // null when the trees do not fit one.
    TrainingIndex* indexFor(WindowShape shape, const TreeTasks& tasks = {});
    // Counts the growing leaves of every tree anew and sets how many each may hold.
    void countGrowingLeaves();
    // Throws GrowthLimitError when the growth options would not let each tree hold the fewest
    // growing leaves that training needs.
    void checkGrowthFits() const;

    std::unique_ptr<RandomizedForest> forest;
    // The layout and the shape it was made for; `indexed` is false until the first attempt,
    // and `index` stays null when the trees did not fit.
    std::unique_ptr<TrainingIndex> index;
    WindowShape indexShape;
    bool indexed = false;
    // For each tree, its growing leaves and how many it may hold.
    std::vector<TreeGrower::GrowingLeaves> growingLeaves;

    // What trainBatch makes its slices in: two of each, for the slice being trained and the one
    // being made and routed. Kept from batch to batch, since a training of many pairs runs a
    // batch for each and fresh buffers of several megabytes each time cost the system's time to
    // map their pages. They are not cleared when they grow, so that the route tasks that fill
    // them first touch their pages, side by side, and not the thread that every other waits
    // for. What they hold is written before it is read in every batch, so nothing of a batch
    // before can reach another.
    struct SliceBuffers {
        ScratchArray<TrainingSample> samples[2];
        ScratchArray<TrainingIndex::Route> routes[2];
        ScratchArray<std::uint32_t> labels[2];
        // Grows the buffers to hold slices of `samples` samples routed through `trees` trees.
        void fit(std::size_t samples, std::size_t trees);
    };
    SliceBuffers slices;
};

}  // namespace tamrel
