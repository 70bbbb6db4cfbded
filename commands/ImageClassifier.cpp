#include "commands/ImageClassifier.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "features/Patch.h"
#include "histogram/Histogram.h"

namespace tamrel {

ImageClassifier::ImageClassifier(Model& model, const Options& options)
    : model(model), options(options) {
    model.getForest().setBalanceLabels(options.balanceLabels);
    predictor = model.getForest().makePredictor(model.windowShape());
}

void ImageClassifier::posterior(const cv::Mat& padded, int x, int y, double* bins) const {
    const Patch patch(padded, x, y, static_cast<int>(model.getSettings().patchSide));
    if (predictor != nullptr) {
        ByteWindow window;
        patch.byteWindow(window);
        predictor->posterior(window, bins);
        return;
    }
    const Histogram histogram = model.getForest().posterior(patch);
    std::copy(&histogram.bin(0), &histogram.bin(0) + histogram.getSize(), bins);
}

Classification ImageClassifier::classify(const cv::Mat& image) const {
    const auto labelCount = model.getForest().getLabelCount();
    const int margin = static_cast<int>(model.getSettings().patchSide / 2);
    Classification result;
    result.labels = cv::Mat(image.rows, image.cols, CV_8UC1, cv::Scalar::all(unclassified));
    if (options.probabilities) {
        for (std::uint32_t label = 0; label < labelCount; ++label) {
            result.probabilities.emplace_back(image.rows, image.cols, CV_32FC1, cv::Scalar::all(0));
        }
    }
    if (options.uncertainty) {
        result.uncertainty = cv::Mat(image.rows, image.cols, CV_8UC1, cv::Scalar::all(255));
    }

    // The image with a mirrored margin, so that every pixel of it has a whole patch; without
    // one only the pixels whose patch fits are visited.
    cv::Mat padded;
    int offset = 0;
    int first = margin;
    if (options.interiorOnly) {
        padded = image;
    } else {
        cv::copyMakeBorder(image, padded, margin, margin, margin, margin, cv::BORDER_REFLECT_101);
        offset = margin;
        first = 0;
    }
    const int lastColumn = options.interiorOnly ? image.cols - margin : image.cols;
    const int lastRow = options.interiorOnly ? image.rows - margin : image.rows;
    const double logLabels = labelCount > 1 ? std::log(static_cast<double>(labelCount)) : 1.0;
    std::vector<double> bins(std::max<std::uint32_t>(labelCount, 1));
    for (int y = first; y < lastRow; ++y) {
        std::uint8_t* labels = result.labels.ptr<std::uint8_t>(y);
        for (int x = first; x < lastColumn; ++x) {
            posterior(padded, x + offset, y + offset, bins.data());
            const std::uint32_t label = Histogram::argmaxOf(bins.data(), labelCount);
            labels[x] = label < 256 ? static_cast<std::uint8_t>(label) : unclassified;
            for (std::uint32_t i = 0; i < result.probabilities.size(); ++i) {
                result.probabilities[i].ptr<float>(y)[x] = static_cast<float>(bins[i]);
            }
            if (options.uncertainty) {
                double entropy = 0.0;
                for (std::uint32_t i = 0; i < labelCount; ++i) {
                    if (bins[i] > 0.0) {
                        entropy -= bins[i] * std::log(bins[i]);
                    }
                }
                const double normalized = labelCount > 1 ? entropy / logLabels : 0.0;
                result.uncertainty.ptr<std::uint8_t>(y)[x] = static_cast<std::uint8_t>(
                    std::lround(std::clamp(normalized, 0.0, 1.0) * 255.0));
            }
        }
    }
    return result;
}

}  // namespace tamrel
