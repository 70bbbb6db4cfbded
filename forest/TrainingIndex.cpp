#include "forest/TrainingIndex.h"

#include <algorithm>
#include <limits>

#include "features/WindowVector.h"
#include "forest/LeafNode.h"
#include "forest/RandomGenerator.h"
#include "forest/TreeView.h"
#include "histogram/Histogram.h"

namespace tamrel {

TrainingIndex::TrainingIndex(std::size_t treeCount, std::uint32_t labelCount, WindowShape shape)
    : table(treeCount, shape), labelCount(labelCount) {}

void TrainingIndex::layTrees(const std::vector<std::unique_ptr<RandomizedTree>>& trees) {
    std::vector<RandomizedTree*> roots;
    for (const auto& tree : trees) {
        roots.push_back(tree.get());
    }
    counts.clear();
    table.layTrees(roots, [&](std::uint32_t entry, RandomizedTree* node) { setCounts(entry, node); });
    laidEntries = table.entryCount();
}

void TrainingIndex::setCounts(std::uint32_t entry, RandomizedTree* node) {
    if (counts.size() <= entry) {
        counts.resize(std::max<std::size_t>(std::size_t{entry} + 1, table.entryCount()), nullptr);
    }
    if (node == nullptr) {
        counts[entry] = nullptr;
        return;
    }
    auto& leaf = static_cast<LeafNode&>(*node);
    sizesAgree = sizesAgree && leaf.getHistogram()->getSize() == labelCount;
    counts[entry] = &leaf.bin(0);
}

std::unique_ptr<TrainingIndex> TrainingIndex::make(
    const std::vector<std::unique_ptr<RandomizedTree>>& trees, std::uint32_t labelCount,
    WindowShape shape) {
    // Training grows a tree down to its depth, so the table must be able to hold that.
    int deepest = 1;
    for (const auto& tree : trees) {
        deepest = std::max(deepest, tree->getDepth());
    }
    if (labelCount == 0 || deepest > static_cast<int>(RoutingTable::maxDepth) ||
        !RoutingTable::fits(TreeView(trees), shape)) {
        return nullptr;
    }
    std::unique_ptr<TrainingIndex> index(new TrainingIndex(trees.size(), labelCount, shape));
    index->layTrees(trees);
    return index->sizesAgree ? std::move(index) : nullptr;
}

void TrainingIndex::train(const std::vector<std::unique_ptr<RandomizedTree>>& trees,
                          const ByteWindow& window, std::uint32_t label,
                          std::vector<RandomStream>* streams) {
    const std::size_t treeCount = table.getTreeCount();
    constexpr std::size_t stackTrees = 64;
    std::uint32_t onStack[stackTrees];
    std::vector<std::uint32_t> onHeap;
    std::uint32_t* terminals = onStack;
    if (treeCount > stackTrees) {
        onHeap.resize(treeCount);
        terminals = onHeap.data();
    }
    table.walk(window, terminals);
    // Every leaf has labelCount bins, so the label's bin is the same in each.
    const std::uint32_t bin = Histogram::wrapIndex(label, labelCount);
    for (std::size_t t = 0; t < treeCount; ++t) {
        double* leafCounts = counts[terminals[t]];
        if (leafCounts != nullptr) {
            leafCounts[bin] += 1.0;
        } else {
            grow(*trees[t], t, window, label,
                 streams != nullptr ? (*streams)[t] : RandomGenerator::stream());
        }
    }
    if (table.entryCount() >= 2 * laidEntries) {
        layTrees(trees);
    }
}

void TrainingIndex::grow(RandomizedTree& root, std::size_t t, const ByteWindow& window,
                         std::uint32_t label, RandomStream& stream) {
    // Down the tree and its entries together to the missing child, with the depth value that
    // training passes down.
    const WindowVector vector(window);
    RandomizedTree* node = &root;
    auto entry = static_cast<std::uint32_t>(t);
    std::uint32_t level = 0;
    std::int64_t depth = root.getDepth();
    while (true) {
        const bool left = node->getTest().evaluate(vector);
        RandomizedTree* child = left ? node->getLeft() : node->getRight();
        const std::uint32_t childEntry = table.childOf(entry, left);
        if (child != nullptr && child->isLeaf()) {
            // The index named a missing child where the tree has a leaf; count it all the same.
            child->train(vector, label, 0);
            return;
        }
        if (child == nullptr) {
            node->train(
                vector, label,
                static_cast<int>(std::max<std::int64_t>(depth, std::numeric_limits<int>::min())),
                stream);
            RandomizedTree& grown = *(left ? node->getLeft() : node->getRight());
            table.layBelow(childEntry, level + 1, grown,
                           [&](std::uint32_t at, RandomizedTree* terminal) {
                               setCounts(at, terminal);
                           });
            return;
        }
        node = child;
        entry = childEntry;
        ++level;
        --depth;
    }
}

}  // namespace tamrel
