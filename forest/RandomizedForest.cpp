#include "forest/RandomizedForest.h"

#include <algorithm>
#include <stdexcept>

#include "forest/GrowthLimitError.h"
#include "forest/LeafNode.h"
#include "features/WindowVector.h"
#include "forest/RandomGenerator.h"
#include "forest/TreeGrower.h"
#include "parallel/WorkerPool.h"
#include "forestfile/ForestFormat.h"
#include "forestfile/ForestReader.h"
#include "forestfile/ForestWriter.h"

namespace tamrel {

RandomizedForest::RandomizedForest(std::uint32_t labelCount, bool balanceLabels,
                                   std::uint32_t depth, std::uint32_t treeCount,
                                   std::uint32_t featureCount, double minValue, double maxValue)
    : IClassifier(labelCount, balanceLabels),
      depth(depth),
      treeCount(treeCount),
      featureCount(featureCount),
      minValue(minValue),
      maxValue(maxValue) {
    growFreshTrees();
}

RandomizedForest::RandomizedForest(const ForestParameters& parameters)
    : RandomizedForest(parameters.labelCount, parameters.balanceLabels, parameters.depth,
                       parameters.treeCount, parameters.featureCount, parameters.minValue,
                       parameters.maxValue) {}

RandomizedForest::RandomizedForest(const ForestParameters& parameters, std::uint64_t seed,
                                   std::uint32_t firstTree)
    : IClassifier(parameters.labelCount, parameters.balanceLabels, IClassifier::KeepGenerator{}),
      depth(parameters.depth),
      treeCount(parameters.treeCount),
      featureCount(parameters.featureCount),
      minValue(parameters.minValue),
      maxValue(parameters.maxValue),
      seed(seed),
      firstTree(firstTree) {
    for (std::uint32_t t = 0; t < treeCount; ++t) {
        streams.push_back(RandomStream::forTree(seed, firstTree + t));
    }
    growFreshTrees();
}

RandomizedForest::RandomizedForest(const RandomizedForest& other)
    : IClassifier(other),
      depth(other.depth),
      treeCount(other.treeCount),
      featureCount(other.featureCount),
      minValue(other.minValue),
      maxValue(other.maxValue),
      streams(other.streams),
      seed(other.seed),
      firstTree(other.firstTree),
      growth(other.growth) {
    trees.reserve(other.trees.size());
    for (const auto& tree : other.trees) {
        trees.push_back(std::make_unique<RandomizedTree>(*tree));
    }
    recountGrowingLeaves();
}

RandomizedForest::~RandomizedForest() = default;

void RandomizedForest::growFreshTrees() {
    trees.reserve(treeCount);
    for (std::uint32_t i = 0; i < treeCount; ++i) {
        trees.push_back(std::make_unique<RandomizedTree>(static_cast<int>(depth),
                                                         static_cast<int>(labelCount), featureCount,
                                                         minValue, maxValue, streamOf(i)));
    }
    recountGrowingLeaves();
}

void RandomizedForest::setGrowthOptions(const GrowthOptions& options) {
    growth = options;
    recountGrowingLeaves();
}

void RandomizedForest::checkGrowthFits() const {
    if (growth.chosenSplits() && !growingLeaves.empty() &&
        growingLeaves.front().most < fewestGrowingLeaves) {
        throw GrowthLimitError(growingLeaves.front().leafBytes, growingLeavesLimit);
    }
}

void RandomizedForest::recountGrowingLeaves() {
    const std::uint64_t leafBytes = TreeGrower::growingLeafBytes(growth, labelCount);
    const std::uint64_t perTree = growingLeavesLimit / std::max<std::uint32_t>(treeCount, 1);
    growingLeaves.assign(trees.size(), TreeGrower::GrowingLeaves{});
    for (std::size_t t = 0; t < trees.size(); ++t) {
        TreeGrower::GrowingLeaves& leaves = growingLeaves[t];
        leaves.most = std::max<std::uint64_t>(perTree / leafBytes, 1);
        leaves.leafBytes = leafBytes;
        leaves.limitBytes = growingLeavesLimit;
        std::vector<const RandomizedTree*> pending{trees[t].get()};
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

RandomStream& RandomizedForest::streamOf(std::size_t t) {
    return streams.empty() ? RandomGenerator::stream() : streams[t];
}

std::vector<std::uint64_t> RandomizedForest::treeStreamStates() const {
    std::vector<std::uint64_t> states;
    for (const RandomStream& stream : streams) {
        states.push_back(stream.state());
    }
    return states;
}

void RandomizedForest::setTreeStreams(std::uint64_t seedUsed,
                                      const std::vector<std::uint64_t>& states,
                                      std::uint32_t first) {
    firstTree = first;
    streams.clear();
    for (const std::uint64_t state : states) {
        streams.emplace_back(state);
    }
    seed = seedUsed;
}

void RandomizedForest::appendTrees(RandomizedForest&& other) {
    bool sameCounts = labelCount == other.labelCount;
    for (std::uint32_t i = 0; sameCounts && i < labelCount; ++i) {
        sameCounts = labelHistogram.bin(i) == other.labelHistogram.bin(i);
    }
    if (depth != other.depth || featureCount != other.featureCount ||
        minValue != other.minValue || maxValue != other.maxValue || !sameCounts ||
        growth != other.growth ||
        streams.empty() != other.streams.empty() || (!streams.empty() && seed != other.seed)) {
        throw std::invalid_argument("the forests differ in their parameters, growth or label counts");
    }
    changed();
    for (auto& tree : other.trees) {
        trees.push_back(std::move(tree));
    }
    streams.insert(streams.end(), other.streams.begin(), other.streams.end());
    treeCount += other.treeCount;
    other.trees.clear();
    other.streams.clear();
    other.treeCount = 0;
    other.changed();
    recountGrowingLeaves();
    other.recountGrowingLeaves();
}

void RandomizedForest::growLabelCount(std::uint32_t count) {
    if (count <= labelCount) {
        return;
    }
    changed();
    Histogram grown(count);
    grown.fill(1.0);
    for (std::uint32_t i = 0; i < labelCount; ++i) {
        grown.bin(i) = labelHistogram.bin(i);
    }
    labelHistogram = std::move(grown);
    labelCount = count;
    for (const auto& tree : trees) {
        tree->growLabelCount(static_cast<int>(count));
    }
    recountGrowingLeaves();
}

bool RandomizedForest::windowOf(const IFeatureVector& featureVector, ByteWindow& window) const {
    return labelCount > 0 && featureVector.byteWindow(window);
}

void RandomizedForest::train(const IFeatureVector& featureVector, std::uint32_t label) {
    checkGrowthFits();
    ByteWindow window;
    if (windowOf(featureVector, window)) {
        if (!training.isFor(generation, window.shape, false)) {
            training.layout = TrainingIndex::make(trees, labelCount, window.shape);
            training.made = true;
            training.shape = window.shape;
        }
        if (training.layout != nullptr) {
            training.layout->train(trees, window, label, streams.empty() ? nullptr : &streams,
                                   growth, growingLeaves);
            labelHistogram.bin(label) += 1.0;
            changed();
            training.generation = generation;
            return;
        }
    }
    for (std::uint32_t i = 0; i < treeCount; ++i) {
        TreeGrower grower(growth, streamOf(i), *trees[i], &growingLeaves[i]);
        grower.trainBelow(*trees[i], 0, featureVector, nullptr, label, grower.times());
    }
    labelHistogram.bin(label) += 1.0;
    changed();
    // The index, if any, did not see this sample; its generation is now behind and it will
    // be made anew.
}

namespace {

// Samples held in an array, as a source.
class SampleArray final : public SampleSource {
  public:
    SampleArray(const TrainingSample* samples, std::size_t count) : samples(samples), count(count) {}
    std::size_t size() const override { return count; }
    void fill(std::size_t first, std::size_t many, TrainingSample* out) const override {
        std::copy(samples + first, samples + first + many, out);
    }

  private:
    const TrainingSample* samples;
    std::size_t count;
};

}  // namespace

void RandomizedForest::trainBatch(const TrainingSample* samples, std::size_t count,
                                  WorkerPool& pool) {
    trainBatch(SampleArray(samples, count), pool);
}

void RandomizedForest::trainBatch(const SampleSource& source, WorkerPool& pool) {
    const std::size_t count = source.size();
    if (count == 0) {
        return;
    }
    checkGrowthFits();
    constexpr std::size_t samplesPerTask = 256;
    TrainingSample probe;
    source.fill(0, 1, &probe);
    const WindowShape shape = probe.window.shape;
    const bool shared = pool.size() > 1 && !streams.empty() && labelCount > 0;
    if (shared && !training.isFor(generation, shape, false)) {
        training.layout = TrainingIndex::make(trees, labelCount, shape);
        training.made = true;
        training.shape = shape;
    }
    if (!shared || training.layout == nullptr) {
        // One thread, or trees that share the process-wide generator: sample by sample.
        std::vector<TrainingSample> chunk(std::min(count, samplesPerTask * 16));
        for (std::size_t first = 0; first < count; first += chunk.size()) {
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
    TrainingIndex& index = *training.layout;
    constexpr std::size_t routesPerSlice = std::size_t{1} << 19;
    const std::size_t sliceSamples =
        std::clamp<std::size_t>(routesPerSlice / treeCount, samplesPerTask, std::size_t{1} << 16);
    const std::size_t sliceCount = (count + sliceSamples - 1) / sliceSamples;
    const auto sizeOf = [&](std::size_t slice) {
        return std::min(sliceSamples, count - slice * sliceSamples);
    };
    // Two of each, for the slice being trained and the one being routed.
    std::vector<TrainingSample> samples[2] = {std::vector<TrainingSample>(sliceSamples),
                                              std::vector<TrainingSample>(sliceSamples)};
    std::vector<TrainingIndex::Route> routes[2] = {
        std::vector<TrainingIndex::Route>(sliceSamples * treeCount),
        std::vector<TrainingIndex::Route>(sliceSamples * treeCount)};
    std::vector<std::uint32_t> labels[2] = {std::vector<std::uint32_t>(sliceSamples),
                                            std::vector<std::uint32_t>(sliceSamples)};
    const auto routeTasks = [&](std::size_t slice) {
        return slice < sliceCount ? (sizeOf(slice) + samplesPerTask - 1) / samplesPerTask : 0;
    };
    // Each route task also counts its samples' labels, in a row of its own; the counts are
    // whole numbers, so their sum is the same in any order.
    std::vector<std::uint64_t> labelCounts(((sliceSamples + samplesPerTask - 1) / samplesPerTask) *
                                           labelCount);
    const auto route = [&](std::size_t slice, std::size_t task, bool fill) {
        const std::size_t from = task * samplesPerTask;
        const std::size_t many = std::min(samplesPerTask, sizeOf(slice) - from);
        TrainingSample* made = samples[slice % 2].data() + from;
        if (fill) {
            source.fill(slice * sliceSamples + from, many, made);
            std::uint32_t* labelsMade = labels[slice % 2].data() + from;
            std::uint64_t* counted = labelCounts.data() + task * labelCount;
            for (std::size_t i = 0; i < many; ++i) {
                labelsMade[i] = made[i].label;
                ++counted[Histogram::wrapIndex(made[i].label, labelCount)];
            }
        }
        index.route(made, many, routes[slice % 2].data() + from, sliceSamples);
    };
    pool.forEach(routeTasks(0), [&](std::size_t task) { route(0, task, true); });
    for (std::size_t slice = 0; slice < sliceCount; ++slice) {
        const TrainingSample* first = samples[slice % 2].data();
        const std::size_t size = sizeOf(slice);
        // The trees first, as they are the longest tasks.
        const std::vector<TrainingIndex::Route>& trained = routes[slice % 2];
        pool.forEach(treeCount + routeTasks(slice + 1), [&](std::size_t task) {
            if (task < treeCount) {
                index.trainTree(task, *trees[task], first, labels[slice % 2].data(), size,
                                trained.data() + task * sliceSamples, streams[task], growth,
                                growingLeaves[task]);
            } else {
                route(slice + 1, task - treeCount, true);
            }
        });
        if (index.layGrowth(trees)) {
            pool.forEach(routeTasks(slice + 1),
                         [&](std::size_t task) { route(slice + 1, task, false); });
        }
    }
    for (std::size_t i = 0; i < labelCounts.size(); ++i) {
        labelHistogram.bin(static_cast<std::uint32_t>(i % labelCount)) +=
            static_cast<double>(labelCounts[i]);
    }
    changed();
    training.generation = generation;
}

std::unique_ptr<FlatForest> RandomizedForest::makePredictor(WindowShape shape) const {
    return FlatForest::make(getTrees(), labelCount, labelHistogram, balanceLabels, shape);
}

const FlatForest* RandomizedForest::predictorFor(WindowShape shape) const {
    if (!predictor.isFor(generation, shape, balanceLabels)) {
        predictor.layout = makePredictor(shape);
        predictor.made = true;
        predictor.generation = generation;
        predictor.shape = shape;
        predictor.balance = balanceLabels;
    }
    return predictor.layout.get();
}

std::uint32_t RandomizedForest::mostProbableLabel(const IFeatureVector& featureVector) const {
    // The program's forests have nine labels; the posterior of a window then stays on the
    // stack.
    constexpr std::uint32_t stackBins = 64;
    ByteWindow window;
    const FlatForest* fast = labelCount <= stackBins && windowOf(featureVector, window)
                                 ? predictorFor(window.shape)
                                 : nullptr;
    if (fast == nullptr) {
        return IClassifier::mostProbableLabel(featureVector);
    }
    double bins[stackBins];
    fast->posterior(window, bins);
    return Histogram::argmaxOf(bins, labelCount);
}

Histogram RandomizedForest::posterior(const IFeatureVector& featureVector) const {
    ByteWindow window;
    if (windowOf(featureVector, window)) {
        if (const FlatForest* fast = predictorFor(window.shape)) {
            Histogram result(labelCount);
            fast->posterior(window, &result.bin(0));
            return result;
        }
    }
    return walkedPosterior(featureVector);
}

Histogram RandomizedForest::walkedPosterior(const IFeatureVector& featureVector) const {
    Histogram uniform(labelCount);
    uniform.fill(1.0).normalize();
    Histogram prior(labelHistogram);
    prior.normalize();
    Histogram result(labelCount);
    Histogram distribution(labelCount);
    for (std::uint32_t i = 0; i < treeCount; ++i) {
        const LeafNode* leaf = trees[i]->findLeaf(featureVector);
        if (leaf == nullptr) {
            result += uniform;
            continue;
        }
        distribution = *leaf->getHistogram();
        if (balanceLabels) {
            distribution /= prior;
        }
        distribution.normalize();
        result += distribution;
    }
    result *= 1.0 / static_cast<double>(treeCount);
    return result;
}

// Everything is read into a separate object first, so a fault anywhere in the file leaves the
// forest as it was.
void RandomizedForest::load(const std::string& path) {
    adopt(ForestReader::readFile(path));
}

void RandomizedForest::load(std::istream& in, const std::string& name, int firstLine,
                            std::uint32_t candidateCount) {
    adopt(ForestReader(in, name, firstLine).readForest(candidateCount));
}

void RandomizedForest::adopt(ForestContents&& contents) {
    changed();
    labelCount = contents.labelCount;
    labelHistogram = std::move(contents.labelHistogram);
    depth = contents.depth;
    treeCount = contents.treeCount;
    featureCount = contents.featureCount;
    minValue = contents.minValue;
    maxValue = contents.maxValue;
    trees.swap(contents.trees);
    streams.clear();
    seed = 0;
    firstTree = 0;
    recountGrowingLeaves();
}

void RandomizedForest::save(const std::string& baseName) {
    writeForestFile(*this, baseName + ForestFormat::extension);
}

void RandomizedForest::replaceTree(std::uint32_t index, const RandomizedTree& tree) {
    changed();
    trees[index]->copyFrom(tree);
    recountGrowingLeaves();
}

void RandomizedForest::numberTreeNodes() {
    for (const auto& tree : trees) {
        int counter = 0;
        tree->numberNodes(counter);
    }
}

std::unique_ptr<IClassifier> RandomizedForest::clone() const {
    return std::make_unique<RandomizedForest>(*this);
}

void RandomizedForest::reset() {
    changed();
    trees.clear();
    // Trees with streams of their own start them again, as at construction.
    for (std::uint32_t t = 0; t < streams.size(); ++t) {
        streams[t] = RandomStream::forTree(seed, firstTree + t);
    }
    growFreshTrees();
}

}  // namespace tamrel
