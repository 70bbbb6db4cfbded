#pragma once

#include "images/ImageHeader.h"

namespace tamrel {

// True when `file` starts with a PNM magic, P1 to P6.
bool isPnmFile(const FileBytes& file);

// A PNM file's size: the first two numbers after the magic, past white space and comments. A
// number too large for 64 bits reads as the largest 64-bit number. The bits of a sample are 1
// for a bitmap (P1, P4) and otherwise follow from the third number, the largest sample value:
// 16 beyond 255, 8 up to it.
ImageHeader readPnmHeader(const FileBytes& file);

}  // namespace tamrel
