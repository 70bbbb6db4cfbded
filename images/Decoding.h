#pragma once

#include <cstdint>
#include <optional>

#include <opencv2/core/mat.hpp>

#include "images/ImageHeader.h"

namespace tamrel {

// The two ways tamrel asks for an image's pixels, as OpenCV's imdecode gives them with the
// flags named.
enum class ReadMode {
    // 8-bit blue, green and red whatever the file holds, in its stored orientation
    // (cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION): the two-image run.
    colour,
    // The channels and the depth that the file holds (cv::IMREAD_UNCHANGED): the commands.
    stored,
};

// The read mode that `flags`, a combination of cv::IMREAD_*, asks for, when it is one of the
// two.
std::optional<ReadMode> readModeOf(int flags);

// What one of tamrel's own decoders made of a file: the image; an empty image for a file that
// it refuses, as OpenCV's decoder of the format refuses it; or nothing for a file that it
// leaves to OpenCV's decoders (a format of theirs alone, or a variant of PNG, JPEG, TIFF, BMP
// or PNM whose pixels tamrel's decoder does not give as OpenCV's gives them).
using Decoded = std::optional<cv::Mat>;

// Decodes a PNG, JPEG, TIFF (its first page), BMP or PNM file with tamrel's own decoders, which
// give the pixels that OpenCV's give; nothing for a file they leave to OpenCV's decoders.
Decoded decodeNatively(const FileBytes& file, ReadMode mode);

// Whether OpenCV's decoders take an image of this size: both sides at least 1 and at most
// 2^20, at most 2^30 pixels. They refuse any other before decoding, and so do tamrel's.
bool decodableSize(std::uint64_t width, std::uint64_t height);

// OpenCV's grey value of a pixel: the weights 0.299, 0.587 and 0.114 of red, green and blue in
// 14-bit fixed point, rounded.
inline int greyOf(int blue, int green, int red) {
    constexpr int shift = 14;
    constexpr int redWeight = 4899;
    constexpr int greenWeight = 9617;
    constexpr int blueWeight = (1 << shift) - redWeight - greenWeight;
    return (blue * blueWeight + green * greenWeight + red * redWeight + (1 << (shift - 1))) >>
           shift;
}

}  // namespace tamrel
