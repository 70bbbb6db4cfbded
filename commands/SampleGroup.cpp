#include "commands/SampleGroup.h"

#include <utility>

#include "features/Patch.h"
#include "forest/ForestTrainer.h"
#include "forest/SampleSource.h"
#include "forest/SplitMix.h"

namespace tamrel {

std::size_t SampleGroup::bytesOf(const cv::Mat& bytes, std::size_t samples) {
    return bytes.total() * bytes.elemSize() + samples * sizeof(Sample);
}

void SampleGroup::add(const cv::Mat& bytes, int originX, int originY, const TrainingPixels& pixels,
                      int width, std::size_t first, std::size_t end) {
    const auto block = static_cast<std::uint32_t>(blocks.size());
    blocks.push_back({bytes, originX, originY});
    const auto stride = static_cast<std::uint32_t>(width);
    for (std::size_t i = first; i < end; ++i) {
        const std::uint32_t position = pixels.positions[i];
        samples.push_back({block, position % stride, position / stride, pixels.labels[i]});
    }
    held += bytesOf(bytes, end - first);
}

void SampleGroup::train(ForestTrainer& trainer, std::uint64_t seed, std::uint64_t firstSample,
                        WorkerPool& pool, std::atomic<std::uint64_t>* progress) {
    // Fisher and Yates's shuffle, each index a 64-bit draw modulo the range, which favours no
    // index by more than the range over 2^64: no library distribution, whose draws differ
    // between implementations. The stream depends on the seed and on the samples before.
    std::uint64_t state = seed;
    splitMix64(state);
    state ^= firstSample * 0xD1B54A32D192ED03ULL;
    for (std::size_t i = samples.size(); i > 1; --i) {
        const auto j = static_cast<std::size_t>(splitMix64(state) % i);
        std::swap(samples[i - 1], samples[j]);
    }

    // The samples in that order, made into windows as training asks for them.
    class Shuffled final : public SampleSource {
      public:
        Shuffled(const SampleGroup& group, std::atomic<std::uint64_t>* progress)
            : group(group), progress(progress) {}
        std::size_t size() const override { return group.samples.size(); }
        void fill(std::size_t from, std::size_t count, TrainingSample* out) const override {
            for (std::size_t i = 0; i < count; ++i) {
                const Sample& sample = group.samples[from + i];
                const Block& block = group.blocks[sample.block];
                Patch(block.bytes, static_cast<int>(sample.x) - block.originX,
                      static_cast<int>(sample.y) - block.originY, group.patchSide)
                    .byteWindow(out[i].window);
                out[i].label = sample.label;
            }
            if (progress != nullptr) {
                progress->fetch_add(count, std::memory_order_relaxed);
            }
        }

      private:
        const SampleGroup& group;
        std::atomic<std::uint64_t>* progress;
    };
    trainer.trainBatch(Shuffled(*this, progress), pool);
    blocks.clear();
    samples.clear();
    held = 0;
}

}  // namespace tamrel
