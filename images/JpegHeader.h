#pragma once

#include "images/ImageHeader.h"

namespace tamrel {

// True when `file` starts with a JPEG start-of-image marker.
bool isJpegFile(const FileBytes& file);

// A JPEG file's size and sample precision, from its start-of-frame segment, and whether the
// walk over its segments and entropy-coded data ends before the end-of-image marker (a decoder
// would quietly fill in what is missing).
ImageHeader readJpegHeader(const FileBytes& file);

}  // namespace tamrel
