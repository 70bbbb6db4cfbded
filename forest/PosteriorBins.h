#pragma once

#include "forest/SmallBuffer.h"

namespace tamrel {

// Room for the posterior of one pixel, which a classification writes for every pixel: on the
// thread's stack, on cache lines of its own, for as many labels as a model file holds, and on
// the heap beyond. A buffer of the heap could share a cache line with what every thread reads
// for every pixel (the fields of a predictor allocated beside it by the same thread), and each
// write of a pixel's posterior then took that line from all of them: the same pass ran at half
// its speed or at full speed depending on what the heap happened to hold.
using PosteriorBins = SmallBuffer<double, 256, 64>;

}  // namespace tamrel
