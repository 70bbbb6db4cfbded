#include "io/PixelImage.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/imgcodecs.hpp>

#include "io/ImageFiles.h"
#include "io/FileError.h"

namespace tamrel {

PixelImage readPixelImage(const std::string& path) {
    PixelImage image;
    cv::Mat decoded = readImageFile(path, cv::IMREAD_UNCHANGED);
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
            cv::cvtColor(decoded, image.pixels, cv::COLOR_BGRA2BGR);
            image.droppedAlpha = true;
            break;
        default:
            throw FileError(path, "has " + std::to_string(decoded.channels()) +
                                      " channels; tamrel reads grey or colour images");
    }
    return image;
}

}  // namespace tamrel
