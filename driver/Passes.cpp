#include "driver/Passes.h"

#include "labels/Color.h"

namespace tamrel {

bool coversInterior(const cv::Mat& image, const cv::Mat& truth) {
    const bool emptyInterior = image.cols < patchSize || image.rows < patchSize;
    return emptyInterior ||
           (truth.cols >= image.cols - patchMargin && truth.rows >= image.rows - patchMargin);
}

namespace {

// The drawn colours of labels 0 to 7, in stored order: Color(label / 7.0, 1.0), made once
// rather than for every pixel. Label 8 is black; every label above it lies past the ramp's end
// and is white.
struct Ramp {
    unsigned char bgr[8][3];
    Ramp() : bgr() {
        for (std::uint32_t label = 0; label < 8; ++label) {
            const Color color(static_cast<double>(label) / 7.0, 1.0);
            bgr[label][0] = color.getBlue();
            bgr[label][1] = color.getGreen();
            bgr[label][2] = color.getRed();
        }
    }
};

}  // namespace

void drawLabel(cv::Mat& rendering, int x, int y, std::uint32_t label) {
    static const Ramp ramp;
    unsigned char* pixel = rendering.ptr<unsigned char>(y) + x * 3;
    if (label < blackLabel) {
        pixel[0] = ramp.bgr[label][0];
        pixel[1] = ramp.bgr[label][1];
        pixel[2] = ramp.bgr[label][2];
    } else if (label == blackLabel) {
        pixel[0] = pixel[1] = pixel[2] = 0;
    } else {
        pixel[0] = pixel[1] = pixel[2] = 255;
    }
}

cv::Mat blankRendering(const cv::Mat& image) {
    return cv::Mat(image.rows, image.cols, CV_8UC3, cv::Scalar::all(0));
}

void groundTruthPass(const cv::Mat& image, const cv::Mat& truth, IClassifier& forest,
                     cv::Mat& rendering) {
    scanInterior(image.cols, image.rows, [&](int x, int y) {
        const Patch patch(image, x, y, patchSize);
        const std::uint32_t label = labelAt(truth, x, y);
        forest.train(patch, label);
        drawLabel(rendering, x, y, label);
    });
}

void classificationPass(const cv::Mat& image, const IClassifier& forest, cv::Mat& rendering) {
    scanInterior(image.cols, image.rows, [&](int x, int y) {
        const Patch patch(image, x, y, patchSize);
        drawLabel(rendering, x, y, forest.classify(patch));
    });
}

}  // namespace tamrel
