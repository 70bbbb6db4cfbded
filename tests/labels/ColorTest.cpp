#include "labels/Color.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <vector>

namespace tamrel {
namespace {

struct Rgb {
    int red;
    int green;
    int blue;
};

bool operator==(const Rgb& a, const Rgb& b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << c.red << ", " << c.green << ", " << c.blue << ")";
}

Rgb rgbOf(const Color& color) {
    return {color.getRed(), color.getGreen(), color.getBlue()};
}

constexpr double infinity = std::numeric_limits<double>::infinity();

// Guards the colours of labels 0 to 7 as the driver draws them, Color(label / 7.0, 1.0).
TEST(Color, LabelsZeroToSevenFollowTheRamp) {
    const Rgb expected[] = {{255, 15, 15},  {255, 171, 15}, {187, 255, 15}, {31, 255, 15},
                            {15, 255, 151}, {15, 203, 255}, {15, 51, 255},  {135, 15, 255}};
    for (int label = 0; label < 8; ++label) {
        SCOPED_TRACE(label);
        EXPECT_EQ(rgbOf(Color(label / 7.0, 1.0)), expected[label]);
    }
}

// Guards the ends of the ramp: only values strictly outside 0..1 leave it.
TEST(Color, ValuesOutsideZeroToOneAreBlackOrWhite) {
    const struct {
        double value;
        Rgb expected;
    } cases[] = {
        {8.0 / 7.0, {255, 255, 255}},   {9.0 / 7.0, {255, 255, 255}},
        {255.0 / 7.0, {255, 255, 255}}, {4294967295.0 / 7.0, {255, 255, 255}},
        {1.0000001, {255, 255, 255}},   {infinity, {255, 255, 255}},
        {-1e-300, {0, 0, 0}},           {-0.5, {0, 0, 0}},
        {-infinity, {0, 0, 0}},         {0.0, {255, 15, 15}},
        {-0.0, {255, 15, 15}},          {1.0, {135, 15, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(rgbOf(Color(c.value, 1.0)), c.expected);
    }
}

// Guards setValue: it moves the colour along the ramp, returns the colour and keeps alpha.
TEST(Color, SetValueMovesAlongRampAndKeepsAlpha) {
    Color color(0.0, 0.25);
    EXPECT_EQ(color.getAlpha(), 0.25);
    Color& result = color.setValue(0.5);
    EXPECT_EQ(&result, &color);
    EXPECT_EQ(rgbOf(color), (Rgb{15, 255, 75}));
    EXPECT_EQ(color.getAlpha(), 0.25);
    color.setValue(-1.0);
    EXPECT_EQ(rgbOf(color), (Rgb{0, 0, 0}));
    color.setValue(2.0);
    EXPECT_EQ(rgbOf(color), (Rgb{255, 255, 255}));
    EXPECT_EQ(color.getAlpha(), 0.25);
}

// Guards the ramp's saturation: every colour on it has 15 as its smallest component and 255 as
// its largest.
TEST(Color, RampColoursSpanFifteenTo255) {
    for (int step = 0; step <= 1000; ++step) {
        const double value = step / 1000.0;
        const Color color(value, 1.0);
        const int smallest = std::min({color.getRed(), color.getGreen(), color.getBlue()});
        const int largest = std::max({color.getRed(), color.getGreen(), color.getBlue()});
        ASSERT_EQ(smallest, 15) << "value " << value;
        ASSERT_EQ(largest, 255) << "value " << value;
    }
}

// Guards the conversion in every sector, the grey case and the rounding of halves upward.
TEST(HsvToRgb, ConvertsEachSectorAndGrey) {
    const struct {
        int hue;
        double saturation;
        double value;
        Rgb expected;
    } cases[] = {
        {0, 0.0, 0.5, {128, 128, 128}},  // 127.5 rounds up
        {200, 0.0, 1.0, {255, 255, 255}},
        {0, 0.0, 0.0, {0, 0, 0}},
        {90, 0.5, 1.0, {191, 255, 128}},
        {0, 1.0, 1.0, {255, 0, 0}},
        {30, 1.0, 1.0, {255, 128, 0}},
        {60, 1.0, 1.0, {255, 255, 0}},
        {90, 1.0, 1.0, {128, 255, 0}},
        {120, 1.0, 1.0, {0, 255, 0}},
        {150, 1.0, 1.0, {0, 255, 128}},
        {180, 1.0, 1.0, {0, 255, 255}},
        {210, 1.0, 1.0, {0, 128, 255}},
        {240, 1.0, 1.0, {0, 0, 255}},
        {270, 1.0, 1.0, {128, 0, 255}},
        {300, 1.0, 1.0, {255, 0, 255}},
        {330, 1.0, 1.0, {255, 0, 128}},
        // Sectors outside 0 to 5 take the last sector's formula.
        {360, 1.0, 1.0, {255, 0, 255}},
        {-60, 1.0, 1.0, {255, 0, 255}},
        {135, 0.9411764705882353, 1.0, {15, 255, 75}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "hue " << c.hue << ", saturation " << c.saturation
                                        << ", value " << c.value);
        Rgb got{-1, -1, -1};
        hsvToRgb(c.hue, c.saturation, c.value, got.red, got.green, got.blue);
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace
}  // namespace tamrel
