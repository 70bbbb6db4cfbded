#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tamrel {

// Reads a label image as annotation tools write them, as one 16-bit channel of label values:
// a single-channel 8- or 16-bit image (PNG, TIFF, ...) holds the values themselves, an indexed
// (palette) PNG its palette indices, and an image of three or four channels whose blue, green
// and red are equal at every pixel that value (an alpha channel is not read). One whose
// channels differ holds colours, not numbers, and is refused, as is a JPEG file unless
// `allowLossy`: its compression changes values at the edges between labels. Throws FileError
// naming the file on any fault.
cv::Mat readLabelImage(const std::string& path, bool allowLossy);

// The value readColourLabelImage gives a pixel whose alpha is below half, whatever its colour.
constexpr std::int32_t transparentPixel = 0x1000000;

// Reads a label image painted in colours, as image editors save them: one 32-bit channel of
// colours 0xRRGGBB, or transparentPixel where an alpha channel is below half. Grey images give
// greys, indexed PNG files the colours of their palette. Samples must be 8-bit; a JPEG file is
// refused unless `allowLossy`. Throws FileError naming the file on any fault.
cv::Mat readColourLabelImage(const std::string& path, bool allowLossy);

// Read every page of a file as the readers above read an image: the pages of a TIFF file in
// their order, the one image of a file of another format, a fault of a page naming it.
std::vector<cv::Mat> readLabelPages(const std::string& path, bool allowLossy);
std::vector<cv::Mat> readColourLabelPages(const std::string& path, bool allowLossy);

}  // namespace tamrel
