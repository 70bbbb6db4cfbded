#pragma once

#include <cstdint>

#include <opencv2/core/mat.hpp>

#include "features/Patch.h"
#include "features/PatchSize.h"
#include "forest/IClassifier.h"

namespace tamrel {

// The label that is drawn black.
constexpr std::uint32_t blackLabel = 8;

// Visits the interior pixels of a width x height image column by column, left to right, and
// within each column top to bottom, calling visit(x, y). Images of 12 pixels or fewer on either
// side have no interior.
template <typename Visit>
void scanInterior(int width, int height, Visit&& visit) {
    for (std::uint32_t x = patchMargin;
         static_cast<std::int64_t>(x) < std::int64_t{width} - patchMargin; ++x) {
        for (std::uint32_t y = patchMargin;
             static_cast<std::int64_t>(y) < std::int64_t{height} - patchMargin; ++y) {
            visit(static_cast<int>(x), static_cast<int>(y));
        }
    }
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
// `forest` with the two and draws the label into `rendering`.
void groundTruthPass(const cv::Mat& image, const cv::Mat& truth, IClassifier& forest,
                     cv::Mat& rendering);

// The classification pass: classifies the patch of every interior pixel with `forest` and draws
// the label into `rendering`.
void classificationPass(const cv::Mat& image, const IClassifier& forest, cv::Mat& rendering);

}  // namespace tamrel
