#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace tamrel {

/// Makes synthetic labelled scenes to train and check pixel labelling on.
///
/// A scene is a mosaic of irregular regions of nine labels; each label has its own colour and
/// texture, and three pairs of labels share a hue so that only their texture tells them apart.
/// All arithmetic is on integers so that a seed gives the same pixels on any machine.
class SceneGenerator {
  public:
    /// The number of labels of a scene; labels are 0 .. kLabelCount - 1.
    static constexpr int kLabelCount = 9;

    /// A colour image with its ground truth.
    struct Scene {
        cv::Mat image;        ///< CV_8UC3, BGR.
        cv::Mat groundTruth;  ///< CV_8UC3, the label in channel 0, zero in channels 1 and 2.
    };

    /// Makes a width x height scene from the seed; the same arguments always give the same
    /// pixels. Every label appears once the scene is about 100x100 pixels or larger. Throws
    /// std::invalid_argument when width or height is below 1.
    static Scene generate(int width, int height, std::uint64_t seed);
};

}  // namespace tamrel
