#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "images/ImageHeader.h"
#include "images/PngCodec.h"

namespace tamrel {

// The largest image, in pixels, that tamrel decodes. A decoded pixel takes three bytes and a
// run holds four images of the colour image's size, so this keeps a run within a few GiB.
constexpr std::uint64_t maxImagePixels = std::uint64_t{1} << 28;

// The header of a PNG, JPEG, BMP, PNM or TIFF file, read from its bytes before any pixel is
// decoded; an empty header for bytes of any other kind. The readers below refuse a file whose
// header declares more than maxImagePixels, or a truncated one, on what this gives.
ImageHeader readImageHeader(const FileBytes& file);

// The readers below decode PNG, JPEG, TIFF, BMP and PNM files with tamrel's own decoders, which
// give the pixels that OpenCV's imdecode gives, and leave every other file, and the variants of
// those formats that their decoders do not take, to OpenCV's decoders, loaded at the first file
// that needs them.

// Reads an image file as 8-bit three-channel BGR in its stored orientation, whatever the file
// holds. Throws FileError naming the file and the problem when it is missing, unreadable, of a
// kind that cannot hold an image (a directory, a device, a socket), not an image, damaged or
// truncated, or larger than maxImagePixels, or when memory runs out while it is read or
// decoded; the size is checked from the file's header before any pixel is decoded.
cv::Mat readColorImage(const std::string& path);

// Reads an image file as the decoder gives it with `flags` (a combination of cv::IMREAD_*),
// with the same checks as readColorImage. `content`, when given, receives the file's bytes.
cv::Mat readImageFile(const std::string& path, int flags,
                      std::vector<unsigned char>* content = nullptr);

// Reads every page of a TIFF file as readImageFile reads its first, each checked against
// maxImagePixels from the file's header before any is decoded; the one image of a file of
// another format, as readImageFile reads it. Throws FileError as readImageFile does, naming the
// page of a file of several. `content`, when given, receives the file's bytes.
std::vector<cv::Mat> readImagePages(const std::string& path, int flags,
                                    std::vector<unsigned char>* content = nullptr);

// Writes `image` (8- or 16-bit, of 1, 3 or 4 channels) as a PNG file at `path`, atomically,
// with OpenCV's settings or those given; throws FileError naming `path` on any failure, running
// out of memory included.
void writePng(const std::string& path, const cv::Mat& image);
void writePng(const std::string& path, const cv::Mat& image, const PngSettings& settings);

// Writes the 8-bit single-channel `indices` as an indexed PNG file at `path` whose palette holds
// `palette` (blue, green, red), as encodeIndexedPng does, atomically; throws as writePng does.
void writeIndexedPng(const std::string& path, const cv::Mat& indices,
                     const std::vector<cv::Vec3b>& palette, const PngSettings& settings);

}  // namespace tamrel
