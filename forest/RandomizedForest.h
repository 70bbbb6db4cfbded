#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "forest/FlatForest.h"
#include "forest/IClassifier.h"
#include "forest/RandomizedTree.h"
#include "forest/TrainingIndex.h"

namespace tamrel {

struct ForestContents;

// A fixed number of lazily grown randomized trees, all trained on every sample. The posterior
// averages the trees' leaf distributions; a tree whose path ends at a missing child counts as
// the uniform distribution.
class RandomizedForest : public IClassifier {
  public:
    // treeCount fresh trees of the given depth, each a root with a drawn test and no children.
    RandomizedForest(std::uint32_t labelCount, bool balanceLabels, std::uint32_t depth,
                     std::uint32_t treeCount, std::uint32_t featureCount, double minValue,
                     double maxValue);
    // A deep copy; nothing is drawn and the generator is not seeded.
    RandomizedForest(const RandomizedForest& other);
    RandomizedForest& operator=(const RandomizedForest&) = delete;
    ~RandomizedForest() override;

    void train(const IFeatureVector& featureVector, std::uint32_t label) override;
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

    std::uint32_t getDepth() const { return depth; }
    std::uint32_t getTreeCount() const { return treeCount; }
    std::uint32_t getFeatureCount() const { return featureCount; }
    double getMinValue() const { return minValue; }
    double getMaxValue() const { return maxValue; }
    // The trees, to read; a tree is changed only through getTree(), which tells the forest.
    const std::vector<std::unique_ptr<RandomizedTree>>& getTrees() const { return trees; }
    // The root of tree `index`, below treeCount; its nodes may be changed, the root kept. The
    // forest then forgets what it derived from the trees for training and classifying; a
    // change made through a reference kept across a later train or posterior must be announced
    // by calling this again.
    RandomizedTree& getTree(std::uint32_t index) {
        forgetDerived();
        return *trees[index];
    }

    // Numbers the nodes of every tree from 0 in pre-order, as the forest file lists them.
    void numberTreeNodes();

  protected:
    std::uint32_t mostProbableLabel(const IFeatureVector& featureVector) const override;

  private:
    // The fast layout of the trees for classifying `patch`, made when first needed after a
    // change; null when the patch is not one it can classify.
    const FlatForest* flatFor(const IFeatureVector& featureVector) const;

    // Drops what was derived from the trees for classifying; training keeps its index in step.
    void forgetFlat();
    // Drops everything derived from the trees, before they change by other means.
    void forgetDerived();
    // Takes over a forest read from a file; the balancing switch stays.
    void adopt(ForestContents&& contents);
    void deleteTrees();
    void growFreshTrees();

    std::uint32_t depth;
    std::uint32_t treeCount;
    std::uint32_t featureCount;
    double minValue;
    double maxValue;
    std::vector<std::unique_ptr<RandomizedTree>> trees;
    // Derived from the trees, the label counts and the balancing switch for patches of one
    // size; forgotten whenever training, loading or resetting changes the first two, and
    // remade for another switch or size. Null when the trees do not fit a layout.
    mutable std::unique_ptr<FlatForest> flat;
    mutable bool flatMade = false;
    mutable bool flatBalance = false;
    mutable std::uint32_t flatComponents = 0;
    // The trees' routing for training on patches of one size; made on the first such sample
    // and kept in step by training, forgotten when the trees change otherwise. Null when
    // they do not fit a layout.
    std::unique_ptr<TrainingIndex> training;
    bool trainingMade = false;
    std::uint32_t trainingComponents = 0;
};

}  // namespace tamrel
