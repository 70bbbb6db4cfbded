#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "features/Patch.h"
#include "forest/RandomizedTree.h"
#include "histogram/Histogram.h"

namespace tamrel {

// A read-only copy of a forest's trees laid out for classifying image patches fast, with every
// leaf's distribution computed once. It gives exactly the posterior that the trees give:
//
// - On 8-bit pixel values, which are whole numbers from 0 to 255, "value < threshold" is
//   "value < the threshold rounded up", so a threshold test becomes a comparison of integers.
// - Each tree is stored as a complete binary tree of its depth in an array, the children of
//   entry i at 2i + 1 and 2i + 2, so that an entry holds only its test, eight bytes. Below a
//   leaf or a missing child the walk keeps to the left down to the last level, where each
//   entry names the distribution of the leaf above it. Every tree is then walked the same
//   number of steps without a branch, all trees in step together, so that their memory reads
//   overlap instead of waiting on one another.
// - A leaf's distribution is its counts, divided by the label frequencies when balancing, and
//   normalized: the same operations in the same order as the posterior performs them on the
//   trees, so the same doubles. A missing child stands for the uniform distribution.
//
// Forests too deep for such arrays, or with tests on components beyond 65535, are not laid out:
// make() returns null for them and the trees are walked as they are.
class FlatForest {
  public:
    // The layout of `trees` for a forest of labelCount labels with these label counts and
    // balancing switch, or null when they do not fit.
    static std::unique_ptr<FlatForest> make(
        const std::vector<std::unique_ptr<RandomizedTree>>& trees, std::uint32_t labelCount,
        const Histogram& labelHistogram, bool balanceLabels);

    // Whether the layout can classify `patch`: every component it reads lies inside the patch.
    bool covers(const Patch& patch) const {
        return maxIndex < static_cast<std::uint32_t>(patch.size());
    }

    // Writes the posterior of `patch` into result[0 .. labelCount - 1]. Throws
    // HistogramOperationError, as the posterior does, when a leaf reached has another number of
    // bins than labelCount.
    void posterior(const Patch& patch, double* result) const;

    bool getBalanceLabels() const { return balanceLabels; }

  private:
    FlatForest(std::uint32_t labelCount, bool balanceLabels, std::uint32_t depth,
               std::size_t treeCount);

    // One inner entry: goes left when the pixel at firstIndex is below `cut`, or below the pixel
    // at secondIndex when cut is `comparison`.
    struct Entry {
        std::uint16_t firstIndex;
        std::uint16_t secondIndex;
        std::int16_t cut;
    };
    static constexpr std::int16_t comparison = INT16_MIN;

    // Walks trees first to first + N - 1 and leaves in finals[t] the index in `rows` of what
    // tree t reaches.
    template <std::size_t N>
    void walk(const Patch& patch, std::size_t first, std::size_t* finals) const;
    // An entry below a leaf or a missing child: pixel 0 is always below 256, so it goes left.
    static constexpr Entry keepLeft = {0, 0, 256};
    // The distribution row of a leaf with another number of bins than labelCount.
    static constexpr std::int32_t mismatchedLeaf = -1;

    std::uint32_t labelCount;
    bool balanceLabels;
    // Levels of inner entries of every tree; each tree has 2^depth - 1 entries and 2^depth
    // rows at its last level.
    std::uint32_t depth;
    std::size_t treeCount;
    std::vector<Entry> entries;
    std::vector<std::int32_t> rows;
    // Row 0 is the uniform distribution, then one row per leaf.
    std::vector<double> distributions;
    std::uint32_t maxIndex = 0;
};

}  // namespace tamrel
