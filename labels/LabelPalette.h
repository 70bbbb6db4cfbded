#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tamrel {

// The colours that labels are drawn in: the one place that gives them, for the two-image run
// and for the commands.
//
// The two-image run draws label k from 0 to 7 as Color(k / 7.0, 1.0), on the ramp from red to
// violet, label 8 black and every label above 8 white (past the ramp's end). The commands draw
// labels in colours that people with every common kind of colour blindness tell apart: labels
// 0 to 6 in the seven colours of Okabe and Ito's palette (black left out, which frames and
// backgrounds are), labels 7 to 15 in nine of Paul Tol's, and every later label up to 255 in a
// colour of its own, spread around the hue circle. A model that records
// its own colours for its labels is drawn in those (LabelTable).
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

    // One row of a legend: a label, its colour in stored order, and its name, if any.
    struct LegendRow {
        std::uint32_t label;
        cv::Vec3b colour;
        std::string name;
    };
    // An image that lists the rows, one under another: a swatch of the colour, the label and
    // its name. Characters of a name that the legend's font has no glyph for (beyond ASCII)
    // are drawn as '?'.
    static cv::Mat legend(const std::vector<LegendRow>& rows);

    LabelPalette() = delete;
};

}  // namespace tamrel
