#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "features/AffineMap.h"
#include "features/FeatureKind.h"
#include "features/LabConversion.h"

namespace tamrel {

class WorkerPool;

// The stack of 8-bit channels that a forest's windows read at every pixel, computed from an
// 8- or 16-bit image of one to four channels, block by block.
//
// The image's values first go through their channel's input map, v x scale + offset, which
// brings them to 0..255 (the identity for 8-bit images). Then:
//
// - `patch`: the channels are the image's channels, mapped and rounded to bytes; an 8-bit image
//   through identity maps gives its own bytes.
// - `multiscale`: the mapped values, as floats clamped to 0..255, become base channels. An image
//   of three or four channels has its first three (blue, green, red, in OpenCV's order) turned
//   into CIE L*a*b* from values scaled to 0..1, L* being 0..100 and a*, b* about -128..127,
//   by cv::cvtColor or by LabFormula as the LabConversion says; a fourth channel stays a base
//   channel of its own. One or two channels are base
//   channels as they are. Every base channel gives four features at each of the scales
//   sigma = 0.5, 1, 2, 4, 8 and 16 pixels: its Gaussian smoothing at sigma, the gradient
//   magnitude of that smoothing times sigma, and the larger and the smaller eigenvalue of the
//   smoothing's Hessian times sigma^2 (the factors make the derivatives of one structure
//   comparable across scales). Each feature becomes a byte through its channel's feature map.
//
//   Channel order: channel = base x 24 + scale x 4 + feature, with base 0..3 (L*, a*, b*, then
//   the fourth channel, or the image's channels in their order), scale 0..5 for sigma 0.5 to
//   16, and feature 0 smoothing, 1 gradient magnitude, 2 larger eigenvalue, 3 smaller one.
//
//   The smoothing uses a Gaussian kernel cut at ceil(3 sigma) pixels, normalised to sum 1, and
//   the derivatives central differences of the smoothing: (s[x+1] - s[x-1]) / 2,
//   s[x+1] - 2 s[x] + s[x-1], and the mixed one ((s[x+1,y+1] - s[x-1,y+1]) - (s[x+1,y-1] -
//   s[x-1,y-1])) / 4. Both mirror the image at its edges as cv::BORDER_REFLECT_101 does.
//
// The channels of a pixel do not depend on the block they are computed in: compute() gives
// bytes identical to those of the whole image, computed at once, at every pixel of any block,
// and identical for any number of threads. The filters are this class's own, and the colour
// conversion is run on fixed runs of columns, so that no pixel's value can depend on where
// its block puts it in a vector register or in a loop's remainder. The filters' vector loops,
// four or eight lanes wide as the processor allows, add and multiply as the scalar code does,
// without fused multiply-adds, so the bytes are also the same on any x86-64 processor.
class FeatureChannels {
  public:
    // The scales of `multiscale`, in channel order.
    static constexpr double scales[] = {0.5, 1.0, 2.0, 4.0, 8.0, 16.0};
    static constexpr int scaleCount = 6;
    static constexpr int featuresPerScale = 4;

    // Channels of `kind` for images of `inputChannels` channels (1 to 4) of depth `inputDepth`
    // (CV_8U or CV_16U), with one input map per input channel and, for `multiscale`, one
    // feature map per output channel (none for `patch`), colours converted by `lab`. Throws
    // std::invalid_argument for any other count, channel number or depth.
    FeatureChannels(FeatureKind kind, int inputChannels, int inputDepth,
                    std::vector<AffineMap> inputMaps, std::vector<AffineMap> featureMaps,
                    LabConversion lab = LabConversion::opencvTables);

    // The number of output channels of `kind` for images of `inputChannels` channels: as many
    // for `patch`, 24 per channel for `multiscale`. Throws std::invalid_argument unless
    // inputChannels is 1 to 4.
    static std::uint32_t channelCountFor(FeatureKind kind, int inputChannels);

    // The channels with their maps fitted to `image` (the first training image, 8- or 16-bit,
    // 1 to 4 channels). Input maps are the identity for 8-bit images and, for 16-bit ones,
    // span each channel's 0.1 and 99.9 percentiles, counted exactly. Feature maps span each
    // output channel's 0.1 and 99.9 percentiles over a regular grid of at most 100 000 of the
    // image's pixels, computed tile by tile so that memory stays bounded. The p percentile of
    // n values is the one at rank round(p x (n - 1)), from 0, in ascending order. The result
    // depends on the image only, not on the pool; an empty image, or one of another depth or
    // channel count, is refused with std::invalid_argument.
    static FeatureChannels fitted(FeatureKind kind, const cv::Mat& image,
                                  WorkerPool* pool = nullptr,
                                  LabConversion lab = LabConversion::opencvTables);

    std::uint32_t channelCount() const { return channelCountFor(featureKind, channels); }

    // How many pixels beyond a block the filters read: 0 for `patch`, the widest kernel's
    // reach plus one for the derivatives for `multiscale`.
    int halo() const;

    // The channels of `block` widened by `margin` pixels on every side, as a
    // CV_8UC(channelCount()) matrix of (block.width + 2 margin) x (block.height + 2 margin)
    // pixels with the channels of a pixel side by side, as ByteWindow reads them. Where the
    // widened block reaches past the image's edges the values are those mirrored there, as
    // cv::BORDER_REFLECT_101 mirrors (the edge pixel not repeated): the bytes are exactly
    // those of the channels of the whole image, bordered by cv::copyMakeBorder with
    // BORDER_REFLECT_101, over the widened block. `image` is the whole image and must have
    // this object's depth and channel count; `block` must be non-empty and lie inside it and
    // `margin` must not be negative, else std::invalid_argument. Memory beyond the result
    // stays in proportion to the block widened by margin and halo. With a pool, rows are
    // shared among its threads; the bytes do not depend on it.
    cv::Mat compute(const cv::Mat& image, cv::Rect block, int margin,
                    WorkerPool* pool = nullptr) const;

    FeatureKind kind() const { return featureKind; }
    int inputChannels() const { return channels; }
    int inputDepth() const { return depth; }
    const std::vector<AffineMap>& inputMaps() const { return inputs; }
    const std::vector<AffineMap>& featureMaps() const { return features; }
    LabConversion labConversion() const { return lab; }

  private:
    FeatureKind featureKind;
    int channels;
    int depth;
    std::vector<AffineMap> inputs;
    std::vector<AffineMap> features;
    LabConversion lab;
};

}  // namespace tamrel
