#pragma once

#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "images/ImageHeader.h"

namespace tamrel {

// Thrown when OpenCV's image codecs are needed and cannot be loaded.
class OpenCvCodecsMissing : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Decodes `file` with OpenCV's decoders, cv::imdecode(file, flags). tamrel does not link
// OpenCV's codecs, whose libraries and theirs take a process most of its start-up to load: they
// are loaded here, at the first file that needs them. Throws OpenCvCodecsMissing when they
// cannot be, and rethrows OpenCV's out-of-memory error; an empty image for a file that they
// cannot decode either. What the decoders print while they run is kept from standard error.
cv::Mat decodeWithOpenCv(const FileBytes& file, int flags);

// Whether OpenCV's codecs have been loaded into this process, by decodeWithOpenCv or otherwise.
bool openCvCodecsLoaded();

}  // namespace tamrel
