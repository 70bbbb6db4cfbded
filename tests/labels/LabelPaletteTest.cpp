#include "labels/LabelPalette.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include <opencv2/core.hpp>

#include "support/LabelColours.h"

namespace tamrel {
namespace {

// Guards the colours of labels 0 to 8, which must stay those of the two-image run's renderings
// so that a rendering reads the same from either.
TEST(LabelPalette, FirstNineLabelsKeepTheTwoImageRunsColours) {
    for (std::uint32_t label = 0; label <= 8; ++label) {
        EXPECT_EQ(LabelPalette::colourOf(label), test::expectedLabelColour(label))
            << "label " << label;
    }
}

// Guards the later labels: every label up to 255 has a colour of its own, none of them the
// white that the two-image run draws them all in and the legend's background; and the hex form
// names the colour red first.
TEST(LabelPalette, EveryLabelHasItsOwnColour) {
    std::map<std::tuple<int, int, int>, std::uint32_t> owners;
    for (std::uint32_t label = 0; label < 256; ++label) {
        const cv::Vec3b colour = LabelPalette::colourOf(label);
        const auto [at, fresh] =
            owners.emplace(std::make_tuple(colour[0], colour[1], colour[2]), label);
        EXPECT_TRUE(fresh) << "labels " << at->second << " and " << label << " share " << colour;
        EXPECT_NE(colour, cv::Vec3b(255, 255, 255)) << "label " << label;
    }
    EXPECT_EQ(LabelPalette::hexOf(0), "#ff0f0f");
    EXPECT_EQ(LabelPalette::hexOf(6), "#0f33ff");
    EXPECT_EQ(LabelPalette::hexOf(8), "#000000");
}

// Guards the legend: one row per label, each holding its label's colour.
TEST(LabelPalette, LegendShowsEachLabelsColour) {
    for (const std::uint32_t labels : {1u, 9u, 40u}) {
        const cv::Mat legend = LabelPalette::legend(labels);
        ASSERT_EQ(legend.type(), CV_8UC3);
        std::map<std::uint32_t, bool> shown;
        for (int y = 0; y < legend.rows; ++y) {
            for (int x = 0; x < legend.cols; ++x) {
                for (std::uint32_t label = 0; label < labels; ++label) {
                    if (legend.at<cv::Vec3b>(y, x) == LabelPalette::colourOf(label)) {
                        shown[label] = true;
                    }
                }
            }
        }
        for (std::uint32_t label = 0; label < labels; ++label) {
            EXPECT_TRUE(shown[label]) << labels << " labels: label " << label << " not shown";
        }
    }
}

}  // namespace
}  // namespace tamrel
