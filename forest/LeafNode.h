#pragma once

#include <memory>

#include "forest/RandomizedTree.h"
#include "forest/SplitCandidates.h"
#include "histogram/Histogram.h"

namespace tamrel {

// A leaf of a randomized tree: counts the labels of the training samples that reach it. It
// has no children and its test is never drawn or evaluated.
class LeafNode : public RandomizedTree {
  public:
    // A leaf with depth 0 and labelCount bins, all 0.
    explicit LeafNode(int labelCount);
    LeafNode(const LeafNode& other);

    // Takes depth, label count, feature count and id from `other`, and its histogram when
    // `other` is a leaf.
    void copyFrom(const RandomizedTree& other) override;
    ~LeafNode() override;
    // Counts the label; the feature vector and the depth are not used.
    void train(const IFeatureVector& featureVector, std::uint32_t label, int depth) override;
    using RandomizedTree::train;
    bool isLeaf() const override { return true; }

    // Grows the histogram to `count` bins, the new ones 0, and the label count with it, and the
    // candidates' counts alike.
    void growLabelCount(int count);

    // A growing leaf holds the candidate tests it will choose its split from; a leaf of a tree
    // with random tests, or at the tree's last level, holds none.
    bool isGrowing() const { return candidates != nullptr; }
    SplitCandidates* getCandidates() { return candidates.get(); }
    const SplitCandidates* getCandidates() const { return candidates.get(); }
    void setCandidates(std::unique_ptr<SplitCandidates> value) { candidates = std::move(value); }

    Histogram* getHistogram() { return &histogram; }
    const Histogram* getHistogram() const { return &histogram; }
    // The count of `label`, with the histogram's wrap-around.
    double& bin(std::uint32_t label) { return histogram.bin(label); }
    double bin(std::uint32_t label) const { return histogram.bin(label); }

  private:
    // Held in the leaf itself, one allocation fewer per leaf.
    Histogram histogram;
    std::unique_ptr<SplitCandidates> candidates;
};

}  // namespace tamrel
