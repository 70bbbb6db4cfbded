// tamrel-channels IMAGE OUT.npy [--fit-from TRAIN_IMAGE]
//
// Writes the multiscale feature channels of IMAGE as an H x W x C array of uint8 in NumPy's
// .npy format, the channels of a pixel side by side in FeatureChannels' order. The channels'
// maps are fitted to TRAIN_IMAGE (IMAGE itself without --fit-from) exactly as
// `tamrel train --features multiscale` fits them to its first training image, and the bytes
// are those its trees read (colours to L*a*b* by the formula, as new models convert them): the
// image is read as train reads it (alpha dropped) and the channels of the whole image are
// computed at once, without a margin.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include <opencv2/core/mat.hpp>

#include "features/FeatureChannels.h"
#include "images/PixelImage.h"

namespace {

int usage() {
    std::cerr << "usage: tamrel-channels IMAGE OUT.npy [--fit-from TRAIN_IMAGE]\n";
    return 2;
}

// The .npy header of version 1.0 for an array of uint8 of the given shape: the magic string,
// the version, the little-endian length of the dictionary that follows, and the dictionary,
// padded with spaces and ended by a newline so that the data starts at a multiple of 64 bytes.
std::string npyHeader(int rows, int cols, int channels) {
    std::string dictionary = "{'descr': '|u1', 'fortran_order': False, 'shape': (" +
                             std::to_string(rows) + ", " + std::to_string(cols) + ", " +
                             std::to_string(channels) + "), }";
    const std::size_t fixed = 6 + 2 + 2;  // magic, version, length
    const std::size_t total = (fixed + dictionary.size() + 1 + 63) / 64 * 64;
    dictionary.append(total - fixed - dictionary.size() - 1, ' ');
    dictionary += '\n';
    std::string header("\x93NUMPY\x01\x00", 8);
    header += static_cast<char>(dictionary.size() & 0xff);
    header += static_cast<char>(dictionary.size() >> 8);
    return header + dictionary;
}

}  // namespace

int main(int argc, char** argv) {
    std::string image, out, fitFrom;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--fit-from") {
            if (++i == argc) {
                return usage();
            }
            fitFrom = argv[i];
        } else if (!argument.empty() && argument[0] == '-') {
            return usage();
        } else if (image.empty()) {
            image = argument;
        } else if (out.empty()) {
            out = argument;
        } else {
            return usage();
        }
    }
    if (image.empty() || out.empty()) {
        return usage();
    }
    try {
        const cv::Mat pixels = tamrel::readPixelImage(image).pixels;
        const cv::Mat fitPixels = fitFrom.empty() ? pixels : tamrel::readPixelImage(fitFrom).pixels;
        const tamrel::FeatureChannels channels = tamrel::FeatureChannels::fitted(
            tamrel::FeatureKind::multiscale, fitPixels, nullptr, tamrel::LabConversion::formula);
        const cv::Mat bytes = channels.compute(pixels, cv::Rect(0, 0, pixels.cols, pixels.rows), 0);

        std::ofstream file(out, std::ios::binary | std::ios::trunc);
        const std::string header = npyHeader(bytes.rows, bytes.cols, bytes.channels());
        file.write(header.data(), static_cast<std::streamsize>(header.size()));
        const auto rowBytes = static_cast<std::streamsize>(bytes.cols) * bytes.channels();
        for (int row = 0; row < bytes.rows; ++row) {
            file.write(reinterpret_cast<const char*>(bytes.ptr<std::uint8_t>(row)), rowBytes);
        }
        file.close();
        if (!file) {
            std::cerr << "tamrel-channels: cannot write " << out << "\n";
            return 1;
        }
    } catch (const std::exception& error) {
        std::cerr << "tamrel-channels: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
