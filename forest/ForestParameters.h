#pragma once

#include <cstdint>

namespace tamrel {

// What a randomized forest is built from, by name instead of by position.
struct ForestParameters {
    // The number of labels: every histogram has this many bins.
    std::uint32_t labelCount = 2;
    // Whether the posterior divides each leaf's counts by the labels' training frequencies.
    bool balanceLabels = false;
    // The number of levels of inner nodes of each tree.
    std::uint32_t depth = 1;
    std::uint32_t treeCount = 1;
    // The number of components of the feature vectors; split tests read components below it.
    std::uint32_t featureCount = 1;
    // The range from which thresholds are drawn.
    double minValue = 0.0;
    double maxValue = 255.0;
};

}  // namespace tamrel
