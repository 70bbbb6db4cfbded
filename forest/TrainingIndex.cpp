/*
 * Trains trees on byte windows by walking a flat routing table instead of the nodes, then brings
 * the table up to date where trees grew. A walk ends at a terminal entry, which indexes four
 * parallel arrays: a non-null count pointer means the sample is added there directly, and null
 * means it goes through a TreeGrower from the parent node. train() does this sample by sample,
 * while batches go through route, trainTree and layGrowth in that order. Both ways lay all trees
 * out anew once the table has doubled, which renumbers its entries.
 */
#include "forest/TrainingIndex.h"

#include <algorithm>
#include <limits>

#include "features/WindowVector.h"
#include "forest/LeafNode.h"
#include "forest/PerTree.h"
#include "forest/RandomGenerator.h"
#include "forest/TreeGrower.h"
#include "forest/TreeView.h"
#include "histogram/Histogram.h"

namespace tamrel {

TrainingIndex::TrainingIndex(std::size_t treeCount, std::uint32_t labelCount, WindowShape shape)
    : table(treeCount, shape), labelCount(labelCount), grown(treeCount) {}

void TrainingIndex::setTerminal(std::uint32_t entry, RandomizedTree* node,
                                RoutingTable::Place<RandomizedTree> place) {
    // Entries appended below a grown terminal lie past the arrays' end. Sizing to the whole table
    // at once saves a resize for each new entry.
    if (counts.size() <= entry) {
        const std::size_t size = std::max<std::size_t>(std::size_t{entry} + 1, table.entryCount());
        counts.resize(size, nullptr);
        parents.resize(size, nullptr);
        lefts.resize(size, 0);
        levels.resize(size, 0);
    }
    // A growing leaf is recorded like a missing child, with no count pointer, so that its samples
    // reach the grower and are not merely counted.
    if (node == nullptr || static_cast<LeafNode&>(*node).isGrowing()) {
        counts[entry] = nullptr;
        parents[entry] = place.parent;
        lefts[entry] = place.left ? 1 : 0;
        levels[entry] = static_cast<std::uint8_t>(place.level);
        return;
    }
    auto& leaf = static_cast<LeafNode&>(*node);
    if (leaf.getHistogram()->getSize() != labelCount) {
        // Several tasks may store this at once, but all store the same value, so relaxed order is
        // enough.
        sizesAgree.store(false, std::memory_order_relaxed);
    }
    // Training adds to this address plus a bin, so the leaf's bins must stay where they are while
    // the index is in use. An older parent, side and level may remain in the other arrays; they
    // are read only while the count pointer is null.
    counts[entry] = &leaf.bin(0);
}

void TrainingIndex::layTrees(const std::vector<std::unique_ptr<RandomizedTree>>& trees,
                             const TreeTasks& tasks) {
    std::vector<RandomizedTree*> roots;
    for (const auto& tree : trees) {
        roots.push_back(tree.get());
    }
    // Each tree's terminals are entries of its own part of the table, which is sized first:
    // the tasks write different elements and none resizes.
    table.layTrees(
        roots, tasks,
        [&](std::size_t entries) {
            counts.assign(entries, nullptr);
            parents.assign(entries, nullptr);
            lefts.assign(entries, 0);
            levels.assign(entries, 0);
        },
        [&](std::size_t, std::uint32_t entry, RandomizedTree* node,
            RoutingTable::Place<RandomizedTree> place) { setTerminal(entry, node, place); });
    laidEntries = table.entryCount();
}

std::unique_ptr<TrainingIndex> TrainingIndex::make(
    const std::vector<std::unique_ptr<RandomizedTree>>& trees, std::uint32_t labelCount,
    WindowShape shape, const TreeTasks& tasks) {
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
    index->layTrees(trees, tasks);
    // Leaves of another size are discovered only while laying out, so the finished index is
    // dropped here: training works out one bin for all leaves. The move is spelled out because an
    // operand of a conditional is not moved from by itself.
    return index->sizesAgree.load(std::memory_order_relaxed) ? std::move(index) : nullptr;
}

// The recorded level is that of the missing child or growing leaf, so the parent, where training
// resumes, is one less: 4 for an entry at level 5.
bool TrainingIndex::growAt(std::uint32_t entry, TreeGrower& grower, const ByteWindow& window,
                           std::uint32_t label, std::uint32_t times) const {
    return grower.trainBelow(*parents[entry], std::uint32_t{levels[entry]} - 1u,
                             WindowVector(window), &window, label, times);
}

void TrainingIndex::layGrown(std::uint32_t entry) {
    // An entry can come up twice in one batch, since trainTree drops only adjacent repeats. By
    // then it may have become an inner node or a plain leaf, and there is nothing left to lay out.
    if (!table.isTerminal(entry) || counts[entry] != nullptr) {
        return;
    }
    // Laid out again even when it is the same growing leaf: a cheap no-op of a few entries.
    RandomizedTree* parent = parents[entry];
    RandomizedTree* child = lefts[entry] != 0 ? parent->getLeft() : parent->getRight();
    if (child == nullptr) {
        return;
    }
    table.layBelow(
        entry, levels[entry], *child, parent, lefts[entry] != 0,
        [&](std::uint32_t at, RandomizedTree* node, RoutingTable::Place<RandomizedTree> place) {
            setTerminal(at, node, place);
        });
}

void TrainingIndex::train(const std::vector<std::unique_ptr<RandomizedTree>>& trees,
                          const ByteWindow& window, std::uint32_t label,
                          std::vector<RandomStream>* streams, const GrowthOptions& growth,
                          std::vector<TreeGrower::GrowingLeaves>& leaves) {
    const std::size_t treeCount = table.getTreeCount();
    PerTree<std::uint32_t> terminals(treeCount);
    // All trees are walked before any is trained. That is sound because growth in one tree leaves
    // the terminals found in the others valid.
    table.walk(window, terminals.data());
    // Every leaf has labelCount bins, so the label's bin is the same in each.
    const std::uint32_t bin = Histogram::wrapIndex(label, labelCount);
    for (std::size_t t = 0; t < treeCount; ++t) {
        RandomStream& stream = streams != nullptr ? (*streams)[t] : RandomGenerator::stream();
        TreeGrower grower(growth, stream, *trees[t], &leaves[t]);
        const std::uint32_t times = grower.times();
        const std::uint32_t entry = terminals[t];
        if (double* leafCounts = counts[entry]) {
            leafCounts[bin] += static_cast<double>(times);
            continue;
        }
        if (growAt(entry, grower, window, label, times)) {
            layGrown(entry);
        }
    }
    // This has to wait until the loop is done, as renumbering would invalidate the terminals still
    // to be visited. A table laid out with 3000 entries is laid out again at 6000.
    if (table.entryCount() >= 2 * laidEntries) {
        layTrees(trees, {});
    }
}

void TrainingIndex::route(const TrainingSample* samples, std::size_t count, Route* routes,
                          std::size_t stride) const {
    const std::size_t treeCount = table.getTreeCount();
    PerTree<std::uint32_t> reached(treeCount);
    for (std::size_t i = 0; i < count; ++i) {
        table.walk(samples[i].window, reached.data());
        for (std::size_t t = 0; t < treeCount; ++t) {
            const std::uint32_t entry = reached[t];
            double* leafCounts = counts[entry];
            // The low bit tells the two forms apart: entry 5 becomes 11, and trainTree shifts it
            // back to 5. Growing leaves take this form too, as their count pointer is null.
            routes[t * stride + i] = leafCounts != nullptr ? reinterpret_cast<Route>(leafCounts)
                                                           : (static_cast<Route>(entry) << 1) | 1u;
        }
    }
}

void TrainingIndex::trainTree(std::size_t t, RandomizedTree& root, const TrainingSample* samples,
                              const std::uint32_t* labels, std::size_t count,
                              const Route* treeRoutes, RandomStream& stream,
                              const GrowthOptions& growth, TreeGrower::GrowingLeaves& leaves) {
    // Each tree has its own list, so threads training different trees need no lock here.
    std::vector<std::uint32_t>& grew = grown[t];
    TreeGrower grower(growth, stream, root, &leaves);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t times = grower.times();
        const Route route = treeRoutes[i];
        if ((route & 1u) == 0) {
            // This path takes the label from labels[i] and the growing path from samples[i].label,
            // so the two must agree.
            reinterpret_cast<double*>(route)[Histogram::wrapIndex(labels[i], labelCount)] +=
                static_cast<double>(times);
            continue;
        }
        const auto entry = static_cast<std::uint32_t>(route >> 1);
        // growAt comes first in the condition because it does the training; testing the list first
        // would skip samples whose entry is already noted.
        if (growAt(entry, grower, samples[i].window, samples[i].label, times) &&
            (grew.empty() || grew.back() != entry)) {
            grew.push_back(entry);
        }
    }
}

bool TrainingIndex::layGrowth(const std::vector<std::unique_ptr<RandomizedTree>>& trees,
                              const TreeTasks& tasks) {
    // One thread does this for all trees, as laying out below an entry appends to the shared table
    // and can resize the arrays beside it.
    for (std::vector<std::uint32_t>& grew : grown) {
        for (const std::uint32_t entry : grew) {
            layGrown(entry);
        }
        // The noted entries must be gone before the table is renumbered below, or the next batch
        // would lay out under the wrong ones.
        grew.clear();
    }
    if (table.entryCount() >= 2 * laidEntries) {
        layTrees(trees, tasks);
        return true;
    }
    return false;
}

}  // namespace tamrel
