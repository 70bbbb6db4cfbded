#include "driver/Passes.h"

#include "driver/Color.h"

namespace tamrel {

bool coversInterior(const cv::Mat& image, const cv::Mat& truth) {
    const bool emptyInterior = image.cols < patchSize || image.rows < patchSize;
    return emptyInterior ||
           (truth.cols >= image.cols - patchMargin && truth.rows >= image.rows - patchMargin);
}

void drawLabel(cv::Mat& rendering, int x, int y, std::uint32_t label) {
    unsigned char* pixel = rendering.ptr<unsigned char>(y) + x * 3;
    if (label == blackLabel) {
        pixel[0] = pixel[1] = pixel[2] = 0;
        return;
    }
    const Color color(static_cast<double>(label) / 7.0, 1.0);
    pixel[0] = color.getBlue();
    pixel[1] = color.getGreen();
    pixel[2] = color.getRed();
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
