#pragma once

#include <cstdint>

#include <opencv2/core/matx.hpp>

namespace tamrel::test {

// The colour each label is drawn in by the two-image run, as stored: blue, green, red, written
// out here rather than computed, so that the tests check the program's colours against a fixed
// table. Label 8 is black, labels 9 and above are white.
inline cv::Vec3b expectedLabelColour(std::uint32_t label) {
    static const cv::Vec3b ramp[] = {{15, 15, 255}, {15, 171, 255}, {15, 255, 187},
                                     {15, 255, 31}, {151, 255, 15}, {255, 203, 15},
                                     {255, 51, 15}, {255, 15, 135}};
    if (label == 8) {
        return {0, 0, 0};
    }
    return label < 8 ? ramp[label] : cv::Vec3b(255, 255, 255);
}

// The colour each of the first sixteen labels is drawn in by the commands, as stored, written
// out likewise: the colour-blind-safe palette of their renderings and legends.
inline cv::Vec3b expectedCommandColour(std::uint32_t label) {
    static const unsigned rgb[] = {0xE69F00, 0x56B4E9, 0x009E73, 0xF0E442, 0x0072B2, 0xD55E00,
                                   0xCC79A7, 0xCC6677, 0x332288, 0xDDCC77, 0x117733, 0x882255,
                                   0x999933, 0xAA4499, 0xEE8866, 0xFFAABB};
    const unsigned colour = rgb[label];
    return {static_cast<unsigned char>(colour & 0xFF),
            static_cast<unsigned char>((colour >> 8) & 0xFF),
            static_cast<unsigned char>(colour >> 16)};
}

}  // namespace tamrel::test
