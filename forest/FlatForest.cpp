#include "forest/FlatForest.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "forest/LeafNode.h"
#include "histogram/HistogramOperationError.h"

namespace tamrel {

namespace {

// Layouts of more levels, or of more bytes in all, are not worth their memory.
constexpr std::uint32_t maxDepth = 16;
constexpr std::size_t maxLayoutBytes = std::size_t{64} << 20;

// The integer c such that, for every whole number v from 0 to 255, v < threshold exactly when
// v < c: the threshold rounded up, held within 0 and 256 (a NaN threshold is never exceeded).
std::int16_t cutFor(double threshold) {
    if (!(threshold > 0.0)) {
        return 0;
    }
    if (threshold > 255.0) {
        return 256;
    }
    return static_cast<std::int16_t>(std::ceil(threshold));
}

// The number of levels below the root of the deepest leaf or missing child, and whether every
// test reads components below 65536.
std::uint32_t levelsOf(const RandomizedTree& root, bool& smallIndices) {
    std::uint32_t deepest = 0;
    std::vector<std::pair<const RandomizedTree*, std::uint32_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        const auto [node, level] = pending.back();
        pending.pop_back();
        if (node == nullptr || node->isLeaf()) {
            deepest = std::max(deepest, level);
            continue;
        }
        const SplitTest& test = node->getTest();
        smallIndices = smallIndices && test.getFirstIndex() <= UINT16_MAX &&
                       test.getSecondIndex() <= UINT16_MAX;
        if (level + 1 > maxDepth) {
            return level + 1;
        }
        pending.emplace_back(node->getLeft(), level + 1);
        pending.emplace_back(node->getRight(), level + 1);
    }
    return deepest;
}

}  // namespace

FlatForest::FlatForest(std::uint32_t labelCount, bool balanceLabels, std::uint32_t depth,
                       std::size_t treeCount)
    : labelCount(labelCount),
      balanceLabels(balanceLabels),
      depth(depth),
      treeCount(treeCount),
      entries(treeCount * ((std::size_t{1} << depth) - 1), keepLeft),
      rows(treeCount * (std::size_t{1} << depth), 0) {}

std::unique_ptr<FlatForest> FlatForest::make(
    const std::vector<std::unique_ptr<RandomizedTree>>& trees, std::uint32_t labelCount,
    const Histogram& labelHistogram, bool balanceLabels) {
    std::uint32_t depth = 0;
    bool smallIndices = true;
    for (const auto& tree : trees) {
        depth = std::max(depth, levelsOf(*tree, smallIndices));
        if (depth > maxDepth || !smallIndices) {
            return nullptr;
        }
    }
    const std::size_t width = std::size_t{1} << depth;
    if (trees.size() * width * (sizeof(Entry) + sizeof(std::int32_t)) > maxLayoutBytes) {
        return nullptr;
    }
    std::unique_ptr<FlatForest> flat(
        new FlatForest(labelCount, balanceLabels, depth, trees.size()));

    Histogram uniform(labelCount);
    uniform.fill(1.0).normalize();
    for (std::uint32_t i = 0; i < labelCount; ++i) {
        flat->distributions.push_back(uniform.bin(i));
    }
    Histogram prior(labelHistogram);
    prior.normalize();
    Histogram distribution(labelCount);
    // The posterior's steps for one leaf: its counts, divided by the label frequencies when
    // balancing, normalized.
    const auto rowFor = [&](const LeafNode& leaf) -> std::int32_t {
        if (leaf.getHistogram()->getSize() != labelCount) {
            return mismatchedLeaf;
        }
        distribution = *leaf.getHistogram();
        if (balanceLabels) {
            distribution /= prior;
        }
        distribution.normalize();
        const auto row = static_cast<std::int32_t>(flat->distributions.size() / labelCount);
        for (std::uint32_t i = 0; i < labelCount; ++i) {
            flat->distributions.push_back(distribution.bin(i));
        }
        return row;
    };

    struct Pending {
        const RandomizedTree* node;  // null: a missing child
        std::size_t at;              // the entry's index within its tree
        std::uint32_t level;
    };
    for (std::size_t t = 0; t < trees.size(); ++t) {
        Entry* entries = flat->entries.data() + t * (width - 1);
        std::int32_t* rows = flat->rows.data() + t * width;
        std::vector<Pending> pending{{trees[t].get(), 0, 0}};
        while (!pending.empty()) {
            const Pending next = pending.back();
            pending.pop_back();
            if (next.node == nullptr || next.node->isLeaf()) {
                // Down the left-most path to the last level, where the row is named.
                std::size_t at = next.at;
                for (std::uint32_t level = next.level; level < depth; ++level) {
                    at = 2 * at + 1;
                }
                rows[at - (width - 1)] =
                    next.node == nullptr ? 0 : rowFor(static_cast<const LeafNode&>(*next.node));
                continue;
            }
            const SplitTest& test = next.node->getTest();
            const bool compares = (test.getKind() & 1u) != 0;
            Entry& entry = entries[next.at];
            entry.firstIndex = static_cast<std::uint16_t>(test.getFirstIndex());
            entry.secondIndex =
                static_cast<std::uint16_t>(compares ? test.getSecondIndex() : test.getFirstIndex());
            entry.cut = compares ? comparison : cutFor(test.getThreshold());
            flat->maxIndex =
                std::max<std::uint32_t>({flat->maxIndex, entry.firstIndex, entry.secondIndex});
            pending.push_back({next.node->getRight(), 2 * next.at + 2, next.level + 1});
            pending.push_back({next.node->getLeft(), 2 * next.at + 1, next.level + 1});
        }
    }
    return flat;
}

template <std::size_t N>
void FlatForest::walk(const Patch& patch, std::size_t first, std::size_t* finals) const {
    // N trees in step: with N fixed the positions stay in registers and the reads of one tree
    // overlap those of the others.
    const std::size_t width = std::size_t{1} << depth;
    const Entry* tree[N];
    std::size_t at[N];
    for (std::size_t t = 0; t < N; ++t) {
        tree[t] = entries.data() + (first + t) * (width - 1);
        at[t] = 0;
    }
    for (std::uint32_t level = 0; level < depth; ++level) {
        for (std::size_t t = 0; t < N; ++t) {
            const Entry& entry = tree[t][at[t]];
            // The four grandchildren lie side by side: ask for them a level early.
            __builtin_prefetch(tree[t] + std::min(4 * at[t] + 3, width - 2));
            const int value = patch.byteAt(entry.firstIndex);
            const int other = patch.byteAt(entry.secondIndex);
            const int bound = entry.cut == comparison ? other : entry.cut;
            at[t] = 2 * at[t] + 2 - static_cast<std::size_t>(value < bound);
        }
    }
    for (std::size_t t = 0; t < N; ++t) {
        finals[first + t] = (first + t) * width + at[t] - (width - 1);
    }
}

void FlatForest::posterior(const Patch& patch, double* result) const {
    // The position at the last level reached in each tree; the program's forests have ten.
    constexpr std::size_t stackTrees = 64;
    std::size_t onStack[stackTrees];
    std::vector<std::size_t> onHeap;
    std::size_t* finals = onStack;
    if (treeCount > stackTrees) {
        onHeap.resize(treeCount);
        finals = onHeap.data();
    }
    std::size_t first = 0;
    for (; first + 5 <= treeCount; first += 5) {
        walk<5>(patch, first, finals);
    }
    switch (treeCount - first) {
        case 7:
            walk<7>(patch, first, finals);
            break;
        case 6:
            walk<6>(patch, first, finals);
            break;
        case 5:
            walk<5>(patch, first, finals);
            break;
        case 4:
            walk<4>(patch, first, finals);
            break;
        case 3:
            walk<3>(patch, first, finals);
            break;
        case 2:
            walk<2>(patch, first, finals);
            break;
        case 1:
            walk<1>(patch, first, finals);
            break;
        default:
            break;
    }

    // Sum the trees' distributions in tree order, as the posterior does.
    for (std::uint32_t i = 0; i < labelCount; ++i) {
        result[i] = 0.0;
    }
    for (std::size_t t = 0; t < treeCount; ++t) {
        const std::int32_t row = rows[finals[t]];
        if (row == mismatchedLeaf) {
            throw HistogramOperationError();
        }
        const double* distribution =
            distributions.data() + static_cast<std::size_t>(row) * labelCount;
        for (std::uint32_t i = 0; i < labelCount; ++i) {
            result[i] = distribution[i] + result[i];
        }
    }
    const double factor = 1.0 / static_cast<double>(treeCount);
    for (std::uint32_t i = 0; i < labelCount; ++i) {
        result[i] = factor * result[i];
    }
}

}  // namespace tamrel
