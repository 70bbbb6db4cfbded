/*
 * Checks that a ground truth reaches far enough for the scan, and creates and colours the
 * renderings that both passes draw into.
 */
#include "driver/Passes.h"

#include "labels/LabelPalette.h"

namespace tamrel {

bool coversInterior(const cv::Mat& image, const cv::Mat& truth) {
    // With no interior the scan visits nothing, so a truth of whatever size will do. Otherwise it
    // may lack the far margin: with a margin of 6, a 100 x 80 image needs at least 94 x 74.
    const bool emptyInterior = image.cols < patchSize || image.rows < patchSize;
    return emptyInterior ||
           (truth.cols >= image.cols - patchMargin && truth.rows >= image.rows - patchMargin);
}

void drawLabel(cv::Mat& rendering, int x, int y, std::uint32_t label) {
    // The colours of labels 0 to 8, made once rather than for every pixel; every label above
    // them is white.
    static const struct Table {
        cv::Vec3b colours[blackLabel + 1];
        Table() {
            for (std::uint32_t label = 0; label <= blackLabel; ++label) {
                colours[label] = LabelPalette::twoImageRunColour(label);
            }
        }
    } table;
    const cv::Vec3b colour =
        label <= blackLabel ? table.colours[label] : LabelPalette::twoImageRunColour(label);
    unsigned char* pixel = rendering.ptr<unsigned char>(y) + x * 3;
    pixel[0] = colour[0];
    pixel[1] = colour[1];
    pixel[2] = colour[2];
}

cv::Mat blankRendering(const cv::Mat& image) {
    return cv::Mat(image.rows, image.cols, CV_8UC3, cv::Scalar::all(0));
}

}  // namespace tamrel
