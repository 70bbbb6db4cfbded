#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "features/FeatureChannels.h"

namespace tamrel {

class ForestTrainer;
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
// channels of a pixel do not depend on the block they are computed in, so that in the order
// of training the forest is the same for any strip width, and for any number of threads in
// any order. Strips are as wide as the image's height and channels make them, so that a
// shuffled order too is the same from run to run.
class StripTrainer {
  public:
    // The bytes of channels a strip holds at most, its margins included, unless one of the
    // narrowest strips needs more.
    static constexpr std::size_t defaultStripBytes = std::size_t{16} << 20;
    static constexpr int narrowestStrip = 16;

    // `channels` must outlive the trainer. With `imageBytes`, the image's samples are read as
    // the forest's bytes and `channels` is not used.
    StripTrainer(const FeatureChannels& channels, bool imageBytes, int patchSide,
                 std::size_t stripBytes = defaultStripBytes);

    // Visits the pixels of each strip (of the whole image when its channels are made at
    // once) in an order shuffled from `seed` instead of column by column: the pixels that a
    // leaf sees first then come from all over the strip, not from its first columns, which
    // matters to leaves that choose their split from the first samples they see. The order
    // of a strip depends on the seed and on `firstSample`, the number of samples trained
    // before the image, and on nothing else.
    void shuffle(std::uint64_t seed, std::uint64_t firstSample);

    // Trains the forest of `trainer` on `pixels` of `image`, the threads of `pool` sharing the
    // work. With `progress`, the samples made for training are added to it as they are made,
    // a few hundred at a time, a batch ahead of their training at most.
    void train(ForestTrainer& trainer, const cv::Mat& image, const TrainingPixels& pixels,
               WorkerPool& pool, std::atomic<std::uint64_t>* progress = nullptr) const;

    // Calls visit(bytes, originX, originY, first, end) for each block of the channels that
    // training reads, in column order: the whole image's when its channels are made at once,
    // otherwise a strip's. Pixels first to end - 1 of `pixels` lie in the block, and pixel
    // (x, y) of the image is pixel (x - originX, y - originY) of `bytes`.
    void forEachBlock(const cv::Mat& image, const TrainingPixels& pixels, WorkerPool& pool,
                      const std::function<void(const cv::Mat& bytes, int originX, int originY,
                                               std::size_t first, std::size_t end)>& visit) const;

  private:
    // The order in which the pixels from `first` to `end` - 1 are visited: their indices
    // shuffled, or none when they are visited in their own order (a list of a million indices
    // per picture would only be written to be read back).
    std::vector<std::uint32_t> orderOf(std::size_t first, std::size_t end) const;

    const FeatureChannels& channels;
    bool imageBytes;
    int patchSide;
    std::size_t stripBytes;
    bool shuffled = false;
    std::uint64_t shuffleSeed = 0;
    std::uint64_t firstSample = 0;
};

}  // namespace tamrel
