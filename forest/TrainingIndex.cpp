#include "forest/TrainingIndex.h"

#include <limits>

#include "forest/LeafNode.h"
#include "histogram/Histogram.h"

namespace tamrel {

TrainingIndex::TrainingIndex(std::size_t treeCount, std::uint32_t depth, std::uint32_t labelCount,
                             std::uint32_t components)
    : layout(treeCount, depth, components),
      labelCount(labelCount),
      counts(treeCount * layout.getWidth()) {}

std::unique_ptr<TrainingIndex> TrainingIndex::make(
    const std::vector<std::unique_ptr<RandomizedTree>>& trees, std::uint32_t labelCount,
    std::uint32_t components) {
    // Training grows a tree down to its depth, below inner nodes already there one level
    // further, so the layout covers both.
    int deepest = 1;
    for (const auto& tree : trees) {
        deepest = std::max(deepest, tree->getDepth());
    }
    if (labelCount == 0 || deepest > static_cast<int>(HeapLayout::maxDepth)) {
        return nullptr;
    }
    const std::uint32_t depth =
        HeapLayout::depthFor(trees, static_cast<std::uint32_t>(deepest), components);
    if (depth == 0) {
        return nullptr;
    }
    std::unique_ptr<TrainingIndex> index(
        new TrainingIndex(trees.size(), depth, labelCount, components));
    bool sizesAgree = true;
    const std::size_t width = index->layout.getWidth();
    for (std::size_t t = 0; t < trees.size(); ++t) {
        double** counts = index->counts.data() + t * width;
        index->layout.lay(t, trees[t].get(), 0, 0, [&](std::size_t position, RandomizedTree* node) {
            if (node == nullptr) {
                counts[position] = nullptr;
                return;
            }
            auto& leaf = static_cast<LeafNode&>(*node);
            sizesAgree = sizesAgree && leaf.getHistogram()->getSize() == labelCount;
            counts[position] = &leaf.bin(0);
        });
    }
    return sizesAgree ? std::move(index) : nullptr;
}

void TrainingIndex::train(const std::vector<std::unique_ptr<RandomizedTree>>& trees,
                          const Patch& patch, std::uint32_t label) {
    const std::size_t treeCount = layout.getTreeCount();
    constexpr std::size_t stackTrees = 64;
    std::size_t onStack[stackTrees];
    std::vector<std::size_t> onHeap;
    std::size_t* positions = onStack;
    if (treeCount > stackTrees) {
        onHeap.resize(treeCount);
        positions = onHeap.data();
    }
    layout.walk(patch, positions);
    // Every leaf has labelCount bins, so the label's bin is the same in each.
    const std::uint32_t bin = Histogram::wrapIndex(label, labelCount);
    const std::size_t width = layout.getWidth();
    for (std::size_t t = 0; t < treeCount; ++t) {
        double* leafCounts = counts[t * width + positions[t]];
        if (leafCounts != nullptr) {
            leafCounts[bin] += 1.0;
        } else {
            grow(*trees[t], t, patch, label);
        }
    }
}

void TrainingIndex::grow(RandomizedTree& root, std::size_t t, const Patch& patch,
                         std::uint32_t label) {
    // Down the tree to the missing child, with the depth value that training passes down.
    RandomizedTree* node = &root;
    std::size_t at = 0;
    std::uint32_t level = 0;
    std::int64_t depth = root.getDepth();
    while (true) {
        const bool left = node->getTest().evaluateOn(patch);
        RandomizedTree* child = left ? node->getLeft() : node->getRight();
        const std::size_t childAt = 2 * at + (left ? 1 : 2);
        if (child != nullptr && child->isLeaf()) {
            // The index named a missing child where the tree has a leaf; count it all the same.
            child->train(patch, label, 0);
            return;
        }
        if (child == nullptr) {
            node->train(
                patch, label,
                static_cast<int>(std::max<std::int64_t>(depth, std::numeric_limits<int>::min())));
            RandomizedTree* grown = left ? node->getLeft() : node->getRight();
            double** counts = this->counts.data() + t * layout.getWidth();
            layout.lay(
                t, grown, childAt, level + 1, [&](std::size_t position, RandomizedTree* terminal) {
                    counts[position] =
                        terminal == nullptr ? nullptr : &static_cast<LeafNode&>(*terminal).bin(0);
                });
            return;
        }
        node = child;
        at = childAt;
        ++level;
        --depth;
    }
}

}  // namespace tamrel
