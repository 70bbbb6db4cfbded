#pragma once

#include <cstddef>

#include "forest/SmallBuffer.h"

namespace tamrel {

// Room for one value per tree of a walk: on the stack for forests of up to 64 trees (the
// program's have ten), on the heap beyond.
template <typename T>
using PerTree = SmallBuffer<T, 64>;

}  // namespace tamrel
