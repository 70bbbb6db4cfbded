// Strokes: what a stroke of the page covers, and the strokes refused before anything is drawn.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "labeller/RequestError.h"
#include "labeller/Stroke.h"

namespace tamrel {
namespace {

Stroke strokeOf(const std::string& text) {
    return Stroke::fromJson(nlohmann::json::parse(text), {cv::Size(40, 30)});
}

// A point covers the pixels within the radius of it; a path covers the band along it; at the
// picture's edge the box stops, and what lies past it is not covered.
TEST(Stroke, CoversThePixelsWithinItsRadiusOfItsPath) {
    const Stroke dot = strokeOf(R"({"image": 0, "label": 1, "radius": 2, "points": [[10, 10]]})");
    const cv::Rect box = dot.bounds(cv::Size(40, 30));
    EXPECT_EQ(box, cv::Rect(8, 8, 5, 5));
    const cv::Mat disc = dot.mask(box);
    EXPECT_EQ(disc.at<std::uint8_t>(2, 2), 255);
    EXPECT_EQ(disc.at<std::uint8_t>(0, 2), 255);
    EXPECT_EQ(disc.at<std::uint8_t>(0, 0), 0);

    const Stroke line =
        strokeOf(R"({"image": 0, "label": 2, "radius": 1, "points": [[2, 5], [30, 5]]})");
    const cv::Rect band = line.bounds(cv::Size(40, 30));
    EXPECT_EQ(band, cv::Rect(1, 4, 31, 3));
    // Every pixel from the first point to the last, a pixel up and down.
    EXPECT_EQ(cv::countNonZero(line.mask(band)(cv::Rect(1, 0, 29, 3))), 29 * 3);

    const Stroke corner =
        strokeOf(R"({"image": 0, "erase": true, "radius": 5, "points": [[0, 29]]})");
    EXPECT_TRUE(corner.erases());
    EXPECT_EQ(corner.bounds(cv::Size(40, 30)), cv::Rect(0, 24, 6, 6));
}

// Each malformed stroke is refused with a 400 and a line that names what is wrong.
TEST(Stroke, MalformedStrokesAreRefusedSayingWhy) {
    const struct {
        const char* json;
        const char* says;
    } cases[] = {
        {R"({"label": 1, "radius": 1, "points": [[1, 1]]})", "no \"image\""},
        {R"({"image": 0, "radius": 1, "points": [[1, 1]]})", "no \"label\""},
        {R"({"image": 0, "label": 0, "radius": 1, "points": [[1, 1]]})", "label must be"},
        {R"({"image": 0, "label": 1.5, "radius": 1, "points": [[1, 1]]})", "whole number"},
        {R"({"image": 0, "label": 1, "radius": -1, "points": [[1, 1]]})", "radius"},
        {R"({"image": 0, "label": 1, "radius": 1, "points": []})", "not empty"},
        {R"({"image": 0, "label": 1, "radius": 1, "points": [[1]]})", "[x, y]"},
        {R"({"image": 0, "label": 1, "radius": 1, "points": [["a", 1]]})", "two numbers"},
        {R"({"image": 0, "label": 1, "radius": 1, "points": [[40, 1]]})", "outside"},
        {R"({"image": 0, "label": 1, "radius": 1, "points": [[1, 1e300]]})", "outside"},
        {R"({"image": 1, "label": 1, "radius": 1, "points": [[1, 1]]})", "image must be"},
        {R"({"image": 0, "erase": 1, "radius": 1, "points": [[1, 1]]})", "erase"},
        {R"([1, 2])", "object"},
    };
    for (const auto& c : cases) {
        try {
            strokeOf(c.json);
            ADD_FAILURE() << c.json << " was taken";
        } catch (const RequestError& error) {
            EXPECT_EQ(error.getStatus(), 400) << c.json;
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos)
                << c.json << ": " << error.what();
        }
    }
}

}  // namespace
}  // namespace tamrel
