#include "forest/FlatForest.h"

#include <cstring>
#include <unordered_map>
#include <utility>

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
class ParentSums {
  public:
    ParentSums() = default;
    ParentSums(const RandomizedTree& root, std::uint32_t labelCount) : width(labelCount) {
        struct Pending {
            const RandomizedTree* node;
            bool childrenDone;
        };
        std::vector<Pending> pending{{&root, false}};
        // The sums of the nodes whose parents are still to be summed, children before parents,
        // `width` values each.
        std::vector<double> sums;
        while (!pending.empty()) {
            const Pending at = pending.back();
            pending.pop_back();
            const RandomizedTree* node = at.node;
            if (node->isLeaf()) {
                const Histogram& counts = *static_cast<const LeafNode*>(node)->getHistogram();
                const std::size_t row = sums.size();
                sums.resize(row + width, 0.0);
                for (std::uint32_t i = 0; i < width && i < counts.getSize(); ++i) {
                    sums[row + i] = counts.bin(i);
                }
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
            // The left child's sums lie last, the right one's before them: 0, plus the left's,
            // plus the right's.
            total.assign(width, 0.0);
            for (const RandomizedTree* child : children) {
                if (child != nullptr) {
                    const std::size_t row = sums.size() - width;
                    for (std::uint32_t i = 0; i < width; ++i) {
                        total[i] += sums[row + i];
                    }
                    sums.resize(row);
                }
            }
            if (children[0] == nullptr || children[1] == nullptr) {
                rowOf.emplace(node, kept.size());
                kept.insert(kept.end(), total.begin(), total.end());
            }
            sums.insert(sums.end(), total.begin(), total.end());
        }
    }

    // The sums of inner node `node`, which has a missing child.
    const double* of(const RandomizedTree* node) const { return kept.data() + rowOf.at(node); }

  private:
    std::size_t width = 0;
    std::unordered_map<const RandomizedTree*, std::size_t> rowOf;
    std::vector<double> kept;
    std::vector<double> total;
};

}  // namespace

namespace {

// The distribution rows of one tree's terminals, numbered as the forest's would be if the tree
// were alone in it, made by the task that lays the tree out.
struct TreeRows {
    TreeRows(std::uint32_t labelCount, const Histogram& uniform)
        : distinct(distributions, labelCount), distribution(labelCount) {
        distinct.add(&uniform.bin(0));
    }
    TreeRows(const TreeRows&) = delete;
    TreeRows& operator=(const TreeRows&) = delete;

    // Row 0 is the uniform distribution, as the forest's.
    std::vector<double> distributions;
    DistinctRows distinct;
    // Each terminal entry of the tree with its row among the tree's own.
    std::vector<std::pair<std::uint32_t, std::int32_t>> terminals;
    // The subtree sums of the tree's inner nodes that have a missing child, under the parent
    // rule.
    ParentSums parentSums;
    Histogram distribution;
};

}  // namespace

std::unique_ptr<FlatForest> FlatForest::make(TreeView trees, std::uint32_t labelCount,
                                             const Histogram& labelHistogram, bool balanceLabels,
                                             WindowShape shape, MissingChild missingChild,
                                             const TreeTasks& tasks) {
    if (labelCount == 0 || !RoutingTable::fits(trees, shape)) {
        return nullptr;
    }
    std::unique_ptr<FlatForest> flat(new FlatForest(trees.size(), labelCount, shape));
    std::vector<const RandomizedTree*> roots;
    for (const RandomizedTree* root : trees) {
        roots.push_back(root);
    }
    Histogram uniform(labelCount);
    uniform.fill(1.0).normalize();
    Histogram prior(labelHistogram);
    prior.normalize();

    std::vector<std::unique_ptr<TreeRows>> treeRows(roots.size());
    runTreeTasks(tasks, roots.size(), [&](std::size_t t) {
        treeRows[t] = std::make_unique<TreeRows>(labelCount, uniform);
        if (missingChild == MissingChild::parentCounts) {
            treeRows[t]->parentSums = ParentSums(*roots[t], labelCount);
        }
    });
    // The posterior's steps for one leaf: its counts, divided by the label frequencies when
    // balancing, normalized. A missing child is the uniform distribution, or under the parent
    // rule its parent's subtree sums through the same steps.
    const auto rowOf = [&](TreeRows& own, const RandomizedTree* node,
                           const RandomizedTree* parent) -> std::int32_t {
        Histogram& distribution = own.distribution;
        if (node != nullptr) {
            const Histogram& counts = *static_cast<const LeafNode&>(*node).getHistogram();
            if (counts.getSize() != labelCount) {
                return mismatchedLeaf;
            }
            distribution = counts;
        } else if (missingChild == MissingChild::uniform || parent == nullptr) {
            return 0;
        } else {
            const double* sums = own.parentSums.of(parent);
            for (std::uint32_t i = 0; i < labelCount; ++i) {
                distribution.bin(i) = sums[i];
            }
        }
        if (balanceLabels) {
            distribution /= prior;
        }
        distribution.normalize();
        return own.distinct.add(&distribution.bin(0));
    };
    std::vector<std::int32_t>& entryRows = flat->rows;
    flat->table.layTrees(
        roots, tasks, [&](std::size_t entries) { entryRows.assign(entries, 0); },
        [&](std::size_t tree, std::uint32_t entry, const RandomizedTree* node,
            RoutingTable::Place<const RandomizedTree> place) {
            TreeRows& own = *treeRows[tree];
            own.terminals.emplace_back(entry, rowOf(own, node, place.parent));
        });

    // The trees' rows joined in tree order, each tree's in its own order, each distribution
    // kept once: the numbering of laying the trees out one after another on one thread.
    DistinctRows rows(flat->distributions, labelCount);
    rows.add(&uniform.bin(0));
    std::vector<std::vector<std::int32_t>> joined(treeRows.size());
    for (std::size_t t = 0; t < treeRows.size(); ++t) {
        const TreeRows& own = *treeRows[t];
        const std::size_t count = own.distributions.size() / labelCount;
        joined[t].resize(count);
        for (std::size_t row = 0; row < count; ++row) {
            joined[t][row] = rows.add(own.distributions.data() + row * labelCount);
        }
    }
    runTreeTasks(tasks, treeRows.size(), [&](std::size_t t) {
        for (const auto& [entry, row] : treeRows[t]->terminals) {
            entryRows[entry] = row == mismatchedLeaf ? mismatchedLeaf : joined[t][row];
        }
        treeRows[t].reset();
    });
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
