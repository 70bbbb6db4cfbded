#pragma once

#include <cstddef>

#include "forest/TrainingSample.h"

namespace tamrel {

// Samples to train on, in order, made as training asks for them, so that a source of millions
// of samples need not hold them all at once.
class SampleSource {
  public:
    virtual ~SampleSource() = default;

    // The number of samples.
    virtual std::size_t size() const = 0;
    // Writes samples first to first + count - 1 into out[0 .. count - 1]. Training calls it from
    // several threads at once, for ranges that do not overlap.
    virtual void fill(std::size_t first, std::size_t count, TrainingSample* out) const = 0;
};

}  // namespace tamrel
