#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>

namespace tamrel {

// The colours that labels are drawn in: the one place that gives them, for the two-image run
// and for the commands.
//
// The two-image run draws label k from 0 to 7 as Color(k / 7.0, 1.0), on the ramp from red to
// violet, label 8 black and every label above 8 white (past the ramp's end). The commands draw
// labels 0 to 8 in those colours too, and every later label up to 255 in a colour of its own,
// spread around the hue circle, so that a rendering of a model with many labels can be read
// with its legend.
class LabelPalette {
  public:
    // The label that the two-image run draws black.
    static constexpr std::uint32_t blackLabel = 8;

    // The colour of `label` in the two-image run, in stored order: blue, green, red.
    static cv::Vec3b twoImageRunColour(std::uint32_t label);
    // The colour of `label` in the commands' renderings and legends, in stored order.
    static cv::Vec3b colourOf(std::uint32_t label);
    // The colour as "#rrggbb".
    static std::string hexOf(std::uint32_t label);
    // An image that lists labels 0 to labelCount - 1 with their colours, one row each.
    static cv::Mat legend(std::uint32_t labelCount);

    LabelPalette() = delete;
};

}  // namespace tamrel
