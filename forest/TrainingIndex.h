#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "features/ByteWindow.h"
#include "forest/RandomStream.h"
#include "forest/RandomizedTree.h"
#include "forest/RoutingTable.h"

namespace tamrel {

// Routes training samples that are byte windows to their leaves through a RoutingTable of a
// forest's trees, and keeps the table in step as training grows the trees. Training through it
// changes the trees exactly as training them directly does: a sample that reaches a leaf adds 1
// to that leaf's count, and one that reaches a missing child is passed to the tree itself, which
// creates the missing nodes and draws their tests as always.
//
// The index holds pointers into the trees' leaves. Only the forest that owns the trees makes
// and uses one, and it makes a new one whenever the trees changed by other means than the
// index's own train (RandomizedForest keeps that by its generation count).
class TrainingIndex {
  public:
    // The index of `trees`, all of whose leaves have labelCount bins, for windows of `shape`;
    // null when they do not fit a routing table or their depth exceeds what the table lays out.
    static std::unique_ptr<TrainingIndex> make(
        const std::vector<std::unique_ptr<RandomizedTree>>& trees, std::uint32_t labelCount,
        WindowShape shape);

    // Trains every tree, in order, with the window and the label. A tree that grows draws its
    // new tests from its own stream in `streams`, or from the process-wide generator when
    // `streams` is null.
    void train(const std::vector<std::unique_ptr<RandomizedTree>>& trees,
               const ByteWindow& window, std::uint32_t label, std::vector<RandomStream>* streams);

    WindowShape getShape() const { return table.getShape(); }

  private:
    TrainingIndex(std::size_t treeCount, std::uint32_t labelCount, WindowShape shape);

    // Passes the sample to tree t, which grows the missing child it reaches, and lays out what
    // grew.
    void grow(RandomizedTree& root, std::size_t t, const ByteWindow& window, std::uint32_t label,
              RandomStream& stream);
    // Records the counts of the leaf at terminal `entry`; null for a missing child.
    void setCounts(std::uint32_t entry, RandomizedTree* node);
    // Lays every tree out anew from its root.
    void layTrees(const std::vector<std::unique_ptr<RandomizedTree>>& trees);

    RoutingTable table;
    std::uint32_t labelCount;
    // For each terminal entry, the counts of its leaf; null for a missing child.
    std::vector<double*> counts;
    // The number of entries when the trees were last laid out from their roots. What grows
    // after that is appended to the table, away from its neighbours; once the table has
    // doubled it is laid out anew, which costs a constant per entry over the training.
    std::size_t laidEntries = 0;
    bool sizesAgree = true;
};

}  // namespace tamrel
