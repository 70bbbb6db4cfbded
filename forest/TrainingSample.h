#pragma once

#include <cstdint>

#include "features/ByteWindow.h"

namespace tamrel {

// One sample to train on: the window of bytes around a pixel and the pixel's label.
struct TrainingSample {
    ByteWindow window;
    std::uint32_t label = 0;
};

}  // namespace tamrel
