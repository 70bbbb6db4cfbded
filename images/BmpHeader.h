#pragma once

#include "images/ImageHeader.h"

namespace tamrel {

// True when `file` starts with the BMP magic "BM".
bool isBmpFile(const FileBytes& file);

// A BMP file's size, from the information header that follows the 14-byte file header: the
// OS/2 BITMAPCOREHEADER (12 bytes, 16-bit sizes) or a Windows BITMAPINFOHEADER or later
// (signed 32-bit sizes, a negative height meaning rows stored top-down). A file too short
// to hold the sizes counts as truncated.
ImageHeader readBmpHeader(const FileBytes& file);

}  // namespace tamrel
