#pragma once

#include "images/ImageHeader.h"

namespace tamrel {

// True when `file` starts with the PNG signature.
bool isPngFile(const FileBytes& file);

// A PNG file's size and bit depth, from its IHDR chunk, and whether its chunks stop before
// IEND's end (a decoder would quietly fill in rows that are missing).
ImageHeader readPngHeader(const FileBytes& file);

}  // namespace tamrel
