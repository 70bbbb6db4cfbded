#pragma once

#include <cstdint>

namespace tamrel {

// Side of the patches of the two-image run, in pixels.
constexpr int patchSize = 13;
// Border that a scan leaves out so that every patch of that side lies inside the image.
constexpr int patchMargin = patchSize / 2;
// The component count of such a patch of a three-channel image.
constexpr std::uint32_t patchFeatures = patchSize * patchSize * 3;

}  // namespace tamrel
