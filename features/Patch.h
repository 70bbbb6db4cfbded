#pragma once

#include <cstddef>
#include <cstdint>

#include <opencv2/core/mat.hpp>

#include "features/ByteWindow.h"
#include "features/IFeatureVector.h"

namespace tamrel {

// The window onto the size x size patch of the 8-bit `image` centred on column x, row y: what
// Patch(image, x, y, size).byteWindow() gives, without the patch's table of offsets, for loops
// that only walk windows over many pixels.
inline ByteWindow patchWindow(const cv::Mat& image, int x, int y, int size) {
    ByteWindow window;
    window.origin = image.ptr<unsigned char>(y - size / 2) + (x - size / 2) * image.channels();
    window.rowStride = static_cast<std::ptrdiff_t>(image.step[0]);
    window.shape =
        WindowShape{static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(image.channels())};
    return window;
}

// The square neighbourhood of one pixel of an 8-bit image, presented as a feature vector of
// width x height x channels components (three for the colour images of the two-image run). A
// patch copies no pixels and does not own its image: every component is read from the image
// when it is asked for, so the image, and its pixels where they are, must outlive it.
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
    // One table lookup and one byte read: the table turns the flat index into the component's
    // byte offset from the patch's top-left pixel.
    double value(std::uint32_t index) const override { return byteAt(index); }
    // The component at the flat index as the byte it is.
    unsigned char byteAt(std::uint32_t index) const { return origin[offsets[index]]; }
    std::int32_t size() const override { return width * height * channels; }
    // The patch as a window onto the image's bytes.
    bool byteWindow(ByteWindow& window) const override;

    // Channel `channel` of the pixel dx columns right of and dy rows below the top-left corner.
    double pixel(int dx, int dy, int channel) const {
        const int row = y - height / 2 + dy;
        const int column = x - width / 2 + dx;
        return image->ptr<unsigned char>(row)[column * channels + channel];
    }

  private:
    // The byte offset of every component for patches of this size on images of this row
    // length and channel count. Tables are made once per shape and thread, and kept.
    static const std::uint32_t* offsetTable(int width, int height, int channels,
                                            std::size_t rowBytes);

    int x;
    int y;
    int width;
    int height;
    int channels;
    const cv::Mat* image;
    // The patch's top-left pixel in the image.
    const unsigned char* origin;
    const std::uint32_t* offsets;
};

}  // namespace tamrel
