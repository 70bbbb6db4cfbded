#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "features/ByteWindow.h"
#include "forest/ForestContents.h"
#include "forest/ForestParameters.h"
#include "forest/GrowthOptions.h"
#include "forest/IClassifier.h"
#include "forest/RandomStream.h"
#include "forest/RandomizedTree.h"
#include "forest/TreeTasks.h"
#include "forest/TreeView.h"

namespace tamrel {

class ForestPredictor;
struct PredictorOptions;

// A fixed number of lazily grown randomized trees, all trained on every sample, and what they
// are made of: the forest's parameters, its label counts, its trees, the random stream each
// tree draws from and how the trees grow. The posterior averages the trees' leaf
// distributions; a tree whose path ends at a missing child counts as the uniform distribution.
//
// The forest is its contents and the operations of a classifier on them, one sample at a time,
// by walking the trees. Two other classes do the work on many samples, each made from the
// forest in one explicit step: a ForestTrainer takes the forest over while it trains it in
// batches and threads, and a ForestPredictor, made by makePredictor(), classifies with a copy
// of what it needs, so that nothing done to the forest afterwards can reach it. The forest has
// no cache of its own: const operations change nothing, and several threads may call them.
class RandomizedForest : public IClassifier {
  public:
    // treeCount fresh trees of the given depth, each a root with a test drawn from the
    // process-wide generator, which the construction seeds from the clock first.
    RandomizedForest(std::uint32_t labelCount, bool balanceLabels, std::uint32_t depth,
                     std::uint32_t treeCount, std::uint32_t featureCount, double minValue,
                     double maxValue);
    explicit RandomizedForest(const ForestParameters& parameters);
    // A forest whose trees draw their tests from streams of their own, instead of the
    // process-wide generator: what it grows depends only on the seed and the samples, and the
    // generator is not seeded. Its trees are trees firstTree to firstTree + treeCount - 1 of a
    // larger forest grown from the seed, tree t's stream RandomStream::forTree(seed, t), so that
    // parts of one forest can be grown apart and joined.
    RandomizedForest(const ForestParameters& parameters, std::uint64_t seed,
                     std::uint32_t firstTree = 0);
    // The forest of `contents`, as its file holds it, with the balancing switch given: nothing
    // is drawn, the generator is not seeded, and the trees have no streams of their own until
    // setTreeStreams() gives them some.
    explicit RandomizedForest(ForestContents contents, bool balanceLabels = false);
    // A deep copy; nothing is drawn and the generator is not seeded.
    RandomizedForest(const RandomizedForest& other);
    RandomizedForest& operator=(const RandomizedForest&) = delete;
    ~RandomizedForest() override;

    // Trains every tree on the sample, in order, growing it as the growth options say, and
    // counts the label. Each tree draws from its own stream, or from the process-wide
    // generator when it has none.
    void train(const IFeatureVector& featureVector, std::uint32_t label) override;
    // The trees' leaf distributions for `featureVector`, averaged, found by walking the trees.
    Histogram posterior(const IFeatureVector& featureVector) const override;
    // Reads a forest file: parameters, label counts and trees; balanceLabels is kept. Throws
    // ForestFileError naming the file and line on any fault, leaving the forest unchanged.
    void load(const std::string& path) override;
    // Reads a forest file from `in`, which messages call `name`.
    void load(std::istream& in, const std::string& name);
    // Writes the forest file baseName + ".rf"; throws FileError when it cannot be written.
    void save(const std::string& baseName) override;
    std::unique_ptr<IClassifier> clone() const override;
    void reset() override;

    // The classifying copy of this forest for windows of `shape`, with its label counts and
    // balancing switch as they are now: one explicit step, after which nothing done to the
    // forest changes the copy. Its trees are laid out by `tasks` (TreeTasks), the same copy
    // for any.
    std::unique_ptr<ForestPredictor> makePredictor(WindowShape shape) const;
    std::unique_ptr<ForestPredictor> makePredictor(WindowShape shape,
                                                   const PredictorOptions& options,
                                                   const TreeTasks& tasks = {}) const;

    std::uint32_t getDepth() const { return depth; }
    std::uint32_t getTreeCount() const { return treeCount; }
    std::uint32_t getFeatureCount() const { return featureCount; }
    double getMinValue() const { return minValue; }
    double getMaxValue() const { return maxValue; }
    // The trees, to read: nothing reached through the view can change them.
    TreeView getTrees() const { return TreeView(trees); }
    const RandomizedTree& getTree(std::uint32_t index) const { return *trees[index]; }
    // Makes tree `index`, below treeCount, a copy of `tree` with its subtree (RandomizedTree's
    // copyFrom), for forests built by hand.
    void replaceTree(std::uint32_t index, const RandomizedTree& tree);

    // Whether the trees draw from streams of their own, and the seed those started from.
    bool hasTreeStreams() const { return !streams.empty(); }
    std::uint64_t getSeed() const { return seed; }
    // The position of every tree's stream, in tree order; empty without tree streams.
    std::vector<std::uint64_t> treeStreamStates() const;
    // Gives the trees streams of their own, from the seed they were grown from and the
    // positions that treeStreamStates gave, one per tree, so that a loaded forest draws on as
    // the saved one would have.
    void setTreeStreams(std::uint64_t seed, const std::vector<std::uint64_t>& states,
                        std::uint32_t firstTree = 0);
    // The index of this forest's first tree in the forest grown from its seed.
    std::uint32_t getFirstTree() const { return firstTree; }
    // Raises the number of labels to `count`, more than now: every histogram gains bins of
    // 0 for the new labels, the label counts bins of their start, and the trees keep what they
    // learnt.
    void growLabelCount(std::uint32_t count);
    // How the trees grow from the next sample on: random or chosen splits, bagging or not.
    // Chosen splits and bagging draw from the trees' streams and need them.
    void setGrowthOptions(const GrowthOptions& options) { growth = options; }
    const GrowthOptions& getGrowthOptions() const { return growth; }

    // Appends the trees of `other`, with their streams, as the next trees of this forest.
    // Throws std::invalid_argument, changing nothing, unless both have the same depth,
    // feature count, value range, growth options, labels and label counts, and both trees with
    // streams of their own from the same seed or both without.
    void appendTrees(RandomizedForest&& other);

    // Lets every tree go, a tree a task of `tasks`: one thread freeing a grown forest node by
    // node takes tens of milliseconds. The forest has no trees afterwards, as one whose trees
    // were appended to another.
    void releaseTrees(const TreeTasks& tasks);

    // Numbers the nodes of every tree from 0 in pre-order, as the forest file lists them.
    void numberTreeNodes();

  private:
    // Training in batches changes the trees, their streams and the label counts directly.
    friend class ForestTrainer;

    // The stream tree t draws from.
    RandomStream& streamOf(std::size_t t);
    // Takes over a forest read from a file; the balancing switch stays.
    void adopt(ForestContents&& contents);
    void growFreshTrees();

    std::uint32_t depth;
    std::uint32_t treeCount;
    std::uint32_t featureCount;
    double minValue;
    double maxValue;
    std::vector<std::unique_ptr<RandomizedTree>> trees;
    // One stream per tree, or none when the trees draw from the process-wide generator.
    std::vector<RandomStream> streams;
    std::uint64_t seed = 0;
    // The index of the first tree in the forest grown from the seed that this is a part of.
    std::uint32_t firstTree = 0;
    GrowthOptions growth;
};

}  // namespace tamrel
