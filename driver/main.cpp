// tamrel: learns to label the pixels of a colour image from a ground-truth label image.

#include <iostream>
#include <new>
#include <string>

#include <opencv2/core/utils/logger.hpp>

#include "driver/ImageFiles.h"
#include "driver/Passes.h"
#include "io/FileError.h"

namespace {

constexpr const char* groundTruthFile = "ground_truth.png";

int run(const std::string& imagePath, const std::string& truthPath) {
    const cv::Mat image = tamrel::readColorImage(imagePath);
    const cv::Mat truth = tamrel::readColorImage(truthPath);
    if (!tamrel::coversInterior(image, truth)) {
        throw tamrel::FileError(truthPath, "ground truth of " + std::to_string(truth.cols) + " x " +
                                               std::to_string(truth.rows) +
                                               " pixels does not cover the interior of the " +
                                               std::to_string(image.cols) + " x " +
                                               std::to_string(image.rows) + " image");
    }

    std::cout << "Training..." << std::flush;
    cv::Mat groundTruth = tamrel::blankRendering(image);
    tamrel::groundTruthPass(image, truth, groundTruth);
    tamrel::writePng(groundTruthFile, groundTruth);
    std::cout << "OK!" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: tamrel IMAGE GROUND_TRUTH" << std::endl;
        return 2;
    }
    // Problems are reported by tamrel itself, one line each; the library's own log stays quiet.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    try {
        return run(argv[1], argv[2]);
    } catch (const std::bad_alloc&) {
        std::cout << std::flush;
        std::cerr << "tamrel: out of memory" << std::endl;
    } catch (const std::exception& error) {
        std::cout << std::flush;
        std::cerr << "tamrel: " << error.what() << std::endl;
    }
    return 1;
}
