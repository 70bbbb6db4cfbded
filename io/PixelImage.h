#pragma once

#include <string>

#include <opencv2/core/mat.hpp>

namespace tamrel {

// An image to train on or classify, as the commands read it.
struct PixelImage {
    // 8-bit, one channel (grey) or three (blue, green, red).
    cv::Mat pixels;
    // Whether the file had an alpha channel, which was dropped.
    bool droppedAlpha = false;
};

// Reads an 8-bit grey or colour image, with or without alpha, in its stored orientation. Throws
// FileError naming the file when it cannot be read (as readColorImage does) or holds another
// kind of image, such as 16-bit samples.
PixelImage readPixelImage(const std::string& path);

}  // namespace tamrel
