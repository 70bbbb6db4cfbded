#include "io/PixelImage.h"

#include <cstring>

#include <opencv2/imgproc.hpp>
#include <opencv2/imgcodecs.hpp>

#include "io/ImageFiles.h"
#include "io/FileError.h"
#include "io/PngHeader.h"

namespace tamrel {

namespace {

// Colour type 4 in a PNG's header: grey samples with alpha. The decoder gives such a file as
// four channels with the grey in blue, green and red alike, which would pass for colour.
bool isGreyAlphaPng(const FileBytes& bytes) {
    return isPngFile(bytes) && bytes.size() >= 26 && std::memcmp(&bytes[12], "IHDR", 4) == 0 &&
           bytes[25] == 4;
}

}  // namespace

PixelImage readPixelImage(const std::string& path) {
    PixelImage image;
    FileBytes bytes;
    cv::Mat decoded = readImageFile(path, cv::IMREAD_UNCHANGED, &bytes);
    if (decoded.depth() != CV_8U) {
        throw FileError(path, "holds " +
                                  std::string(decoded.depth() == CV_16U ? "16-bit" : "non-8-bit") +
                                  " samples; tamrel reads 8-bit grey or colour images");
    }
    switch (decoded.channels()) {
        case 1:
        case 3:
            image.pixels = std::move(decoded);
            break;
        case 2:
            cv::extractChannel(decoded, image.pixels, 0);
            image.droppedAlpha = true;
            break;
        case 4:
            if (isGreyAlphaPng(bytes)) {
                cv::extractChannel(decoded, image.pixels, 0);
            } else {
                cv::cvtColor(decoded, image.pixels, cv::COLOR_BGRA2BGR);
            }
            image.droppedAlpha = true;
            break;
        default:
            throw FileError(path, "has " + std::to_string(decoded.channels()) +
                                      " channels; tamrel reads grey or colour images");
    }
    return image;
}

}  // namespace tamrel
