#pragma once

#include <cstdint>

#include <opencv2/core/matx.hpp>

namespace tamrel::test {

// The colour each label is drawn in, as stored: blue, green, red, written out here rather than
// computed, so that the tests check the program's colours against a fixed table. Label 8 is
// black, labels 9 and above are white.
inline cv::Vec3b expectedLabelColour(std::uint32_t label) {
    static const cv::Vec3b ramp[] = {{15, 15, 255}, {15, 171, 255}, {15, 255, 187},
                                     {15, 255, 31}, {151, 255, 15}, {255, 203, 15},
                                     {255, 51, 15}, {255, 15, 135}};
    if (label == 8) {
        return {0, 0, 0};
    }
    return label < 8 ? ramp[label] : cv::Vec3b(255, 255, 255);
}

}  // namespace tamrel::test
