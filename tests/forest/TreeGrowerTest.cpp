#include "forest/TreeGrower.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "forest/FakeFeatureVectors.h"
#include "forest/ForestTrainer.h"
#include "forest/RandomizedForest.h"

namespace tamrel {
namespace {

// The nodes of a forest's trees, in all.
int nodesOf(const RandomizedForest& forest) {
    int nodes = 0;
    for (const RandomizedTree* root : forest.getTrees()) {
        nodes += root->countNodes();
    }
    return nodes;
}

// Guards the expected split rule: leaves that choose their split wait for at most splitAfter
// samples, and for fewer where their level can expect fewer of the run's samples, so that a
// run of a few hundred samples grows trees that a fixed wait of 1000 would leave as they were;
// a run of many samples waits for splitAfter as the fixed rule does.
TEST(TreeGrower, LeavesSplitAfterWhatTheirLevelCanExpect) {
    const std::vector<VectorFeatures> samples = randomVectors(3, 400, 8);
    const auto grown = [&](GrowthOptions::SplitRule rule, std::uint64_t expected) {
        ForestParameters parameters;
        parameters.labelCount = 2;
        parameters.depth = 8;
        parameters.treeCount = 4;
        parameters.featureCount = 8;
        auto forest = std::make_unique<RandomizedForest>(parameters, 5);
        GrowthOptions growth;
        growth.splitCandidates = 6;
        growth.splitAfter = 1000;
        growth.splitRule = rule;
        forest->setGrowthOptions(growth);
        ForestTrainer trainer(std::move(forest));
        trainer.setExpectedSamples(expected);
        for (const VectorFeatures& sample : samples) {
            // A label that one component decides, so that some candidate always gains.
            trainer.train(sample, sample.value(3) < 128.0 ? 0u : 1u);
        }
        return nodesOf(trainer.getForest());
    };
    // Roots and one or two leaves each: nothing below a root waited long enough.
    const int fixed = grown(GrowthOptions::SplitRule::fixed, 400);
    EXPECT_LE(fixed, 4 * 3);
    EXPECT_GT(grown(GrowthOptions::SplitRule::expected, 400), fixed + 8);
    // Expecting a million samples, a leaf waits for splitAfter: nothing splits either.
    EXPECT_EQ(grown(GrowthOptions::SplitRule::expected, 1000000), fixed);
}

}  // namespace
}  // namespace tamrel
