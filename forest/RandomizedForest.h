#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "features/ByteWindow.h"
#include "forest/FlatForest.h"
#include "forest/GrowthOptions.h"
#include "forest/ForestParameters.h"
#include "forest/IClassifier.h"
#include "forest/RandomStream.h"
#include "forest/RandomizedTree.h"
#include "forest/TrainingIndex.h"
#include "forest/SampleSource.h"
#include "forest/TrainingSample.h"
#include "forest/TreeGrower.h"
#include "forest/TreeView.h"

namespace tamrel {

struct ForestContents;
class WorkerPool;

// A fixed number of lazily grown randomized trees, all trained on every sample. The posterior
// averages the trees' leaf distributions; a tree whose path ends at a missing child counts as
// the uniform distribution.
//
// Feature vectors that are byte windows are walked through layouts of the trees made for their
// shape (TrainingIndex for training, FlatForest for the posterior), with exactly the results of
// walking the trees. Every change to the forest goes through its own operations, which count
// it in `generation`; a layout remembers the generation it was made for and is made anew when
// that is no longer the forest's, so none can be used after the trees changed under it.
class RandomizedForest : public IClassifier {
  public:
    // treeCount fresh trees of the given depth, each a root with a drawn test and no children.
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
    // A deep copy; nothing is drawn and the generator is not seeded.
    RandomizedForest(const RandomizedForest& other);
    RandomizedForest& operator=(const RandomizedForest&) = delete;
    ~RandomizedForest() override;

    void train(const IFeatureVector& featureVector, std::uint32_t label) override;
    // Trains on every sample of `source`, in order, with the threads of `pool`: the same forest
    // as train() on each in turn. The trees must draw from streams of their own (the seeded
    // constructor), since the threads train them side by side; without, or with one thread,
    // the samples are trained one at a time on this thread.
    void trainBatch(const SampleSource& source, WorkerPool& pool);
    // The same for `count` samples held in an array.
    void trainBatch(const TrainingSample* samples, std::size_t count, WorkerPool& pool);
    Histogram posterior(const IFeatureVector& featureVector) const override;
    // The posterior found by walking the trees themselves, as posterior() gives it, without
    // the layouts it makes and keeps: several threads may call it at once.
    Histogram walkedPosterior(const IFeatureVector& featureVector) const;
    // Reads a forest file: parameters, label counts and trees; balanceLabels is kept. Throws
    // ForestFileError naming the file and line on any fault, leaving the forest unchanged.
    void load(const std::string& path) override;
    // Reads a forest file from `in`, which messages call `name`, counting its lines from
    // `firstLine`; with candidateCount above 1, followed by the growing leaves of chosen
    // splits with that many candidates each.
    void load(std::istream& in, const std::string& name, int firstLine = 1,
              std::uint32_t candidateCount = 1);
    // Writes the forest file baseName + ".rf"; throws FileError when it cannot be written.
    void save(const std::string& baseName) override;
    std::unique_ptr<IClassifier> clone() const override;
    void reset() override;

    // The classifying copy of this forest for windows of `shape`, with its label counts and
    // balancing switch as they are now: one explicit step, after which nothing done to the
    // forest changes the copy. Null when the trees do not fit a layout for that shape.
    std::unique_ptr<FlatForest> makePredictor(WindowShape shape) const;

    // The most that the candidates of all growing leaves of a forest may hold, and the fewest
    // growing leaves each tree must be able to hold for training to start at all: options
    // under which a tree could not hold that many are refused before any sample is trained.
    static constexpr std::uint64_t growingLeavesLimit = std::uint64_t{2} << 30;
    static constexpr std::uint64_t fewestGrowingLeaves = 64;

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
    // How many changes the forest has seen; it grows with every change to the trees or the
    // label counts.
    std::uint64_t getGeneration() const { return generation; }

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
    // 0 for the new labels, the label counts bins of 1, and the trees keep what they learnt.
    void growLabelCount(std::uint32_t count);
    // How the trees grow from the next sample on: random or chosen splits, bagging or not.
    // Chosen splits and bagging draw from the trees' streams and need them.
    void setGrowthOptions(const GrowthOptions& options);
    const GrowthOptions& getGrowthOptions() const { return growth; }

    // Appends the trees of `other`, with their streams, as the next trees of this forest.
    // Throws std::invalid_argument, changing nothing, unless both have the same depth,
    // feature count, value range, growth options, labels and label counts, and both trees with
    // streams of their own from the same seed or both without.
    void appendTrees(RandomizedForest&& other);

    // Numbers the nodes of every tree from 0 in pre-order, as the forest file lists them.
    void numberTreeNodes();

  protected:
    std::uint32_t mostProbableLabel(const IFeatureVector& featureVector) const override;

  private:
    // The one place that decides how a feature vector is walked: true, with its window, when it
    // is a byte window that the layouts may walk; false when the trees must be walked.
    bool windowOf(const IFeatureVector& featureVector, ByteWindow& window) const;
    // The classifying copy for windows of `shape`, made when first needed for the current
    // generation, shape and switch; null when the trees do not fit.
    const FlatForest* predictorFor(WindowShape shape) const;

    // Counts a change to the trees or the label counts.
    void changed() { ++generation; }
    // The stream tree t draws from.
    RandomStream& streamOf(std::size_t t);
    // Takes over a forest read from a file; the balancing switch stays.
    void adopt(ForestContents&& contents);
    void growFreshTrees();
    // Counts the growing leaves of every tree anew and sets how many each may hold; called
    // whenever the trees, their labels or the growth options are set by other means than
    // training, which keeps the counts itself.
    void recountGrowingLeaves();
    // Throws GrowthLimitError when the growth options would not let each tree hold
    // fewestGrowingLeaves growing leaves.
    void checkGrowthFits() const;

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
    std::uint64_t generation = 0;
    // For each tree, its growing leaves and how many it may hold.
    std::vector<TreeGrower::GrowingLeaves> growingLeaves;

    // A layout together with what it was made for. `made` is false until the first attempt, and
    // `layout` stays null when the trees did not fit.
    template <typename Layout>
    struct Derived {
        std::unique_ptr<Layout> layout;
        bool made = false;
        std::uint64_t generation = 0;
        WindowShape shape;
        bool balance = false;

        bool isFor(std::uint64_t g, WindowShape s, bool b) const {
            return made && generation == g && shape == s && balance == b;
        }
    };
    // Made by the const posterior, hence mutable; a forest is therefore classified by one
    // thread at a time, and threads share a predictor from makePredictor instead.
    mutable Derived<FlatForest> predictor;
    // Kept in step by training itself, which moves its generation on with the forest's.
    Derived<TrainingIndex> training;
};

}  // namespace tamrel
