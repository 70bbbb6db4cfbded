// tamrel-bench-passes: runs the program's own path (read the images, the ground-truth pass with
// training, write ground_truth.png and tamrel.rf, load the forest, the classification pass,
// write classification.png) with a timer around each step, in the working directory.
//
//     tamrel-bench-passes [--repeat N] [--seed S] IMAGE TRUTH [TEST_IMAGE TEST_TRUTH]
//
// Prints one line of medians over N runs (default 1): the time per interior pixel of the
// training and the classification pass, the other steps in milliseconds, and the share of
// interior pixels classified as their ground truth says. With a test scene, the loaded forest
// also classifies it, untimed, for its accuracy. With --seed the forests are grown from that
// seed rather than from the clock, so that runs can be repeated exactly.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/Passes.h"
#include "forest/RandomGenerator.h"
#include "forest/RandomizedForest.h"
#include "images/ImageFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::uint64_t interiorPixels(const cv::Mat& image) {
    std::uint64_t count = 0;
    tamrel::scanInterior(image.cols, image.rows, [&](int, int) { ++count; });
    return count;
}

// The share of interior pixels whose classification rendering equals the truth's rendering.
double accuracy(const cv::Mat& truthRendering, const cv::Mat& classification) {
    std::uint64_t right = 0;
    std::uint64_t all = 0;
    tamrel::scanInterior(truthRendering.cols, truthRendering.rows, [&](int x, int y) {
        ++all;
        right += truthRendering.at<cv::Vec3b>(y, x) == classification.at<cv::Vec3b>(y, x);
    });
    return all == 0 ? 0.0 : static_cast<double>(right) / static_cast<double>(all);
}

cv::Mat truthRendering(const cv::Mat& image, const cv::Mat& truth) {
    cv::Mat rendering = tamrel::blankRendering(image);
    tamrel::scanInterior(image.cols, image.rows, [&](int x, int y) {
        tamrel::drawLabel(rendering, x, y, tamrel::labelAt(truth, x, y));
    });
    return rendering;
}

struct Options {
    int repeat = 1;
    std::optional<std::uint32_t> seed;
    std::vector<std::string> paths;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if ((word == "--repeat" || word == "--seed") && i + 1 < argc) {
            const unsigned long value = std::strtoul(argv[++i], nullptr, 10);
            if (word == "--repeat") {
                options.repeat = std::max(1, static_cast<int>(value));
            } else {
                options.seed = static_cast<std::uint32_t>(value);
            }
        } else {
            options.paths.push_back(word);
        }
    }
    if (options.paths.size() != 2 && options.paths.size() != 4) {
        std::cerr << "usage: tamrel-bench-passes [--repeat N] [--seed S] IMAGE TRUTH "
                     "[TEST_IMAGE TEST_TRUTH]"
                  << std::endl;
        std::exit(2);
    }
    return options;
}

// One run of the program's path; the measurements by name.
std::map<std::string, double> runOnce(const Options& options) {
    std::map<std::string, double> result;
    auto start = Clock::now();
    const auto begin = start;
    const cv::Mat image = tamrel::readColorImage(options.paths[0]);
    const cv::Mat truth = tamrel::readColorImage(options.paths[1]);
    result["read_ms"] = millisecondsSince(start);
    const double pixels = static_cast<double>(interiorPixels(image));

    tamrel::RandomizedForest trained(9, true, 12, 10, tamrel::patchSize * tamrel::patchSize * 3,
                                     0.0, 255.0);
    if (options.seed) {
        tamrel::RandomGenerator::seed(*options.seed);
        trained.reset();
    }
    cv::Mat groundTruth = tamrel::blankRendering(image);
    start = Clock::now();
    tamrel::groundTruthPass(image, truth, trained, groundTruth);
    result["train_ns"] = millisecondsSince(start) * 1e6 / pixels;
    start = Clock::now();
    tamrel::writePng("ground_truth.png", groundTruth);
    trained.save("tamrel");
    result["save_ms"] = millisecondsSince(start);

    tamrel::RandomizedForest forest(2, false, 10, 10, 15, 0.0, 255.0);
    start = Clock::now();
    forest.load("tamrel.rf");
    forest.setBalanceLabels(true);
    result["load_ms"] = millisecondsSince(start);
    cv::Mat classification = tamrel::blankRendering(image);
    start = Clock::now();
    tamrel::classificationPass(image, forest, classification);
    result["classify_ns"] = millisecondsSince(start) * 1e6 / pixels;
    tamrel::writePng("classification.png", classification);
    result["total_ms"] = millisecondsSince(begin);
    result["accuracy"] = accuracy(groundTruth, classification);

    if (options.paths.size() == 4) {
        const cv::Mat testImage = tamrel::readColorImage(options.paths[2]);
        const cv::Mat testTruth = tamrel::readColorImage(options.paths[3]);
        cv::Mat testClassification = tamrel::blankRendering(testImage);
        tamrel::classificationPass(testImage, forest, testClassification);
        result["test_accuracy"] =
            accuracy(truthRendering(testImage, testTruth), testClassification);
    }
    result["pixels"] = pixels;
    return result;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    try {
        std::map<std::string, std::vector<double>> runs;
        for (int i = 0; i < options.repeat; ++i) {
            for (const auto& [name, value] : runOnce(options)) {
                runs[name].push_back(value);
            }
        }
        std::cout << std::fixed;
        for (const char* name : {"pixels", "train_ns", "classify_ns", "read_ms", "save_ms",
                                 "load_ms", "total_ms", "accuracy", "test_accuracy"}) {
            if (runs.count(name) != 0) {
                const double value = median(runs[name]);
                std::cout << name << "=" << std::setprecision(name[0] == 'p' ? 0 : 4) << value
                          << " ";
            }
        }
        std::cout << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "tamrel-bench-passes: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
