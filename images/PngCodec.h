#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>

#include "images/Decoding.h"
#include "images/ImageHeader.h"

namespace tamrel {

// Decodes a PNG file with libpng, asking it for the transformations that OpenCV's decoder asks
// for, so that the pixels are OpenCV's: grey, grey and alpha, colour, colour and alpha, palette
// and 1, 2, 4, 8 and 16 bits, interlaced or not. In the stored mode a file of colour or
// palette with transparency (tRNS) and one of grey and alpha give four channels, and grey
// with transparency one. An empty image for a file that libpng refuses.
Decoded decodePng(const FileBytes& file, ReadMode mode);

// How the rows of a PNG file are filtered before they are compressed.
enum class PngFilter {
    none,
    // Each byte less the byte of the pixel to its left.
    sub,
    // For each row, the filter that libpng's heuristic picks.
    adaptive,
};

// zlib's strategies for the compressed rows.
enum class PngStrategy {
    standard,
    filtered,
    runLength,
};

// How a PNG file is compressed. The settings change its size and the time it takes to write,
// never its pixels.
struct PngSettings {
    // zlib's level: 0 (stored) to 9 (smallest).
    int level = 1;
    PngFilter filter = PngFilter::sub;
    PngStrategy strategy = PngStrategy::runLength;
};

// The settings that OpenCV's imencode(".png") writes with when given none: level 1, the rows
// filtered with `sub` and compressed in runs. The two-image run's files are written with them,
// byte for byte as they always were.
PngSettings openCvPngSettings();

// Encodes `image`, 8- or 16-bit samples of one channel (grey), three (blue, green, red) or
// four (and alpha), as a PNG file of grey, colour or colour and alpha, with libpng. Throws
// std::bad_alloc when memory runs out, std::runtime_error when libpng fails otherwise.
std::vector<unsigned char> encodePng(const cv::Mat& image, const PngSettings& settings);

// Encodes the 8-bit single-channel `indices` as an indexed PNG file whose palette holds the
// colours `palette` (blue, green, red), one per index: a reader that expands the palette
// gets the colours. Every index must be below palette.size(), at most 256.
std::vector<unsigned char> encodeIndexedPng(const cv::Mat& indices,
                                            const std::vector<cv::Vec3b>& palette,
                                            const PngSettings& settings);

}  // namespace tamrel
