#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "features/FeatureChannels.h"

namespace tamrel {

class RandomizedForest;
class WorkerPool;

// Pixels of one image to train on, in the order training visits them, column by column from
// the left and each column from the top: y x width + x of each, and its label.
struct TrainingPixels {
    std::vector<std::uint32_t> positions;
    std::vector<std::uint8_t> labels;
};

// Trains a forest on pixels of an image through the channels it reads: the image's bytes as
// they are, the bytes of its 16-bit samples made once for the whole image, or channels
// computed from the pixels around each, a strip of columns at a time. The pixels of a strip
// follow one another in the order of training, and a strip's channels are computed only over
// the rows and columns that hold pixels to train on, so that scribbles cost little. The
// channels of a pixel do not depend on the block they are computed in, so the forest is the
// same for any strip width and any number of threads.
class StripTrainer {
  public:
    // The bytes of channels a strip holds at most, its margins included, unless one of the
    // narrowest strips needs more.
    static constexpr std::size_t defaultStripBytes = std::size_t{32} << 20;
    static constexpr int narrowestStrip = 16;

    // `channels` must outlive the trainer. With `imageBytes`, the image's samples are read as
    // the forest's bytes and `channels` is not used.
    StripTrainer(const FeatureChannels& channels, bool imageBytes, int patchSide,
                 std::size_t stripBytes = defaultStripBytes);

    // Trains `forest` on `pixels` of `image`, the threads of `pool` sharing the work.
    void train(RandomizedForest& forest, const cv::Mat& image, const TrainingPixels& pixels,
               WorkerPool& pool) const;

  private:
    const FeatureChannels& channels;
    bool imageBytes;
    int patchSide;
    std::size_t stripBytes;
};

}  // namespace tamrel
