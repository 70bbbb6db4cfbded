#pragma once

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tamrel {

// Writes `pages`, single-channel 32-bit float images of one size, as the pages of one TIFF file
// at `path`, in order, replacing the file only once it is complete. Throws FileError naming the
// file when it cannot be written.
void writeFloatPages(const std::string& path, const std::vector<cv::Mat>& pages);

}  // namespace tamrel
