#include "labels/LabelPalette.h"

#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "labels/Color.h"

namespace tamrel {

cv::Vec3b LabelPalette::twoImageRunColour(std::uint32_t label) {
    if (label == blackLabel) {
        return {0, 0, 0};
    }
    // Every label above 8 lies past the ramp's end.
    const Color color(static_cast<double>(label) / 7.0, 1.0);
    return {color.getBlue(), color.getGreen(), color.getRed()};
}

cv::Vec3b LabelPalette::colourOf(std::uint32_t label) {
    if (label <= blackLabel) {
        return twoImageRunColour(label);
    }
    // Hues a golden angle apart never repeat and stay far from their neighbours; saturation
    // and value step through three levels so that labels with close hues still differ.
    const std::uint32_t k = label - blackLabel;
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

cv::Mat LabelPalette::legend(std::uint32_t labelCount) {
    constexpr int rowHeight = 22;
    constexpr int width = 120;
    cv::Mat image(static_cast<int>(labelCount) * rowHeight + 4, width, CV_8UC3,
                  cv::Scalar::all(255));
    for (std::uint32_t label = 0; label < labelCount; ++label) {
        const int top = static_cast<int>(label) * rowHeight + 2;
        const cv::Vec3b colour = colourOf(label);
        cv::rectangle(image, cv::Rect(4, top + 2, 40, rowHeight - 4),
                      cv::Scalar(colour[0], colour[1], colour[2]), cv::FILLED);
        cv::rectangle(image, cv::Rect(4, top + 2, 40, rowHeight - 4), cv::Scalar::all(0), 1);
        cv::putText(image, std::to_string(label), cv::Point(52, top + rowHeight - 6),
                    cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar::all(0), 1, cv::LINE_AA);
    }
    return image;
}

}  // namespace tamrel
