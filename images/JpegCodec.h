#pragma once

#include "images/Decoding.h"
#include "images/ImageHeader.h"

namespace tamrel {

// Decodes a JPEG file with libjpeg, as OpenCV's decoder asks libjpeg for its pixels: grey
// files as grey (three equal channels in the colour mode), colour files as blue, green and red,
// and files of four components (CMYK, YCCK) as blue, green and red by OpenCV's formula, in
// either mode; baseline, progressive or arithmetic-coded, at full scale. Files without Huffman
// tables of their own (Motion JPEG frames) are left to OpenCV, which supplies the tables. An
// empty image for a file that libjpeg refuses or that ends early.
Decoded decodeJpeg(const FileBytes& file, ReadMode mode);

}  // namespace tamrel
