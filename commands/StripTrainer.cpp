#include "commands/StripTrainer.h"

#include <algorithm>

#include "features/Patch.h"
#include "forest/ForestTrainer.h"
#include "forest/SampleSource.h"
#include "forest/SplitMix.h"

namespace tamrel {

namespace {

// The pixels from `first` to `end` - 1, in `order` (their indices) or in their own order when
// it is empty, made into samples as training asks for them: the window of bytes around each,
// with its label. Pixel (x, y) of the image is pixel (x - originX, y - originY)
// of `bytes`, which holds the channels the forest reads.
class PixelSamples final : public SampleSource {
  public:
    PixelSamples(const TrainingPixels& pixels, int width, std::size_t first, std::size_t end,
                 const std::vector<std::uint32_t>& order, const cv::Mat& bytes, int originX,
                 int originY, int side, std::atomic<std::uint64_t>* progress)
        : pixels(pixels),
          width(static_cast<std::uint32_t>(width)),
          first(first),
          end(end),
          order(order),
          bytes(bytes),
          originX(originX),
          originY(originY),
          side(side),
          progress(progress) {}

    std::size_t size() const override { return end - first; }
    void fill(std::size_t from, std::size_t count, TrainingSample* out) const override {
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t index = order.empty() ? first + from + i : order[from + i];
            const std::uint32_t position = pixels.positions[index];
            out[i].window = patchWindow(bytes, static_cast<int>(position % width) - originX,
                                        static_cast<int>(position / width) - originY, side);
            out[i].label = pixels.labels[index];
        }
        if (progress != nullptr) {
            progress->fetch_add(count, std::memory_order_relaxed);
        }
    }

  private:
    const TrainingPixels& pixels;
    std::uint32_t width;
    std::size_t first;
    std::size_t end;
    const std::vector<std::uint32_t>& order;
    const cv::Mat& bytes;
    int originX;
    int originY;
    int side;
    std::atomic<std::uint64_t>* progress;
};

}  // namespace

StripTrainer::StripTrainer(const FeatureChannels& channels, bool imageBytes, int patchSide,
                           std::size_t stripBytes)
    : channels(channels), imageBytes(imageBytes), patchSide(patchSide), stripBytes(stripBytes) {}

void StripTrainer::shuffle(std::uint64_t seed, std::uint64_t first) {
    shuffled = true;
    shuffleSeed = seed;
    firstSample = first;
}

std::vector<std::uint32_t> StripTrainer::orderOf(std::size_t first, std::size_t end) const {
    if (!shuffled) {
        return {};
    }
    std::vector<std::uint32_t> order(end - first);
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = static_cast<std::uint32_t>(first + i);
    }
    // Fisher and Yates's shuffle, each index a 64-bit draw modulo the range, which favours no
    // index by more than the range over 2^64: no library distribution, whose draws differ
    // between implementations.
    std::uint64_t state = shuffleSeed;
    splitMix64(state);
    state ^= firstSample + first;
    for (std::size_t i = order.size(); i > 1; --i) {
        const auto j = static_cast<std::size_t>(splitMix64(state) % i);
        std::swap(order[i - 1], order[j]);
    }
    return order;
}

void StripTrainer::forEachBlock(
    const cv::Mat& image, const TrainingPixels& pixels, WorkerPool& pool,
    const std::function<void(const cv::Mat& bytes, int originX, int originY, std::size_t first,
                             std::size_t end)>& visit) const {
    const std::size_t count = pixels.positions.size();
    if (imageBytes || channels.halo() == 0) {
        // The image's own bytes, or channels of each pixel alone, made once for the whole
        // image and no larger than it.
        const cv::Mat bytes =
            imageBytes ? image
                       : channels.compute(image, cv::Rect(0, 0, image.cols, image.rows), 0, &pool);
        visit(bytes, 0, 0, 0, count);
        return;
    }
    const int margin = patchSide / 2;
    const auto width = static_cast<std::uint32_t>(image.cols);
    const std::size_t columnBytes =
        (static_cast<std::size_t>(image.rows) + 2 * static_cast<std::size_t>(margin)) *
        channels.channelCount();
    const int stripColumns = static_cast<int>(std::clamp<std::ptrdiff_t>(
        static_cast<std::ptrdiff_t>(stripBytes / columnBytes) - 2 * margin, narrowestStrip,
        std::max(image.cols, narrowestStrip)));
    const auto columnOf = [&](std::size_t i) {
        return static_cast<int>(pixels.positions[i] % width);
    };
    const auto rowOf = [&](std::size_t i) { return static_cast<int>(pixels.positions[i] / width); };
    std::size_t first = 0;
    while (first < count) {
        const int stripEnd = (columnOf(first) / stripColumns + 1) * stripColumns;
        std::size_t end = first;
        int top = rowOf(first);
        int bottom = top;
        while (end < count && columnOf(end) < stripEnd) {
            top = std::min(top, rowOf(end));
            bottom = std::max(bottom, rowOf(end));
            ++end;
        }
        const int left = columnOf(first);
        const cv::Rect block(left, top, columnOf(end - 1) - left + 1, bottom - top + 1);
        const cv::Mat bytes = channels.compute(image, block, margin, &pool);
        visit(bytes, left - margin, top - margin, first, end);
        first = end;
    }
}

void StripTrainer::train(ForestTrainer& trainer, const cv::Mat& image, const TrainingPixels& pixels,
                         WorkerPool& pool, std::atomic<std::uint64_t>* progress) const {
    forEachBlock(
        image, pixels, pool,
        [&](const cv::Mat& bytes, int originX, int originY, std::size_t first, std::size_t end) {
            const std::vector<std::uint32_t> order = orderOf(first, end);
            trainer.trainBatch(PixelSamples(pixels, image.cols, first, end, order, bytes, originX,
                                            originY, patchSide, progress),
                               pool);
        });
}

}  // namespace tamrel
