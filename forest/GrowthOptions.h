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

    bool chosenSplits() const { return splitCandidates > 1; }
    bool operator==(const GrowthOptions& other) const {
        return splitCandidates == other.splitCandidates && splitAfter == other.splitAfter &&
               bagging == other.bagging;
    }
    bool operator!=(const GrowthOptions& other) const { return !(*this == other); }
};

}  // namespace tamrel
