#pragma once

#include <opencv2/core/mat.hpp>

#include "features/IFeatureVector.h"

namespace tamrel {

// The square neighbourhood of one pixel of an 8-bit three-channel image, presented as a feature
// vector of width x height x 3 components. A patch copies no pixels and does not own its image:
// every component is read from the image when it is asked for, so the image must outlive it.
//
// Components are laid out channel by channel, each channel row by row from the top:
// index = channel x width x height + dy x width + dx.
class Patch final : public IFeatureVector {
  public:
    // A size x size patch centred on column x, row y. For an even size the centre is the pixel
    // right of and below the middle.
    Patch(const cv::Mat& image, int x, int y, int size);
    ~Patch() override;

    std::unique_ptr<IFeatureVector> clone() const override;
    double value(std::uint32_t index) const override;
    std::int32_t size() const override { return width * height * 3; }

    // Channel `channel` of the pixel dx columns right of and dy rows below the top-left corner.
    double pixel(int dx, int dy, int channel) const {
        const int row = y - height / 2 + dy;
        const int column = x - width / 2 + dx;
        return image->ptr<unsigned char>(row)[column * 3 + channel];
    }

  private:
    int x;
    int y;
    int width;
    int height;
    const cv::Mat* image;
};

}  // namespace tamrel
