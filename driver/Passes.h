#pragma once

#include <cstdint>

#include <opencv2/core/mat.hpp>

#include "features/Patch.h"
#include "features/PatchSize.h"
#include "labels/LabelPalette.h"

namespace tamrel {

// The label that is drawn black.
constexpr std::uint32_t blackLabel = LabelPalette::blackLabel;

// Visits the pixels of a width x height image that lie at least `margin` pixels from every
// border, column by column, left to right, and within each column top to bottom, calling
// visit(x, y).
template <typename Visit>
void scanInterior(int width, int height, int margin, Visit&& visit) {
    for (std::uint32_t x = static_cast<std::uint32_t>(margin);
         static_cast<std::int64_t>(x) < std::int64_t{width} - margin; ++x) {
        for (std::uint32_t y = static_cast<std::uint32_t>(margin);
             static_cast<std::int64_t>(y) < std::int64_t{height} - margin; ++y) {
            visit(static_cast<int>(x), static_cast<int>(y));
        }
    }
}

// The scan of the two-image run, for its patches of 13 x 13 pixels: images of 12 pixels or
// fewer on either side have no interior.
template <typename Visit>
void scanInterior(int width, int height, Visit&& visit) {
    scanInterior(width, height, patchMargin, visit);
}

// Whether `truth` holds a pixel at every interior position of a colour image of `image`'s size.
bool coversInterior(const cv::Mat& image, const cv::Mat& truth);

// The label stored in channel 0 of the ground-truth pixel at column x, row y.
inline std::uint32_t labelAt(const cv::Mat& truth, int x, int y) {
    return truth.ptr<unsigned char>(y)[x * 3];
}

// Draws `label` at column x, row y: label 8 black, any other on the colour ramp at label / 7.
void drawLabel(cv::Mat& rendering, int x, int y, std::uint32_t label);

// A black 8-bit three-channel image of `image`'s size, for drawing labels into.
cv::Mat blankRendering(const cv::Mat& image);

// The ground-truth pass: builds the patch of every interior pixel, reads its label, trains
// `learner` with the two (its train(patch, label): a forest, or the trainer that trains one)
// and draws the label into `rendering`.
template <typename Learner>
void groundTruthPass(const cv::Mat& image, const cv::Mat& truth, Learner& learner,
                     cv::Mat& rendering) {
    scanInterior(image.cols, image.rows, [&](int x, int y) {
        const Patch patch(image, x, y, patchSize);
        const std::uint32_t label = labelAt(truth, x, y);
        learner.train(patch, label);
        drawLabel(rendering, x, y, label);
    });
}

// The classification pass: classifies the patch of every interior pixel with `classifier`
// (its classify(patch): a forest, or a predictor made from one) and draws the label into
// `rendering`.
template <typename Classifier>
void classificationPass(const cv::Mat& image, const Classifier& classifier, cv::Mat& rendering) {
    scanInterior(image.cols, image.rows, [&](int x, int y) {
        const Patch patch(image, x, y, patchSize);
        drawLabel(rendering, x, y, classifier.classify(patch));
    });
}

}  // namespace tamrel
