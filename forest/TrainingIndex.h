#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "features/ByteWindow.h"
#include "forest/GrowthOptions.h"
#include "forest/RandomStream.h"
#include "forest/RandomizedTree.h"
#include "forest/RoutingTable.h"
#include "forest/TrainingSample.h"
#include "forest/TreeGrower.h"
#include "forest/TreeTasks.h"

namespace tamrel {

// Routes training samples that are byte windows to their leaves through a RoutingTable of a
// forest's trees, and keeps the table in step as training grows the trees. Training through it
// changes the trees exactly as training them directly does: a sample that reaches a leaf adds 1
// to that leaf's count, and one that reaches a missing child is passed to the child's parent,
// which creates the missing nodes and draws their tests as always.
//
// Samples are trained one at a time (train), or in batches in three steps that threads can
// share: route every sample of the batch through the table as it is (any number of threads,
// reading only), then train each tree on the batch in sample order (one thread per tree,
// each changing only its own tree), then lay out what grew (one thread). A sample whose route
// ended at a missing child is passed to that child's parent in the second step, which finds
// whatever the samples before it in the batch grew there; one that reached a leaf counts there,
// as leaves stay leaves. So a batch grows every tree exactly as training sample by sample
// does, whatever the batch's size and the number of threads.
//
// The index holds pointers into the trees' nodes. Only the forest that owns the trees makes
// and uses one, and it makes a new one whenever the trees changed by other means than the
// index's own training (RandomizedForest keeps that by its generation count).
class TrainingIndex {
  public:
    // The index of `trees`, all of whose leaves have labelCount bins, for windows of `shape`;
    // null when they do not fit a routing table or their depth exceeds what the table lays out.
    // The trees are laid out by `tasks` (TreeTasks), the same index for any.
    static std::unique_ptr<TrainingIndex> make(
        const std::vector<std::unique_ptr<RandomizedTree>>& trees, std::uint32_t labelCount,
        WindowShape shape, const TreeTasks& tasks = {});

    // Trains every tree, in order, with the window and the label. A tree that grows draws its
    // new tests from its own stream in `streams`, or from the process-wide generator when
    // `streams` is null.
    void train(const std::vector<std::unique_ptr<RandomizedTree>>& trees, const ByteWindow& window,
               std::uint32_t label, std::vector<RandomStream>* streams, const GrowthOptions& growth,
               std::vector<TreeGrower::GrowingLeaves>& leaves);

    // Where route() found a sample in one tree: the address of the counts of the leaf it
    // reached, or for a missing child its entry, shifted left by one with the lowest bit set
    // (counts are doubles, so their addresses have it clear).
    using Route = std::uintptr_t;

    // The first step of a batch: for each of `count` samples, where each tree routes it, in
    // routes[tree * stride + sample], tree by tree so that the second step reads one tree's
    // routes in order.
    void route(const TrainingSample* samples, std::size_t count, Route* routes,
               std::size_t stride) const;
    // The second step, for tree t: trains it on the samples in order, from its routes that
    // route() gave, drawing new tests from `stream`. `labels` holds the samples' labels on
    // their own, so that each tree reads them in order without the windows between.
    void trainTree(std::size_t t, RandomizedTree& root, const TrainingSample* samples,
                   const std::uint32_t* labels, std::size_t count, const Route* treeRoutes,
                   RandomStream& stream, const GrowthOptions& growth,
                   TreeGrower::GrowingLeaves& leaves);
    // The third step: lays out what the second grew, below the terminals where it grew, which
    // keeps every route found before valid. Once that has doubled the table since it was last
    // laid out from the roots, it is laid out anew, which numbers the entries anew: routes
    // found before are then no longer valid, and true is returned. That is done a tree a task
    // of `tasks`: late in a long training the table holds tens of megabytes, and the threads
    // that train would wait on one thread laying it out.
    bool layGrowth(const std::vector<std::unique_ptr<RandomizedTree>>& trees,
                   const TreeTasks& tasks = {});

    WindowShape getShape() const { return table.getShape(); }
    std::size_t getTreeCount() const { return table.getTreeCount(); }

  private:
    TrainingIndex(std::size_t treeCount, std::uint32_t labelCount, WindowShape shape);

    // Trains the sample `times` over below the parent of terminal `entry`, a missing child or
    // a growing leaf, with `grower`; returns whether the tree's shape changed.
    bool growAt(std::uint32_t entry, TreeGrower& grower, const ByteWindow& window,
                std::uint32_t label, std::uint32_t times) const;
    // Lays out the subtree that grew where missing terminal `entry` was, if it is still a
    // terminal.
    void layGrown(std::uint32_t entry);
    // Records what belongs to terminal `entry`: the counts of its leaf, or for a missing child
    // where it hangs.
    void setTerminal(std::uint32_t entry, RandomizedTree* node,
                     RoutingTable::Place<RandomizedTree> place);
    // Lays every tree out anew from its root, a tree a task of `tasks`.
    void layTrees(const std::vector<std::unique_ptr<RandomizedTree>>& trees,
                  const TreeTasks& tasks);

    RoutingTable table;
    std::uint32_t labelCount;
    // For each terminal entry, the counts of its leaf; null for a missing child and a growing
    // leaf, whose samples take the slower way through the tree itself.
    std::vector<double*> counts;
    // For each entry of a missing child or a growing leaf, its parent, side and level below
    // the root.
    std::vector<RandomizedTree*> parents;
    std::vector<std::uint8_t> lefts;
    std::vector<std::uint8_t> levels;
    // For each tree, the missing terminals that grew in the second step of the batch.
    std::vector<std::vector<std::uint32_t>> grown;
    // The number of entries when the trees were last laid out from their roots. What grows
    // after that is appended to the table, away from its neighbours; once the table has
    // doubled it is laid out anew, which costs a constant per entry over the training.
    std::size_t laidEntries = 0;
    // Whether every leaf laid out has labelCount bins; set by the tasks that lay the trees.
    std::atomic<bool> sizesAgree{true};
};

}  // namespace tamrel
