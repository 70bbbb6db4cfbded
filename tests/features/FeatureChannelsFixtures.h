#pragma once

// Images and comparisons shared by the tests of the feature channels.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

namespace tamrel::test {

// A seeded image with structure at several scales in every channel: waves, a ramp, a bright
// disc and noise, in 8 or 16 bits. A 16-bit image uses only part of its range and has a few
// outlying values at 0 and 65535, as camera images have.
inline cv::Mat structuredImage(int width, int height, int channels, int depth, std::uint64_t seed) {
    cv::RNG rng(seed);
    cv::Mat image(height, width, CV_MAKETYPE(depth, channels));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                const double wave = 0.25 * std::sin(0.23 * (c + 1) * x + 0.11 * y) *
                                    std::cos(0.07 * y - 0.05 * c * x);
                const double ramp = 0.3 * (x + 2.0 * y) / (width + 2.0 * height);
                const double dx = x - 0.6 * width;
                const double dy = y - 0.4 * height;
                const double disc = dx * dx + dy * dy < 0.05 * width * height ? 0.25 : 0.0;
                const double v =
                    std::clamp(0.2 + wave + ramp + disc + rng.uniform(-0.08, 0.08), 0.0, 1.0);
                if (depth == CV_8U) {
                    image.ptr<std::uint8_t>(y)[x * channels + c] =
                        cv::saturate_cast<std::uint8_t>(v * 255.0);
                } else {
                    image.ptr<std::uint16_t>(y)[x * channels + c] =
                        cv::saturate_cast<std::uint16_t>(2000.0 + v * 30000.0);
                }
            }
        }
    }
    if (depth == CV_16U) {
        for (std::size_t k = 0; k < image.total() / 1500; ++k) {
            const int x = rng.uniform(0, width);
            const int y = rng.uniform(0, height);
            const int c = rng.uniform(0, channels);
            image.ptr<std::uint16_t>(y)[x * channels + c] = k % 2 == 0 ? 0 : 65535;
        }
    }
    return image;
}

// Where two byte matrices first differ, or an empty string when they hold the same bytes.
inline std::string firstDifference(const cv::Mat& actual, const cv::Mat& expected) {
    if (actual.size() != expected.size() || actual.type() != expected.type()) {
        return "the shapes differ: " + std::to_string(actual.cols) + " x " +
               std::to_string(actual.rows) + " of type " + std::to_string(actual.type()) +
               " against " + std::to_string(expected.cols) + " x " + std::to_string(expected.rows) +
               " of type " + std::to_string(expected.type());
    }
    const int channels = actual.channels();
    for (int y = 0; y < actual.rows; ++y) {
        const std::uint8_t* a = actual.ptr<std::uint8_t>(y);
        const std::uint8_t* e = expected.ptr<std::uint8_t>(y);
        for (int i = 0; i < actual.cols * channels; ++i) {
            if (a[i] != e[i]) {
                return "pixel (" + std::to_string(i / channels) + ", " + std::to_string(y) +
                       ") channel " + std::to_string(i % channels) + ": " + std::to_string(a[i]) +
                       " where " + std::to_string(e[i]) + " was expected";
            }
        }
    }
    return "";
}

}  // namespace tamrel::test
