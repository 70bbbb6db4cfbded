#pragma once

#include "images/Decoding.h"
#include "images/ImageHeader.h"

namespace tamrel {

// Decodes a Windows BMP file (an information header of 40 bytes or more) as OpenCV's decoder
// does: uncompressed rows of 1, 4 or 8 bits through a palette, of 24 or 32 bits (alpha dropped),
// 32 bits with bit fields (blue, green, red and alpha as stored), 16 bits in 5-5-5 (without
// bit fields too) or 5-6-5 bit fields; bottom-up or top-down. In the stored mode a palette of greys
// only gives one channel. Run-length compressed files and OS/2 ones are left to OpenCV. An empty
// image for a file that OpenCV's decoder refuses, a truncated one among them.
Decoded decodeBmp(const FileBytes& file, ReadMode mode);

}  // namespace tamrel
