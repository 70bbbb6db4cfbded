#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tamrel {

// Room for the posterior of one pixel, which a classification writes for every pixel: on the
// thread's stack, on cache lines of its own, for as many labels as a model file holds, and on
// the heap beyond. A buffer of the heap could share a cache line with what every thread reads
// for every pixel (the fields of a predictor allocated beside it by the same thread), and each
// write of a pixel's posterior then took that line from all of them: the same pass ran at half
// its speed or at full speed depending on what the heap happened to hold.
class PosteriorBins {
  public:
    explicit PosteriorBins(std::uint32_t labels) {
        if (labels > stackLabels) {
            onHeap.resize(labels);
            values = onHeap.data();
        }
    }
    PosteriorBins(const PosteriorBins&) = delete;
    PosteriorBins& operator=(const PosteriorBins&) = delete;

    double* data() { return values; }
    double operator[](std::size_t label) const { return values[label]; }

  private:
    static constexpr std::uint32_t stackLabels = 256;
    alignas(64) double onStack[stackLabels];
    std::vector<double> onHeap;
    double* values = onStack;
};

}  // namespace tamrel
