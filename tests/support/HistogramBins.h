#pragma once

#include <cstdint>
#include <vector>

#include "histogram/Histogram.h"

namespace tamrel::test {

// The bins of a histogram, for comparing with a list of expected values.
inline std::vector<double> binsOf(const Histogram& histogram) {
    std::vector<double> values;
    for (std::uint32_t i = 0; i < histogram.getSize(); ++i) {
        values.push_back(histogram.bin(i));
    }
    return values;
}

}  // namespace tamrel::test
