#include "labels/LabelPalette.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include <opencv2/imgproc.hpp>

#include "labels/Color.h"

namespace tamrel {

namespace {

// Okabe and Ito's qualitative palette without its black; then seven of Paul Tol's muted
// colours (his cyan and teal left out, as too close to Okabe and Ito's sky blue and bluish
// green) and two of his light ones, as 0xRRGGBB. No two are closer than 21 in CIE L*a*b*.
constexpr std::uint32_t namedColours[] = {
    0xE69F00, 0x56B4E9, 0x009E73, 0xF0E442, 0x0072B2, 0xD55E00, 0xCC79A7, 0xCC6677,
    0x332288, 0xDDCC77, 0x117733, 0x882255, 0x999933, 0xAA4499, 0xEE8866, 0xFFAABB,
};
constexpr auto namedCount = static_cast<std::uint32_t>(std::size(namedColours));

cv::Vec3b stored(std::uint32_t rgb) {
    return {static_cast<unsigned char>(rgb & 0xFF), static_cast<unsigned char>((rgb >> 8) & 0xFF),
            static_cast<unsigned char>((rgb >> 16) & 0xFF)};
}

}  // namespace

cv::Vec3b LabelPalette::twoImageRunColour(std::uint32_t label) {
    if (label == blackLabel) {
        return {0, 0, 0};
    }
    // Every label above 8 lies past the ramp's end.
    const Color color(static_cast<double>(label) / 7.0, 1.0);
    return {color.getBlue(), color.getGreen(), color.getRed()};
}

cv::Vec3b LabelPalette::colourOf(std::uint32_t label) {
    if (label < namedCount) {
        return stored(namedColours[label]);
    }
    // Hues a golden angle apart never repeat and stay far from their neighbours; saturation
    // and value step through three levels so that labels with close hues still differ.
    const std::uint32_t k = label - namedCount + 1;
    const int hue = static_cast<int>(std::fmod(k * 137.50776405, 360.0));
    const double saturation = k % 3 == 0 ? 0.55 : (k % 3 == 1 ? 0.8 : 1.0);
    const double value = (k / 3) % 3 == 0 ? 1.0 : ((k / 3) % 3 == 1 ? 0.75 : 0.55);
    int red = 0;
    int green = 0;
    int blue = 0;
    hsvToRgb(hue, saturation, value, red, green, blue);
    return {static_cast<unsigned char>(blue), static_cast<unsigned char>(green),
            static_cast<unsigned char>(red)};
}

std::string LabelPalette::hexOf(std::uint32_t label) {
    const cv::Vec3b colour = colourOf(label);
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colour[2], colour[1], colour[0]);
    return text;
}

cv::Mat LabelPalette::legend(const std::vector<LegendRow>& rows) {
    constexpr int rowHeight = 22;
    constexpr int textLeft = 52;
    constexpr double scale = 0.5;
    std::vector<std::string> texts;
    int width = 120;
    for (const LegendRow& row : rows) {
        std::string text = std::to_string(row.label);
        if (!row.name.empty()) {
            text += "  ";
            for (const char c : row.name) {
                text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
            }
        }
        int baseline = 0;
        const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
        width = std::max(width, textLeft + size.width + 8);
        texts.push_back(std::move(text));
    }
    cv::Mat image(static_cast<int>(rows.size()) * rowHeight + 4, width, CV_8UC3,
                  cv::Scalar::all(255));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int top = static_cast<int>(i) * rowHeight + 2;
        const cv::Vec3b& colour = rows[i].colour;
        cv::rectangle(image, cv::Rect(4, top + 2, 40, rowHeight - 4),
                      cv::Scalar(colour[0], colour[1], colour[2]), cv::FILLED);
        cv::rectangle(image, cv::Rect(4, top + 2, 40, rowHeight - 4), cv::Scalar::all(0), 1);
        cv::putText(image, texts[i], cv::Point(textLeft, top + rowHeight - 6),
                    cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar::all(0), 1, cv::LINE_AA);
    }
    return image;
}

}  // namespace tamrel
