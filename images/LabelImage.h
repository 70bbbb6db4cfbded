#pragma once

#include <string>

#include <opencv2/core/mat.hpp>

namespace tamrel {

// Reads a label image as annotation tools write them, as one 16-bit channel of label values:
// a single-channel 8- or 16-bit image (PNG, TIFF, ...) holds the values themselves, an indexed
// (palette) PNG its palette indices, and an image of three or four channels the value of its
// first stored channel, as the two-image run reads it. A JPEG file is refused unless
// `allowLossy`: its compression changes values at the edges between labels. Throws FileError
// naming the file on any fault.
cv::Mat readLabelImage(const std::string& path, bool allowLossy);

}  // namespace tamrel
