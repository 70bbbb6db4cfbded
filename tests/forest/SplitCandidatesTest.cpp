#include "forest/SplitCandidates.h"

#include <gtest/gtest.h>

#include <vector>

#include "forest/FakeFeatureVectors.h"

namespace tamrel {
namespace {

// Guards the choice of a split: of three candidates on four components, one separates the two
// labels perfectly, one partly and one not at all; the perfect one is chosen, and of two equal
// ones the first. A leaf whose samples all have one label has nothing to gain.
TEST(SplitCandidates, ChoosesTheCandidateThatGainsMost) {
    // Component 0 tells the labels apart; component 1 half of the time; component 2 never.
    const std::vector<std::pair<std::vector<double>, std::uint32_t>> samples = {
        {{10, 10, 50, 0}, 0}, {{12, 90, 50, 0}, 0}, {{11, 10, 50, 0}, 0}, {{13, 90, 50, 0}, 0},
        {{90, 10, 50, 0}, 1}, {{91, 10, 50, 0}, 1}, {{92, 90, 50, 0}, 1}, {{93, 10, 50, 0}, 1},
    };
    std::vector<SplitTest> tests = {
        SplitTest(4, 0.0, 255.0, 2, 3, 40.0, 0),  // never: every sample has 50
        SplitTest(4, 0.0, 255.0, 1, 3, 50.0, 0),  // partly
        SplitTest(4, 0.0, 255.0, 0, 3, 50.0, 0),  // perfectly
        SplitTest(4, 0.0, 255.0, 0, 3, 60.0, 0),  // perfectly as well, but later
    };
    SplitCandidates candidates(tests, 2, std::vector<double>(tests.size() * 2 * 2, 0.0), 0.0);
    for (const auto& [values, label] : samples) {
        candidates.count(VectorFeatures(values), label, 1);
    }
    EXPECT_EQ(candidates.getSeen(), 8.0);
    EXPECT_EQ(candidates.best(), 2);
    // Counted on their sides: the perfect candidate sends label 0 left, label 1 right.
    EXPECT_EQ(std::vector<double>(candidates.sideCounts(2, 0), candidates.sideCounts(2, 0) + 2),
              (std::vector<double>{4, 0}));
    EXPECT_EQ(std::vector<double>(candidates.sideCounts(2, 1), candidates.sideCounts(2, 1) + 2),
              (std::vector<double>{0, 4}));

    SplitCandidates pure(tests, 2, std::vector<double>(tests.size() * 2 * 2, 0.0), 0.0);
    for (const auto& [values, label] : samples) {
        if (label == 1) {
            pure.count(VectorFeatures(values), label, 3);
        }
    }
    EXPECT_EQ(pure.getSeen(), 12.0);
    EXPECT_EQ(pure.best(), -1);
}

}  // namespace
}  // namespace tamrel
