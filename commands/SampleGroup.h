#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "commands/StripTrainer.h"

namespace tamrel {

class ForestTrainer;
class WorkerPool;

// The samples of one or more images gathered to be trained in one shuffled order: the blocks
// of bytes their windows read (an image's channels, or a strip's), and for every sample its
// block, its pixel and its label. Leaves that choose their split decide from the first samples
// they see, so those should come from all over every picture, not from its first columns or
// from the first picture.
class SampleGroup {
  public:
    // The bytes a group may hold, channels and samples together, before it is trained: a
    // 512 x 512 colour picture's multiscale channels take 19 MiB, so the pictures of most runs
    // fit in one group and are shuffled all together.
    static constexpr std::size_t budgetBytes = std::size_t{128} << 20;

    explicit SampleGroup(int patchSide) : patchSide(patchSide) {}

    // Adds a block of bytes and the samples of it: pixels first to end - 1 of `pixels` of an
    // image `width` pixels wide, pixel (x, y) of which is pixel (x - originX, y - originY) of
    // `bytes`.
    void add(const cv::Mat& bytes, int originX, int originY, const TrainingPixels& pixels,
             int width, std::size_t first, std::size_t end);

    // The bytes that adding a block of `bytes` and `samples` samples would hold.
    static std::size_t bytesOf(const cv::Mat& bytes, std::size_t samples);
    std::size_t heldBytes() const { return held; }
    std::size_t size() const { return samples.size(); }
    bool empty() const { return samples.empty(); }

    // Trains the forest of `trainer` on every sample, in an order shuffled from `seed` and
    // `firstSample` (the number of samples the model was trained on before the group's), the
    // threads of `pool` sharing the work; then empties the group. The order is the same from
    // run to run and for any number of threads. With `progress`, the samples made for
    // training are added to it as they are made.
    void train(ForestTrainer& trainer, std::uint64_t seed, std::uint64_t firstSample,
               WorkerPool& pool, std::atomic<std::uint64_t>* progress = nullptr);

  private:
    struct Block {
        cv::Mat bytes;
        int originX;
        int originY;
    };
    struct Sample {
        std::uint32_t block;
        std::uint32_t x;
        std::uint32_t y;
        std::uint32_t label;
    };

    int patchSide;
    std::vector<Block> blocks;
    std::vector<Sample> samples;
    std::size_t held = 0;
};

}  // namespace tamrel
