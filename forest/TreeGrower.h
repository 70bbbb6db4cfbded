#pragma once

#include <cstdint>

#include "features/IFeatureVector.h"
#include "forest/GrowthOptions.h"
#include "forest/RandomStream.h"
#include "forest/RandomizedTree.h"

namespace tamrel {

class LeafNode;

// Grows one tree with the samples that reach its missing children and growing leaves, the way
// its forest's growth options say: with lazily drawn random tests or with chosen splits, and
// with or without bagging. Every growth of every tree is made here. Every draw comes from the
// tree's stream, in sample order, so the tree grows the same whichever thread grows it.
class TreeGrower {
  public:
    // How many growing leaves a tree holds, and how many it may hold: each holds its candidates'
    // counts, and a tree that would hold more throws GrowthLimitError rather than take memory
    // without bound. The count goes with the tree and is kept by its growers.
    struct GrowingLeaves {
        std::uint64_t count = 0;
        std::uint64_t most = ~std::uint64_t{0};
        // What one leaf holds and the forest may hold in all, for the error's message.
        std::uint64_t leafBytes = 0;
        std::uint64_t limitBytes = 0;
    };

    // `leaves`, when not null, counts the tree's growing leaves and bounds them.
    TreeGrower(const GrowthOptions& options, RandomStream& stream, const RandomizedTree& root,
               GrowingLeaves* leaves = nullptr);

    // The bytes that one growing leaf holds with these options and labels: its candidates'
    // tests, where they read and their counts on either side.
    static std::uint64_t growingLeafBytes(const GrowthOptions& options, std::uint32_t labelCount);

    // Random growth, the lazily drawn tests: passes one sample down from `node`, which is
    // reached with the depth value `depth`, creating every missing node on its path, a leaf at
    // the last level and above it an inner node whose test is drawn from `stream`; the leaf
    // reached counts the label.
    static void descend(RandomizedTree& node, std::int64_t depth,
                        const IFeatureVector& featureVector, std::uint32_t label,
                        RandomStream& stream);

    // How many times the next sample counts in this tree: drawn from a Poisson distribution
    // of mean 1 when bagging, 1 otherwise. Called once per sample, before it is trained.
    std::uint32_t times();

    // Trains a sample `times` over below `parent`, which lies `level` levels below the root,
    // on the side it sends the sample to; returns whether a node was made or split.
    // `window`, when not null, is the sample as a window of bytes, which growing leaves read
    // faster.
    bool trainBelow(RandomizedTree& parent, std::uint32_t level,
                    const IFeatureVector& featureVector, const ByteWindow* window,
                    std::uint32_t label, std::uint32_t times);

  private:
    // Counts the sample in growing leaf `leaf`'s candidates.
    static void countIn(LeafNode& leaf, const IFeatureVector& featureVector,
                        const ByteWindow* window, std::uint32_t label, std::uint32_t times);
    // A new leaf at `level`: growing, with its candidates, above the last level when splits
    // are chosen.
    std::unique_ptr<LeafNode> newLeaf(std::uint32_t level);
    // The samples a growing leaf at `level` waits for before it splits.
    std::uint32_t splitAfterAt(std::uint32_t level) const;
    // Splits growing leaf `leaf`, child `left` of `parent` at `level`, by its best candidate
    // when it has seen enough samples and one gains anything.
    bool split(RandomizedTree& parent, bool left, std::uint32_t level, LeafNode& leaf);

    const GrowthOptions& options;
    RandomStream& stream;
    GrowingLeaves* leaves;
    int rootDepth;
    int labelCount;
    std::uint32_t featureCount;
    double minValue;
    double maxValue;
};

}  // namespace tamrel
