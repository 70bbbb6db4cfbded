#pragma once

#include "images/Decoding.h"
#include "images/ImageHeader.h"

namespace tamrel {

// Decodes a PBM, PGM or PPM file, binary (P4, P5, P6) or text (P1, P2, P3), as OpenCV's decoder
// does: bitmaps as 0 for black and 255 for white; 8-bit binary samples as stored whatever the
// largest value, text samples scaled to 255 by it (largest values above 255 give 16-bit samples,
// as stored); grey as one channel and colour as blue, green and red. An empty image for a file
// that OpenCV's decoder refuses, among them one that ends before its last sample, or a text
// file whose last number has nothing after it.
Decoded decodePnm(const FileBytes& file, ReadMode mode);

}  // namespace tamrel
