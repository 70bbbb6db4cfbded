#pragma once

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tamrel {

// An image to train on or classify, as the commands read it.
struct PixelImage {
    // 8- or 16-bit samples of one channel (grey) or three (blue, green, red), or of two or four
    // with the alpha channel kept.
    cv::Mat pixels;
    // Whether the file had an alpha channel, which was dropped.
    bool droppedAlpha = false;
};

// Reads an image of 8- or 16-bit samples in its stored orientation: grey or colour, and with
// alpha, which is dropped unless `keepAlpha`. Throws FileError naming the file when it cannot
// be read (as readColorImage does) or holds another kind of image, such as floating-point
// samples.
PixelImage readPixelImage(const std::string& path, bool keepAlpha = false);

// Reads every page of a file as readPixelImage reads an image: the pages of a TIFF file in
// their order, the one image of a file of another format. Each page is checked against the
// pixel limit from the file's header before any is decoded; a fault of a page names it
// ("page 2 of 4"), as ImagePages.h says.
std::vector<PixelImage> readPixelPages(const std::string& path, bool keepAlpha = false);

// How an image's samples are called in messages: "8-bit" or "16-bit".
std::string depthText(int depth);

}  // namespace tamrel
