/*
 * Chooses a decoder by file content and turns OpenCV flags into a ReadMode. An empty image from a
 * decoder still counts as an answer and ends the search; only nullopt from the JPEG or PNM decoder
 * lets the next be tried.
 */
#include "images/Decoding.h"

#include <opencv2/imgcodecs.hpp>

#include "images/BmpCodec.h"
#include "images/JpegCodec.h"
#include "images/PngCodec.h"
#include "images/PnmCodec.h"
#include "images/TiffCodec.h"
#include "images/TiffHeader.h"

namespace tamrel {

std::optional<ReadMode> readModeOf(int flags) {
    // Compared whole, not bit by bit: IMREAD_UNCHANGED is -1, which has every bit set.
    if (flags == (cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION)) {
        return ReadMode::colour;
    }
    if (flags == cv::IMREAD_UNCHANGED) {
        return ReadMode::stored;
    }
    return std::nullopt;
}

bool decodableSize(std::uint64_t width, std::uint64_t height) {
    constexpr std::uint64_t maxSide = std::uint64_t{1} << 20;
    // The side limits come first, so the product is at most 2^40 and cannot overflow.
    return width >= 1 && height >= 1 && width <= maxSide && height <= maxSide &&
           width * height <= (std::uint64_t{1} << 30);
}

Decoded decodeNatively(const FileBytes& file, ReadMode mode) {
    // In the order in which OpenCV tries its decoders on a file's first bytes.
    if (file.size() >= 2 && file[0] == 'B' && file[1] == 'M') {
        return decodeBmp(file, mode);
    }
    if (Decoded jpeg = decodeJpeg(file, mode)) {
        return jpeg;
    }
    if (Decoded pnm = decodePnm(file, mode)) {
        return pnm;
    }
    if (isTiffFile(file)) {
        TiffPages pages(file);
        if (pages.pageCount() == 0) {
            return std::nullopt;
        }
        return pages.decode(0, mode);
    }
    return decodePng(file, mode);
}

}  // namespace tamrel
