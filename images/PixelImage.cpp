/*
 * Turns images decoded with their stored channels into PixelImage values of one or three channels,
 * or of two or four when alpha is kept. Each reader fetches the decoded pixels together with the
 * file's bytes and passes both to pixelImageOf, which refuses other sample types, sorts the rest
 * by channel count and records whether alpha was dropped. The bytes are needed because four
 * decoded channels may be colour with alpha or grey with alpha, and the PNG header tells them
 * apart.
 */
#include "images/PixelImage.h"

#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "images/ImageFiles.h"
#include "images/ImagePages.h"
#include "images/PngHeader.h"
#include "io/FileError.h"

namespace tamrel {

namespace {

// Colour type 4 in a PNG's header: grey samples with alpha. The decoder gives such a file as
// four channels with the grey in blue, green and red alike, which would pass for colour.
bool isGreyAlphaPng(const FileBytes& bytes) {
    // The colour type is byte 25: 8 bytes of signature, 4 of chunk length, 4 of "IHDR", 4 each of
    // width and height, then one of bit depth. The size test comes first so that neither read
    // passes the end.
    return isPngFile(bytes) && bytes.size() >= 26 && std::memcmp(&bytes[12], "IHDR", 4) == 0 &&
           bytes[25] == 4;
}

}  // namespace

std::string depthText(int depth) {
    switch (depth) {
        case CV_8U:
            return "8-bit";
        case CV_16U:
            return "16-bit";
        case CV_8S:
        case CV_16S:
        case CV_32S:
            return "signed";
        default:
            return "floating-point";
    }
}

namespace {

// The image that the decoder's `decoded` of the file `bytes` at `path` holds, as
// readPixelImage says.
PixelImage pixelImageOf(const std::string& path, cv::Mat decoded, const FileBytes& bytes,
                        bool keepAlpha) {
    PixelImage image;
    if (decoded.depth() != CV_8U && decoded.depth() != CV_16U) {
        throw FileError(path, "holds " + depthText(decoded.depth()) +
                                  " samples; tamrel reads images of 8- or 16-bit samples");
    }
    switch (decoded.channels()) {
        case 1:
        case 3:
            image.pixels = std::move(decoded);
            break;
        case 2:
            if (keepAlpha) {
                image.pixels = std::move(decoded);
            } else {
                cv::extractChannel(decoded, image.pixels, 0);
                image.droppedAlpha = true;
            }
            break;
        case 4:
            if (isGreyAlphaPng(bytes)) {
                // Grey and alpha, as two channels when alpha is kept.
                if (keepAlpha) {
                    // Pairs of source and target channel: 0 to 0 is the grey, 3 to 1 the alpha.
                    // mixChannels writes into an array that already exists, so the two-channel
                    // image is allocated before the call.
                    const int pairs[] = {0, 0, 3, 1};
                    image.pixels =
                        cv::Mat(decoded.rows, decoded.cols, CV_MAKETYPE(decoded.depth(), 2));
                    cv::mixChannels(&decoded, 1, &image.pixels, 1, pairs, 2);
                } else {
                    cv::extractChannel(decoded, image.pixels, 0);
                    image.droppedAlpha = true;
                }
            } else if (keepAlpha) {
                image.pixels = std::move(decoded);
            } else {
                cv::cvtColor(decoded, image.pixels, cv::COLOR_BGRA2BGR);
                image.droppedAlpha = true;
            }
            break;
        default:
            throw FileError(path, "has " + std::to_string(decoded.channels()) +
                                      " channels; tamrel reads grey or colour images");
    }
    return image;
}

}  // namespace

PixelImage readPixelImage(const std::string& path, bool keepAlpha) {
    FileBytes bytes;
    cv::Mat decoded = readImageFile(path, cv::IMREAD_UNCHANGED, &bytes);
    return pixelImageOf(path, std::move(decoded), bytes, keepAlpha);
}

std::vector<PixelImage> readPixelPages(const std::string& path, bool keepAlpha) {
    FileBytes bytes;
    std::vector<cv::Mat> decoded = readImagePages(path, cv::IMREAD_UNCHANGED, &bytes);
    std::vector<PixelImage> pages;
    pages.reserve(decoded.size());
    for (std::size_t page = 0; page < decoded.size(); ++page) {
        pages.push_back(forPage(page, decoded.size(), [&] {
            // Each page is moved out once, so `decoded` gives up its hold on the pixels as the
            // loop goes; all pages share the bytes of the one file.
            return pixelImageOf(path, std::move(decoded[page]), bytes, keepAlpha);
        }));
    }
    return pages;
}

}  // namespace tamrel
