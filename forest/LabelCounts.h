#pragma once

#include <cstdint>
#include <vector>

#include "histogram/Histogram.h"

namespace tamrel {

// A classifier's label counts start at one for every label, before any training, so that no
// label's frequency is ever zero when the posterior divides by it. This is the one place that
// says so: a label's training count is its count less that start, and a label was trained when
// that is above zero (the value that scribbles leave unlabelled, say, never is).
namespace LabelCounts {

// The count of every label before training.
constexpr double initial = 1.0;

// How many samples of `label` were trained.
inline double trained(const Histogram& counts, std::uint32_t label) {
    return counts.bin(label) - initial;
}

// Whether any sample of `label` was trained.
inline bool wasTrained(const Histogram& counts, std::uint32_t label) {
    return trained(counts, label) > 0.0;
}

// The labels that were trained, in order.
inline std::vector<std::uint32_t> trainedLabels(const Histogram& counts) {
    std::vector<std::uint32_t> labels;
    for (std::uint32_t label = 0; label < counts.getSize(); ++label) {
        if (wasTrained(counts, label)) {
            labels.push_back(label);
        }
    }
    return labels;
}

}  // namespace LabelCounts

}  // namespace tamrel
