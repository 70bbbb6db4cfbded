// The layouts of trees for walking windows: what they cost in memory, whatever the trees'
// declared depth.

#include "forest/RoutingTable.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <opencv2/core.hpp>

#include "features/Patch.h"
#include "forest/FakeFeatureVectors.h"
#include "forest/ForestPredictor.h"
#include "forest/RandomizedForest.h"
#include "support/AllocationBudget.h"

namespace tamrel {
namespace {

// A forest file of `treeCount` trees of depth `depth`, each a root with two leaves: the shape
// of a small file that declares much. Tree t tests component t mod 507 against 128.
std::string sparseForest(int treeCount, int depth) {
    std::ostringstream text;
    text << "depth, nb of trees, size of the patches and nb of classes:\n"
         << depth << " " << treeCount << " 507 0 255 3\n\nOccurence of each label during training\n"
         << "1 1 1 \n\n";
    for (int t = 0; t < treeCount; ++t) {
        text << "Tree : depth " << depth << ", 3 labels, patch size 507 0 255\n3 Nodes :\n"
             << "0 S 507 0 255 " << t % 507 << " " << (t + 1) % 507 << " 128 0 \n"
             << "1 L 2 0 1 \n2 L 0 3 1 \nEdges :\n0 1 1\n0 2 0\n";
    }
    text << "\n\n";
    return text.str();
}

// Guards the memory of the derived layouts: a forest of 4,200 trees of depth 16 that hold
// three nodes each is trained and classified through layouts whose memory follows its 12,600
// nodes. A layout of every tree as a complete tree of its depth would take gigabytes.
TEST(RoutingTable, SparseDeepForestsCostTheirNodes) {
    const std::string text = sparseForest(4200, 16);
    RandomizedForest forest(ForestParameters{});
    std::istringstream in(text);
    forest.load(in, "sparse.rf");
    const cv::Mat image = randomImage(30, 30, 4);

    const test::AllocationBudget budget(std::size_t{64} << 20);
    for (int y = 6; y < 24; ++y) {
        forest.train(Patch(image, 12, y, 13), static_cast<std::uint32_t>(y % 3));
    }
    for (int y = 6; y < 24; ++y) {
        forest.classify(Patch(image, 15, y, 13));
    }
    // The layouts for training and for classifying hold well under 200 bytes per node (about
    // 50 when measured).
    EXPECT_LE(budget.peakBytes(), 200 * 4200 * 3 + (std::size_t{1} << 20)) << budget.peakBytes();
    EXPECT_EQ(budget.refusals(), 0u);
}

// Guards that walking cost follows the levels the trees reach: a forest whose trees stop at
// level 1 is walked one step, whatever depth it declares.
TEST(RoutingTable, WalksAsDeepAsTheTreesReach) {
    RandomizedForest forest(ForestParameters{});
    std::istringstream in(sparseForest(5, 64));
    forest.load(in, "sparse.rf");
    const auto predictor = forest.makePredictor(WindowShape{13, 3});
    ASSERT_NE(predictor, nullptr);
    RoutingTable table(5, WindowShape{13, 3});
    std::vector<const RandomizedTree*> roots;
    for (const RandomizedTree* root : forest.getTrees()) {
        roots.push_back(root);
    }
    table.layTrees(roots, [](std::uint32_t, const RandomizedTree*,
                             RoutingTable::Place<const RandomizedTree>) {});
    EXPECT_EQ(table.getDepth(), 1u);
    EXPECT_EQ(table.entryCount(), 5u * 3u);
}

}  // namespace
}  // namespace tamrel
