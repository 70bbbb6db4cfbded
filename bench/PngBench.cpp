// Size and time of a PNG file per compression setting, for the images given:
//
//     tamrel-bench-png [--repeat N] IMAGE...
//
// Each image is read as stored and encoded with OpenCV's settings (level 1, rows filtered with
// `sub`, runs) and at every zlib level 1 to 9 with libpng's adaptive filters, the default
// strategy, then in runs with `sub` or no filter; a colour image whose colours are few enough
// for a palette also as an indexed file, unfiltered, with the default strategy or in runs. One line
// a setting: the image, the setting, the bytes and the median milliseconds of N encodings (default
// 5).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "images/ImageFiles.h"
#include "images/PngCodec.h"

namespace {

template <typename Encode>
void measure(const std::string& image, const std::string& setting, int repeat, Encode encode) {
    std::vector<double> times;
    std::size_t bytes = 0;
    for (int i = 0; i < repeat; ++i) {
        const auto start = std::chrono::steady_clock::now();
        bytes = encode().size();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    std::printf("%s\t%s\t%zu\t%.2f\n", image.c_str(), setting.c_str(), bytes,
                times[times.size() / 2]);
}

// The image's colours as a palette and each pixel's index into it, when there are 256 at most.
bool asPalette(const cv::Mat& colour, cv::Mat& indices, std::vector<cv::Vec3b>& palette) {
    std::map<std::uint32_t, unsigned char> known;
    indices.create(colour.rows, colour.cols, CV_8UC1);
    for (int y = 0; y < colour.rows; ++y) {
        for (int x = 0; x < colour.cols; ++x) {
            const cv::Vec3b pixel = colour.at<cv::Vec3b>(y, x);
            const std::uint32_t key = pixel[0] | (pixel[1] << 8) | (pixel[2] << 16);
            auto at = known.find(key);
            if (at == known.end()) {
                if (palette.size() == 256) {
                    return false;
                }
                at = known.emplace(key, static_cast<unsigned char>(palette.size())).first;
                palette.push_back(pixel);
            }
            indices.at<unsigned char>(y, x) = at->second;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 5;
    std::vector<std::string> images;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            images.push_back(argument);
        }
    }
    if (images.empty()) {
        std::fprintf(stderr, "usage: tamrel-bench-png [--repeat N] IMAGE...\n");
        return 2;
    }
    std::printf("image\tsetting\tbytes\tms\n");
    for (const std::string& path : images) {
        const cv::Mat image = tamrel::readImageFile(path, cv::IMREAD_UNCHANGED);
        measure(path, "opencv", repeat,
                [&] { return tamrel::encodePng(image, tamrel::openCvPngSettings()); });
        for (const auto& [name, filter, strategy] :
             {std::tuple{"adaptive", tamrel::PngFilter::adaptive, tamrel::PngStrategy::standard},
              std::tuple{"sub-rle", tamrel::PngFilter::sub, tamrel::PngStrategy::runLength},
              std::tuple{"none-rle", tamrel::PngFilter::none, tamrel::PngStrategy::runLength}}) {
            for (int level = 1; level <= 9; ++level) {
                const tamrel::PngSettings settings{level, filter, strategy};
                measure(path, std::string(name) + "-" + std::to_string(level), repeat,
                        [&] { return tamrel::encodePng(image, settings); });
            }
        }
        cv::Mat indices;
        std::vector<cv::Vec3b> palette;
        if (image.type() == CV_8UC3 && asPalette(image, indices, palette)) {
            for (const auto& [name, strategy] :
                 {std::pair{"palette", tamrel::PngStrategy::standard},
                  std::pair{"palette-rle", tamrel::PngStrategy::runLength}}) {
                for (int level = 1; level <= 9; ++level) {
                    const tamrel::PngSettings settings{level, tamrel::PngFilter::none, strategy};
                    measure(path, std::string(name) + "-" + std::to_string(level), repeat,
                            [&] { return tamrel::encodeIndexedPng(indices, palette, settings); });
                }
            }
        }
    }
    return 0;
}
