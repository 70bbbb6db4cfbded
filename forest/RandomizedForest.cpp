/*
 * Grows, trains, joins and queries a set of trees that share one label histogram. Fresh forests
 * get their roots from growFreshTrees; training then passes each sample to each tree through a
 * TreeGrower and counts its label once at the end. The posterior walks the trees and averages what
 * their leaves hold, with the label histogram as the prior when balancing is on. The streams run
 * parallel to the trees, streams[t] belonging to trees[t], and an empty vector means that the
 * trees draw from the process-wide generator, so a change to one vector must keep the other in
 * step.
 */
#include "forest/RandomizedForest.h"

#include <algorithm>
#include <stdexcept>

#include "forest/ForestPredictor.h"
#include "forest/LabelCounts.h"
#include "forest/LeafNode.h"
#include "forest/RandomGenerator.h"
#include "forest/TreeGrower.h"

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
    // The streams must exist before the roots are grown, since growFreshTrees falls back to the
    // process-wide generator when it finds none. With firstTree 10, the tree at position 0 here
    // gets the stream of tree 10.
    for (std::uint32_t t = 0; t < treeCount; ++t) {
        streams.push_back(RandomStream::forTree(seed, firstTree + t));
    }
    growFreshTrees();
}

RandomizedForest::RandomizedForest(ForestContents contents, bool balanceLabels)
    : IClassifier(contents.labelCount, balanceLabels, IClassifier::KeepGenerator{}),
      depth(0),
      treeCount(0),
      featureCount(0),
      minValue(0.0),
      maxValue(0.0) {
    adopt(std::move(contents));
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
}

RandomizedForest::~RandomizedForest() = default;

void RandomizedForest::growFreshTrees() {
    trees.reserve(treeCount);
    for (std::uint32_t i = 0; i < treeCount; ++i) {
        if (streams.empty()) {
            trees.push_back(std::make_unique<RandomizedTree>(static_cast<int>(depth),
                                                             static_cast<int>(labelCount),
                                                             featureCount, minValue, maxValue));
        } else {
            trees.push_back(std::make_unique<RandomizedTree>(
                static_cast<int>(depth), static_cast<int>(labelCount),
                SplitTest(featureCount, minValue, maxValue, streams[i])));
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
        // A saved position is taken as it stands, without the mixing that a seed gets, so the next
        // draw continues the saved sequence.
        streams.emplace_back(state);
    }
    seed = seedUsed;
}

void RandomizedForest::appendTrees(RandomizedForest&& other) {
    // Both parts have counted the same samples, so the label counts are compared and kept, not
    // added: two parts trained on the same 100 samples join into a forest that saw 100. The loop
    // reads no bins when the label counts differ.
    bool sameCounts = labelCount == other.labelCount;
    for (std::uint32_t i = 0; sameCounts && i < labelCount; ++i) {
        sameCounts = labelHistogram.bin(i) == other.labelHistogram.bin(i);
    }
    if (depth != other.depth || featureCount != other.featureCount || minValue != other.minValue ||
        maxValue != other.maxValue || !sameCounts || growth != other.growth ||
        streams.empty() != other.streams.empty() || (!streams.empty() && seed != other.seed)) {
        throw std::invalid_argument(
            "the forests differ in their parameters, growth or label counts");
    }
    for (auto& tree : other.trees) {
        trees.push_back(std::move(tree));
    }
    // reset() restarts the stream at position t as tree firstTree + t, so the appended trees
    // should follow directly on this forest's trees in the numbering of the seed.
    streams.insert(streams.end(), other.streams.begin(), other.streams.end());
    treeCount += other.treeCount;
    // The moved-from pointers are null; dropping them and zeroing the tree count keeps loops over
    // `other` from following them.
    other.trees.clear();
    other.streams.clear();
    other.treeCount = 0;
}

void RandomizedForest::releaseTrees(const TreeTasks& tasks) {
    // Each task empties only its own slot, and the vector keeps its size until the tasks are done.
    runTreeTasks(tasks, trees.size(), [&](std::size_t tree) { trees[tree].reset(); });
    trees.clear();
    streams.clear();
    treeCount = 0;
}

void RandomizedForest::growLabelCount(std::uint32_t count) {
    if (count <= labelCount) {
        return;
    }
    Histogram grown(count);
    // New labels start at the initial count here, unlike in the leaves, where they start at 0:
    // counts 5 and 3 grown to four labels become 5, 3, 1, 1.
    grown.fill(LabelCounts::initial);
    for (std::uint32_t i = 0; i < labelCount; ++i) {
        grown.bin(i) = labelHistogram.bin(i);
    }
    labelHistogram = std::move(grown);
    labelCount = count;
    for (const auto& tree : trees) {
        tree->growLabelCount(static_cast<int>(count));
    }
}

void RandomizedForest::train(const IFeatureVector& featureVector, std::uint32_t label) {
    // Without streams of their own the trees draw in turn from one shared sequence, so the order
    // of this loop affects which tests they get.
    for (std::uint32_t i = 0; i < treeCount; ++i) {
        TreeGrower grower(growth, streamOf(i), *trees[i]);
        grower.trainBelow(*trees[i], 0, featureVector, nullptr, label, grower.times());
    }
    // Counted once per sample, whatever the number of trees or the value of times(), so that parts
    // of a forest trained apart on the same samples end with equal counts.
    labelHistogram.bin(label) += 1.0;
}

std::unique_ptr<ForestPredictor> RandomizedForest::makePredictor(WindowShape shape) const {
    return makePredictor(shape, PredictorOptions{});
}

std::unique_ptr<ForestPredictor> RandomizedForest::makePredictor(WindowShape shape,
                                                                 const PredictorOptions& options,
                                                                 const TreeTasks& tasks) const {
    return std::make_unique<ForestPredictor>(*this, shape, options, tasks);
}

Histogram RandomizedForest::posterior(const IFeatureVector& featureVector) const {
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
        // Balancing and normalizing work on a copy, so the leaf keeps its raw counts.
        distribution = *leaf->getHistogram();
        if (balanceLabels) {
            // Dividing by the prior takes out how often each label was trained. With a prior of
            // 0.75 and 0.25, leaf counts 6 and 2 become 8 and 8, and so 0.5 each after
            // normalizing.
            distribution /= prior;
        }
        distribution.normalize();
        result += distribution;
    }
    result *= 1.0 / static_cast<double>(treeCount);
    return result;
}

void RandomizedForest::adopt(ForestContents&& contents) {
    labelCount = contents.labelCount;
    labelHistogram = std::move(contents.labelHistogram);
    depth = contents.depth;
    treeCount = contents.treeCount;
    featureCount = contents.featureCount;
    minValue = contents.minValue;
    maxValue = contents.maxValue;
    // The old trees go into `contents` and are freed with it. Their streams are dropped below, as
    // they belong to trees that are no longer here; the growth options stay.
    trees.swap(contents.trees);
    streams.clear();
    seed = 0;
    firstTree = 0;
}

void RandomizedForest::replaceTree(std::uint32_t index, const RandomizedTree& tree) {
    // Copies into the existing root rather than replacing it. The copy creates inner nodes with
    // tests of their own before overwriting them, which advances the process-wide generator.
    trees[index]->copyFrom(tree);
}

void RandomizedForest::numberTreeNodes() {
    for (const auto& tree : trees) {
        // Numbering restarts for each tree, so an id identifies a node only within its tree.
        int counter = 0;
        tree->numberNodes(counter);
    }
}

std::unique_ptr<IClassifier> RandomizedForest::clone() const {
    return std::make_unique<RandomizedForest>(*this);
}

void RandomizedForest::reset() {
    // growFreshTrees appends, so the old trees have to go first.
    trees.clear();
    // Trees with streams of their own start them again, as at construction.
    for (std::uint32_t t = 0; t < streams.size(); ++t) {
        streams[t] = RandomStream::forTree(seed, firstTree + t);
    }
    // Restarted streams give the roots the tests that the seed gave them; without streams, the
    // draws go on from wherever the process-wide generator stands.
    growFreshTrees();
}

}  // namespace tamrel
