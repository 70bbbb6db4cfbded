#include "forest/ForestTrainer.h"

#include <algorithm>
#include <memory>

#include "features/WindowVector.h"
#include "forest/GrowthLimitError.h"
#include "forest/LeafNode.h"
#include "parallel/WorkerPool.h"

namespace tamrel {

namespace {

// The most that the candidates of all growing leaves of a forest may hold, and the fewest
// growing leaves each tree must be able to hold for training to start at all: options under
// which a tree could not hold that many are refused before any sample is trained.
constexpr std::uint64_t growingLeavesLimit = std::uint64_t{2} << 30;
constexpr std::uint64_t fewestGrowingLeaves = 64;

// Samples held in an array, as a source.
class SampleArray final : public SampleSource {
  public:
    SampleArray(const TrainingSample* samples, std::size_t count)
        : samples(samples), count(count) {}
    std::size_t size() const override { return count; }
    void fill(std::size_t first, std::size_t many, TrainingSample* out) const override {
        std::copy(samples + first, samples + first + many, out);
    }

  private:
    const TrainingSample* samples;
    std::size_t count;
};

}  // namespace

ForestTrainer::ForestTrainer(std::unique_ptr<RandomizedForest> trained)
    : forest(std::move(trained)) {
    countGrowingLeaves();
}

ForestTrainer::~ForestTrainer() = default;

std::unique_ptr<RandomizedForest> ForestTrainer::release() {
    index.reset();
    indexed = false;
    slices = SliceBuffers{};
    return std::move(forest);
}

void ForestTrainer::countGrowingLeaves() {
    const std::uint64_t leafBytes =
        TreeGrower::growingLeafBytes(forest->growth, forest->labelCount);
    const std::uint64_t perTree =
        growingLeavesLimit / std::max<std::uint32_t>(forest->treeCount, 1);
    growingLeaves.assign(forest->trees.size(), TreeGrower::GrowingLeaves{});
    for (std::size_t t = 0; t < forest->trees.size(); ++t) {
        TreeGrower::GrowingLeaves& leaves = growingLeaves[t];
        leaves.most = std::max<std::uint64_t>(perTree / leafBytes, 1);
        leaves.leafBytes = leafBytes;
        leaves.limitBytes = growingLeavesLimit;
        std::vector<const RandomizedTree*> pending{forest->trees[t].get()};
        while (!pending.empty()) {
            const RandomizedTree* node = pending.back();
            pending.pop_back();
            if (node->isLeaf()) {
                leaves.count += static_cast<const LeafNode*>(node)->isGrowing() ? 1 : 0;
                continue;
            }
            for (const RandomizedTree* child : {node->getLeft(), node->getRight()}) {
                if (child != nullptr) {
                    pending.push_back(child);
                }
            }
        }
    }
}

void ForestTrainer::checkGrowthFits() const {
    if (forest->growth.chosenSplits() && !growingLeaves.empty() &&
        growingLeaves.front().most < fewestGrowingLeaves) {
        throw GrowthLimitError(growingLeaves.front().leafBytes, growingLeavesLimit);
    }
}

void ForestTrainer::growLabelCount(std::uint32_t count) {
    // The layout points into the leaves' counts, which grow elsewhere: it is made anew.
    index.reset();
    indexed = false;
    forest->growLabelCount(count);
    countGrowingLeaves();
}

TrainingIndex* ForestTrainer::indexFor(WindowShape shape, const TreeTasks& tasks) {
    if (!indexed || indexShape != shape) {
        index = TrainingIndex::make(forest->trees, forest->labelCount, shape, tasks);
        indexed = true;
        indexShape = shape;
    }
    return index.get();
}

void ForestTrainer::train(const IFeatureVector& featureVector, std::uint32_t label) {
    checkGrowthFits();
    RandomizedForest& trained = *forest;
    ByteWindow window;
    if (trained.labelCount > 0 && featureVector.byteWindow(window)) {
        if (TrainingIndex* layout = indexFor(window.shape)) {
            layout->train(trained.trees, window, label,
                          trained.streams.empty() ? nullptr : &trained.streams, trained.growth,
                          growingLeaves);
            trained.labelHistogram.bin(label) += 1.0;
            return;
        }
    }
    for (std::uint32_t i = 0; i < trained.treeCount; ++i) {
        TreeGrower grower(trained.growth, trained.streamOf(i), *trained.trees[i],
                          &growingLeaves[i]);
        grower.trainBelow(*trained.trees[i], 0, featureVector, nullptr, label, grower.times());
    }
    trained.labelHistogram.bin(label) += 1.0;
    // The layout, if any, did not see this sample grow the trees: it is made anew when next
    // needed.
    index.reset();
    indexed = false;
}

void ForestTrainer::SliceBuffers::fit(std::size_t samplesPerSlice, std::size_t trees) {
    for (int k = 0; k < 2; ++k) {
        samples[k].fit(samplesPerSlice);
        labels[k].fit(samplesPerSlice);
        routes[k].fit(samplesPerSlice * trees);
    }
}

void ForestTrainer::trainBatch(const TrainingSample* samples, std::size_t count, WorkerPool& pool) {
    trainBatch(SampleArray(samples, count), pool);
}

void ForestTrainer::trainBatch(const SampleSource& source, WorkerPool& pool) {
    const std::size_t count = source.size();
    if (count == 0) {
        return;
    }
    checkGrowthFits();
    RandomizedForest& trained = *forest;
    const std::uint32_t labelCount = trained.labelCount;
    const std::uint32_t treeCount = trained.treeCount;
    constexpr std::size_t samplesPerTask = 256;
    TrainingSample probe;
    source.fill(0, 1, &probe);
    const WindowShape shape = probe.window.shape;
    const bool shared = pool.size() > 1 && !trained.streams.empty() && labelCount > 0;
    const TreeTasks treeTasks = [&pool](std::size_t tasks,
                                        const std::function<void(std::size_t)>& task) {
        pool.forEach(tasks, task);
    };
    TrainingIndex* layout = shared ? indexFor(shape, treeTasks) : nullptr;
    if (layout == nullptr) {
        // One thread, or trees that share the process-wide generator: sample by sample.
        std::vector<TrainingSample> chunk(std::min(count, samplesPerTask * 16));
        for (std::size_t first = 0; first < count; first += chunk.size()) {
            // A stop asked of the pool ends the batch between chunks, as it ends a job.
            pool.throwIfStopped();
            const std::size_t size = std::min(chunk.size(), count - first);
            source.fill(first, size, chunk.data());
            for (std::size_t i = 0; i < size; ++i) {
                train(WindowVector(chunk[i].window), chunk[i].label);
            }
        }
        return;
    }

    // In slices whose routes fit a few megabytes. The samples of a slice are made and routed,
    // a few hundred a task, while the trees train on the slice before, a tree a task: the
    // table is only read then, and a route found before the last slice's growth was laid out
    // still leads to a leaf, or to a missing child whose parent meets what grew. What grew is
    // laid out by this thread between the steps; when that lays the whole table out anew, the
    // routes of the next slice are found again. Every sample must have the first one's shape.
    TrainingIndex& index = *layout;
    constexpr std::size_t routesPerSlice = std::size_t{1} << 19;
    constexpr std::size_t firstSliceSamples = samplesPerTask * 16;
    const std::size_t sliceSamples =
        std::clamp<std::size_t>(routesPerSlice / treeCount, samplesPerTask, std::size_t{1} << 16);
    // The slices of a batch start small and double up to that size: a route stops where the
    // layout ended when it was found, and the tree's task walks the sample on down what grew
    // since, in the tree itself and a tree a thread. In a young forest, or on a new picture,
    // much grows in every slice; laid out after a small one, it is walked by the route tasks
    // of the next, on every thread, through the table.
    std::vector<std::size_t> sliceStarts{0};
    for (std::size_t size = std::min(firstSliceSamples, sliceSamples); sliceStarts.back() < count;
         size = std::min(size * 2, sliceSamples)) {
        sliceStarts.push_back(std::min(count, sliceStarts.back() + size));
    }
    const std::size_t sliceCount = sliceStarts.size() - 1;
    const auto sizeOf = [&](std::size_t slice) {
        return sliceStarts[slice + 1] - sliceStarts[slice];
    };
    // Routes are kept tree by tree, `stride` apart: room for the largest slice, which is no
    // larger than the batch.
    const std::size_t stride = std::min(sliceSamples, count);
    slices.fit(stride, treeCount);
    ScratchArray<TrainingSample>* const samples = slices.samples;
    ScratchArray<TrainingIndex::Route>* const routes = slices.routes;
    ScratchArray<std::uint32_t>* const labels = slices.labels;
    const auto routeTasks = [&](std::size_t slice) {
        return slice < sliceCount ? (sizeOf(slice) + samplesPerTask - 1) / samplesPerTask : 0;
    };
    // Each route task also counts its samples' labels, in a row of its own; the counts are
    // whole numbers, so their sum is the same in any order. The rows start on cache lines of
    // their own: tasks that run side by side would otherwise take a shared line from one
    // another at every sample.
    const std::size_t countRows = (stride + samplesPerTask - 1) / samplesPerTask;
    constexpr std::size_t countsPerLine = 64 / sizeof(std::uint64_t);
    const std::size_t countStride =
        (labelCount + countsPerLine - 1) / countsPerLine * countsPerLine;
    std::vector<std::uint64_t> countStore(countRows * countStride + countsPerLine);
    void* countsStart = countStore.data();
    std::size_t countsRoom = countStore.size() * sizeof(std::uint64_t);
    auto* const labelCounts = static_cast<std::uint64_t*>(
        std::align(64, countRows * countStride * sizeof(std::uint64_t), countsStart, countsRoom));
    const auto route = [&](std::size_t slice, std::size_t task, bool fill) {
        const std::size_t from = task * samplesPerTask;
        const std::size_t many = std::min(samplesPerTask, sizeOf(slice) - from);
        TrainingSample* made = samples[slice % 2].data() + from;
        if (fill) {
            source.fill(sliceStarts[slice] + from, many, made);
            std::uint32_t* labelsMade = labels[slice % 2].data() + from;
            std::uint64_t* counted = labelCounts + task * countStride;
            for (std::size_t i = 0; i < many; ++i) {
                labelsMade[i] = made[i].label;
                ++counted[Histogram::wrapIndex(made[i].label, labelCount)];
            }
        }
        index.route(made, many, routes[slice % 2].data() + from, stride);
    };
    pool.forEach(routeTasks(0), [&](std::size_t task) { route(0, task, true); });
    for (std::size_t slice = 0; slice < sliceCount; ++slice) {
        const TrainingSample* first = samples[slice % 2].data();
        const std::size_t size = sizeOf(slice);
        // The trees first, as they are the longest tasks.
        const ScratchArray<TrainingIndex::Route>& found = routes[slice % 2];
        pool.forEach(treeCount + routeTasks(slice + 1), [&](std::size_t task) {
            if (task < treeCount) {
                index.trainTree(task, *trained.trees[task], first, labels[slice % 2].data(), size,
                                found.data() + task * stride, trained.streams[task], trained.growth,
                                growingLeaves[task]);
            } else {
                route(slice + 1, task - treeCount, true);
            }
        });
        if (index.layGrowth(trained.trees, treeTasks)) {
            pool.forEach(routeTasks(slice + 1),
                         [&](std::size_t task) { route(slice + 1, task, false); });
        }
    }
    for (std::size_t row = 0; row < countRows; ++row) {
        for (std::uint32_t label = 0; label < labelCount; ++label) {
            trained.labelHistogram.bin(label) +=
                static_cast<double>(labelCounts[row * countStride + label]);
        }
    }
}

}  // namespace tamrel
