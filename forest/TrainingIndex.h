#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "features/Patch.h"
#include "forest/HeapLayout.h"
#include "forest/RandomizedTree.h"

namespace tamrel {

// Routes training samples that are image patches to their leaves through a HeapLayout of a
// forest's trees, and keeps the layout in step as training grows the trees. Training through it
// changes the trees exactly as training them directly does: a sample that reaches a leaf adds 1
// to that leaf's count, and one that reaches a missing child is passed to the trees themselves,
// in tree order, which create the missing nodes and draw their tests as always.
class TrainingIndex {
  public:
    // The index of `trees`, all of whose leaves have labelCount bins, for patches of
    // `components` components; null when they do not fit a layout.
    static std::unique_ptr<TrainingIndex> make(
        const std::vector<std::unique_ptr<RandomizedTree>>& trees, std::uint32_t labelCount,
        std::uint32_t components);
    // The index keeps pointers into the trees' leaves: it must go before they change by other
    // means than its own train.

    // Trains every tree, in order, with the patch and the label.
    void train(const std::vector<std::unique_ptr<RandomizedTree>>& trees, const Patch& patch,
               std::uint32_t label);

  private:
    TrainingIndex(std::size_t treeCount, std::uint32_t depth, std::uint32_t labelCount,
                  std::uint32_t components);

    // Passes the sample to tree t, which grows the missing child it reaches, and lays out
    // what grew.
    void grow(RandomizedTree& root, std::size_t t, const Patch& patch, std::uint32_t label);

    HeapLayout layout;
    std::uint32_t labelCount;
    // For each tree and position at the last level, the counts of its leaf; null for a missing
    // child.
    std::vector<double*> counts;
};

}  // namespace tamrel
