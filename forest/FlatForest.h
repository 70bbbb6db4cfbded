#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "features/ByteWindow.h"
#include "forest/MissingChild.h"
#include "forest/RoutingTable.h"
#include "forest/TreeTasks.h"
#include "forest/TreeView.h"
#include "histogram/Histogram.h"

namespace tamrel {

// A read-only copy of a forest for classifying windows of one shape fast: the trees' routing in
// a RoutingTable, and every leaf's distribution computed once. It is made in one explicit step
// and keeps no reference to the trees, so nothing done to the forest afterwards can reach it;
// it answers for the forest as it was when made. Several threads may classify with one copy.
//
// It gives exactly the posterior that the trees give: a leaf's distribution is its counts,
// divided by the label frequencies when balancing, and normalized, the same operations in the
// same order as the posterior performs them on the trees, so the same doubles. A missing child
// stands for the uniform distribution, or with MissingChild::parentCounts for the distribution
// of its parent's subtree, made the same way from the sums of its leaves' counts.
class FlatForest {
  public:
    // The copy of `trees` for a forest of labelCount labels with these label counts and
    // balancing switch, for windows of `shape`; null when the trees do not fit a routing table
    // for that shape (RoutingTable::fits) or the labels are none. The trees are laid out by
    // `tasks`, a task per tree; the copy is the same for any tasks.
    static std::unique_ptr<FlatForest> make(TreeView trees, std::uint32_t labelCount,
                                            const Histogram& labelHistogram, bool balanceLabels,
                                            WindowShape shape,
                                            MissingChild missingChild = MissingChild::uniform,
                                            const TreeTasks& tasks = {});

    // Writes the posterior of `window`, which must have the shape this copy was made for, into
    // result[0 .. labelCount - 1]. Throws HistogramOperationError, as the posterior does, when
    // a leaf reached has another number of bins than labelCount.
    void posterior(const ByteWindow& window, double* result) const;

    std::uint32_t getLabelCount() const { return labelCount; }
    WindowShape getShape() const { return table.getShape(); }

  private:
    FlatForest(std::size_t treeCount, std::uint32_t labelCount, WindowShape shape);

    // The distribution row of a leaf with another number of bins than labelCount.
    static constexpr std::int32_t mismatchedLeaf = -1;

    RoutingTable table;
    std::uint32_t labelCount;
    // For each terminal entry, its row of `distributions`.
    std::vector<std::int32_t> rows;
    // Row 0 is the uniform distribution, then one row per distinct leaf distribution.
    std::vector<double> distributions;
};

}  // namespace tamrel
