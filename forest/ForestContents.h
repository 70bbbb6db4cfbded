#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "forest/RandomizedTree.h"
#include "histogram/Histogram.h"

namespace tamrel {

// What a forest is made of, as its file holds it: its parameters, its label counts and its
// trees. A forest file is read into one (forestfile/ForestReader), and a forest is built from
// one without drawing anything.
struct ForestContents {
    std::uint32_t depth = 0;
    std::uint32_t treeCount = 0;
    std::uint32_t featureCount = 0;
    double minValue = 0.0;
    double maxValue = 0.0;
    std::uint32_t labelCount = 0;
    Histogram labelHistogram{0};
    std::vector<std::unique_ptr<RandomizedTree>> trees;
};

}  // namespace tamrel
