#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>

namespace tamrel {

// The colours that the commands draw labels in. Labels 0 to 8 have the colours of the two-image
// run (0 to 7 on its ramp from red to violet, 8 black); every later label up to 255 has a
// colour of its own, spread around the hue circle, so that a rendering of a model with many
// labels can be read with its legend.
class LabelPalette {
  public:
    // The colour of `label`, in stored order: blue, green, red.
    static cv::Vec3b colourOf(std::uint32_t label);
    // The colour as "#rrggbb".
    static std::string hexOf(std::uint32_t label);
    // An image that lists labels 0 to labelCount - 1 with their colours, one row each.
    static cv::Mat legend(std::uint32_t labelCount);

    LabelPalette() = delete;
};

}  // namespace tamrel
