#pragma once

#include <cstdint>

namespace tamrel {

// How the trees of a forest grow beyond the drawing of one random test per node.
struct GrowthOptions {
    // With more than one, a new node below the root starts as a growing leaf that draws this
    // many candidate tests, counts the labels of the samples it sees on either side of each,
    // and once it has seen splitAfter samples becomes an inner node with the candidate of the
    // largest information gain. One keeps the lazily drawn random tests.
    std::uint32_t splitCandidates = 1;
    std::uint32_t splitAfter = 0;
    // Each sample counts k times in each tree, k drawn from a Poisson distribution of mean 1
    // from the tree's own stream: online bagging.
    bool bagging = false;
    // When a growing leaf splits: after splitAfter samples (fixed), or after as many as its
    // level can expect, when that is fewer (expected): a leaf on level L of a tree trained on
    // S samples in one run splits after min(splitAfter, max(splitLeast, S / 2^(L + 1)))
    // samples, so that the leaves of a few thousand scribbled pixels split where a fixed wait
    // would leave them for ever, and those of millions wait for splitAfter.
    enum class SplitRule { fixed, expected };
    SplitRule splitRule = SplitRule::fixed;
    static constexpr std::uint32_t splitLeast = 16;
    // S, the samples of the run that trains the forest, which its trainer sets; not part of
    // what the options are.
    std::uint64_t expectedSamples = 0;

    bool chosenSplits() const { return splitCandidates > 1; }
    bool operator==(const GrowthOptions& other) const {
        return splitCandidates == other.splitCandidates && splitAfter == other.splitAfter &&
               bagging == other.bagging && splitRule == other.splitRule;
    }
    bool operator!=(const GrowthOptions& other) const { return !(*this == other); }
};

}  // namespace tamrel
