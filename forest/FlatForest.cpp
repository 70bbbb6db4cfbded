#include "forest/FlatForest.h"

#include <cstring>
#include <unordered_map>

#include "forest/LeafNode.h"
#include "forest/PerTree.h"
#include "histogram/HistogramOperationError.h"

namespace tamrel {

namespace {

// Distributions kept once each: leaves with the same distribution, pure ones above all, share
// one row, a third as many rows as leaves in the program's forests. A small open-addressing
// table of row numbers, hashed on the rows' bits, finds a row already kept.
class DistinctRows {
  public:
    DistinctRows(std::vector<double>& rows, std::uint32_t width) : rows(rows), width(width) {}

    // The number of the row equal, bit for bit, to distribution[0 .. width - 1], added if new.
    std::int32_t add(const double* distribution) {
        if ((count + 1) * 2 > slots.size()) {
            grow();
        }
        const std::size_t mask = slots.size() - 1;
        for (std::size_t slot = hash(distribution) & mask;; slot = (slot + 1) & mask) {
            if (slots[slot] < 0) {
                const auto row = static_cast<std::int32_t>(count++);
                rows.insert(rows.end(), distribution, distribution + width);
                slots[slot] = row;
                return row;
            }
            if (std::memcmp(rows.data() + static_cast<std::size_t>(slots[slot]) * width,
                            distribution, width * sizeof(double)) == 0) {
                return slots[slot];
            }
        }
    }

  private:
    std::size_t hash(const double* distribution) const {
        std::uint64_t value = 1469598103934665603ULL;
        const auto* bytes = reinterpret_cast<const unsigned char*>(distribution);
        for (std::size_t i = 0; i < width * sizeof(double); ++i) {
            value = (value ^ bytes[i]) * 1099511628211ULL;
        }
        return static_cast<std::size_t>(value);
    }

    void grow() {
        std::vector<std::int32_t> old(std::max<std::size_t>(64, slots.size() * 2), -1);
        old.swap(slots);
        const std::size_t mask = slots.size() - 1;
        for (const std::int32_t row : old) {
            if (row >= 0) {
                std::size_t slot = hash(rows.data() + static_cast<std::size_t>(row) * width) & mask;
                while (slots[slot] >= 0) {
                    slot = (slot + 1) & mask;
                }
                slots[slot] = row;
            }
        }
    }

    std::vector<double>& rows;
    std::size_t width;
    std::size_t count = 0;
    std::vector<std::int32_t> slots;
};

}  // namespace

FlatForest::FlatForest(std::size_t treeCount, std::uint32_t labelCount, WindowShape shape)
    : table(treeCount, shape), labelCount(labelCount) {}

namespace {

// For every inner node of `root` with a missing child, the sums of its subtree's leaf counts,
// found in one walk after the children's: each node's sums are its children's, and only those
// of nodes that a missing child needs are kept.
std::unordered_map<const RandomizedTree*, std::vector<double>> subtreeCountsOfParents(
    const RandomizedTree& root, std::uint32_t labelCount) {
    std::unordered_map<const RandomizedTree*, std::vector<double>> kept;
    struct Pending {
        const RandomizedTree* node;
        bool childrenDone;
    };
    std::vector<Pending> pending{{&root, false}};
    // The sums of the nodes whose parents are still to be summed, children before parents.
    std::vector<std::vector<double>> sums;
    while (!pending.empty()) {
        const Pending at = pending.back();
        pending.pop_back();
        const RandomizedTree* node = at.node;
        if (node->isLeaf()) {
            const Histogram& counts = *static_cast<const LeafNode*>(node)->getHistogram();
            std::vector<double> leaf(labelCount, 0.0);
            for (std::uint32_t i = 0; i < labelCount && i < counts.getSize(); ++i) {
                leaf[i] = counts.bin(i);
            }
            sums.push_back(std::move(leaf));
            continue;
        }
        const RandomizedTree* children[2] = {node->getLeft(), node->getRight()};
        if (!at.childrenDone) {
            pending.push_back({node, true});
            for (const RandomizedTree* child : children) {
                if (child != nullptr) {
                    pending.push_back({child, false});
                }
            }
            continue;
        }
        std::vector<double> total(labelCount, 0.0);
        for (const RandomizedTree* child : children) {
            if (child != nullptr) {
                for (std::uint32_t i = 0; i < labelCount; ++i) {
                    total[i] += sums.back()[i];
                }
                sums.pop_back();
            }
        }
        if (children[0] == nullptr || children[1] == nullptr) {
            kept.emplace(node, total);
        }
        sums.push_back(std::move(total));
    }
    return kept;
}

}  // namespace

std::unique_ptr<FlatForest> FlatForest::make(TreeView trees, std::uint32_t labelCount,
                                             const Histogram& labelHistogram, bool balanceLabels,
                                             WindowShape shape, MissingChild missingChild) {
    if (labelCount == 0 || !RoutingTable::fits(trees, shape)) {
        return nullptr;
    }
    std::unique_ptr<FlatForest> flat(new FlatForest(trees.size(), labelCount, shape));

    DistinctRows rows(flat->distributions, labelCount);
    Histogram uniform(labelCount);
    uniform.fill(1.0).normalize();
    rows.add(&uniform.bin(0));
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
        return rows.add(&distribution.bin(0));
    };
    std::vector<const RandomizedTree*> roots;
    for (const RandomizedTree* root : trees) {
        roots.push_back(root);
    }
    // The row of a missing child under the parent rule: its parent's subtree sums, through the
    // same steps as a leaf's counts.
    std::unordered_map<const RandomizedTree*, std::vector<double>> parentSums;
    if (missingChild == MissingChild::parentCounts) {
        for (const RandomizedTree* root : roots) {
            parentSums.merge(subtreeCountsOfParents(*root, labelCount));
        }
    }
    const auto missingRow = [&](const RandomizedTree* parent) -> std::int32_t {
        if (missingChild == MissingChild::uniform || parent == nullptr) {
            return 0;
        }
        const std::vector<double>& sums = parentSums.at(parent);
        for (std::uint32_t i = 0; i < labelCount; ++i) {
            distribution.bin(i) = sums[i];
        }
        if (balanceLabels) {
            distribution /= prior;
        }
        distribution.normalize();
        return rows.add(&distribution.bin(0));
    };
    std::vector<std::int32_t>& entryRows = flat->rows;
    flat->table.layTrees(roots, [&](std::uint32_t entry, const RandomizedTree* node,
                                    RoutingTable::Place<const RandomizedTree> place) {
        if (entryRows.size() <= entry) {
            entryRows.resize(std::size_t{entry} + 1, 0);
        }
        entryRows[entry] = node == nullptr ? missingRow(place.parent)
                                           : rowFor(static_cast<const LeafNode&>(*node));
    });
    entryRows.resize(flat->table.entryCount(), 0);
    entryRows.shrink_to_fit();
    return flat;
}

void FlatForest::posterior(const ByteWindow& window, double* result) const {
    // The entry each tree reaches; the program's forests have ten trees.
    const std::size_t treeCount = table.getTreeCount();
    PerTree<std::uint32_t> terminals(treeCount);
    PerTree<const double*> found(treeCount);
    table.walk(window, terminals.data());

    // The trees' distributions, found first and then summed bin by bin, each bin over the trees
    // in tree order as the posterior sums them: every bin gets the same additions in the same
    // order, and its running sum stays in a register.
    for (std::size_t t = 0; t < treeCount; ++t) {
        const std::int32_t row = rows[terminals[t]];
        if (row == mismatchedLeaf) {
            throw HistogramOperationError();
        }
        found[t] = distributions.data() + static_cast<std::size_t>(row) * labelCount;
    }
    // Two bins at a time: a vector addition adds each lane as the scalar one does.
    using Pair = double __attribute__((vector_size(16)));
    std::uint32_t i = 0;
    for (; i + 2 <= labelCount; i += 2) {
        Pair sum = {0.0, 0.0};
        for (std::size_t t = 0; t < treeCount; ++t) {
            Pair bins;
            std::memcpy(&bins, found[t] + i, sizeof bins);
            sum = bins + sum;
        }
        std::memcpy(result + i, &sum, sizeof sum);
    }
    for (; i < labelCount; ++i) {
        double sum = 0.0;
        for (std::size_t t = 0; t < treeCount; ++t) {
            sum = found[t][i] + sum;
        }
        result[i] = sum;
    }
    const double factor = 1.0 / static_cast<double>(treeCount);
    for (std::uint32_t i = 0; i < labelCount; ++i) {
        result[i] = factor * result[i];
    }
}

}  // namespace tamrel
