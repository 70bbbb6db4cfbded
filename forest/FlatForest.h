#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "features/Patch.h"
#include "forest/HeapLayout.h"
#include "forest/RandomizedTree.h"
#include "histogram/Histogram.h"

namespace tamrel {

// A read-only copy of a forest's trees for classifying image patches fast: their routing in a
// HeapLayout, and every leaf's distribution computed once. It gives exactly the posterior that
// the trees give: a leaf's distribution is its counts, divided by the label frequencies when
// balancing, and normalized, the same operations in the same order as the posterior performs
// them on the trees, so the same doubles; a missing child stands for the uniform distribution.
class FlatForest {
  public:
    // The copy of `trees` for a forest of labelCount labels with these label counts and
    // balancing switch, for patches of `components` components; null when the trees are too
    // deep for a layout or read components beyond that.
    static std::unique_ptr<FlatForest> make(
        const std::vector<std::unique_ptr<RandomizedTree>>& trees, std::uint32_t labelCount,
        const Histogram& labelHistogram, bool balanceLabels, std::uint32_t components);

    // Writes the posterior of `patch` into result[0 .. labelCount - 1]. Throws
    // HistogramOperationError, as the posterior does, when a leaf reached has another number of
    // bins than labelCount.
    void posterior(const Patch& patch, double* result) const;

  private:
    FlatForest(std::size_t treeCount, std::uint32_t depth, std::uint32_t labelCount,
               std::uint32_t components);

    // The distribution row of a leaf with another number of bins than labelCount.
    static constexpr std::int32_t mismatchedLeaf = -1;

    HeapLayout layout;
    std::uint32_t labelCount;
    // For each tree and position at the last level, its row of `distributions`.
    std::vector<std::int32_t> rows;
    // Row 0 is the uniform distribution, then one row per distinct leaf distribution.
    std::vector<double> distributions;
};

}  // namespace tamrel
