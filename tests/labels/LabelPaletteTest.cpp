#include "labels/LabelPalette.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/LabelColours.h"

namespace tamrel {
namespace {

// Guards the two-image run's colours, which its renderings must keep: the ramp from red to
// violet for labels 0 to 7, black for 8 and white beyond.
TEST(LabelPalette, TheTwoImageRunKeepsItsColours) {
    for (std::uint32_t label = 0; label <= 12; ++label) {
        EXPECT_EQ(LabelPalette::twoImageRunColour(label), test::expectedLabelColour(label))
            << "label " << label;
    }
}

// Guards the commands' colours: every label up to 255 has a colour of its own, none of them
// black (frames, backgrounds and the unclassified pixels of --interior-only) nor the legend's
// white; the first seven are the colour-blind-safe palette's, in its order; and the hex form
// names the colour red first.
TEST(LabelPalette, EveryLabelHasItsOwnColour) {
    std::map<std::tuple<int, int, int>, std::uint32_t> owners;
    for (std::uint32_t label = 0; label < 256; ++label) {
        const cv::Vec3b colour = LabelPalette::colourOf(label);
        const auto [at, fresh] =
            owners.emplace(std::make_tuple(colour[0], colour[1], colour[2]), label);
        EXPECT_TRUE(fresh) << "labels " << at->second << " and " << label << " share " << colour;
        EXPECT_NE(colour, cv::Vec3b(255, 255, 255)) << "label " << label;
        EXPECT_NE(colour, cv::Vec3b(0, 0, 0)) << "label " << label;
    }
    EXPECT_EQ(LabelPalette::hexOf(0), "#e69f00");
    EXPECT_EQ(LabelPalette::hexOf(1), "#56b4e9");
    EXPECT_EQ(LabelPalette::hexOf(6), "#cc79a7");
    EXPECT_EQ(LabelPalette::hexOf(8), "#332288");
    EXPECT_EQ(LabelPalette::hexOf(15), "#ffaabb");
}

// Guards the commands' first colours against the confusion of the old ones, whose labels 2, 3
// and 4 looked alike: no two of the first sixteen lie closer than 20 in CIE L*a*b*.
TEST(LabelPalette, TheFirstColoursAreFarApart) {
    cv::Mat colours(1, 16, CV_32FC3);
    for (int label = 0; label < 16; ++label) {
        const cv::Vec3b colour = LabelPalette::colourOf(static_cast<std::uint32_t>(label));
        colours.at<cv::Vec3f>(0, label) =
            cv::Vec3f(colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f);
    }
    cv::Mat lab;
    cv::cvtColor(colours, lab, cv::COLOR_BGR2Lab);
    for (int a = 0; a < 16; ++a) {
        for (int b = a + 1; b < 16; ++b) {
            EXPECT_GT(cv::norm(lab.at<cv::Vec3f>(0, a) - lab.at<cv::Vec3f>(0, b)), 20.0)
                << "labels " << a << " and " << b;
        }
    }
}

// Guards the legend: one row per label given, each holding its colour, however long its name.
TEST(LabelPalette, LegendShowsEachRowsColour) {
    for (const std::uint32_t labels : {1u, 9u, 40u}) {
        std::vector<LabelPalette::LegendRow> rows;
        for (std::uint32_t label = 0; label < labels; ++label) {
            rows.push_back({label * 3, LabelPalette::colourOf(label * 3),
                            label % 2 == 0 ? "" : std::string(label + 1, 'x')});
        }
        const cv::Mat legend = LabelPalette::legend(rows);
        ASSERT_EQ(legend.type(), CV_8UC3);
        EXPECT_EQ(legend.rows, static_cast<int>(labels) * 22 + 4);
        std::map<std::uint32_t, bool> shown;
        for (int y = 0; y < legend.rows; ++y) {
            for (int x = 0; x < legend.cols; ++x) {
                for (const LabelPalette::LegendRow& row : rows) {
                    if (legend.at<cv::Vec3b>(y, x) == row.colour) {
                        shown[row.label] = true;
                    }
                }
            }
        }
        for (const LabelPalette::LegendRow& row : rows) {
            EXPECT_TRUE(shown[row.label]) << labels << " rows: label " << row.label << " not shown";
        }
    }
}

}  // namespace
}  // namespace tamrel
