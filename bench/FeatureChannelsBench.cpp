// Micro-benchmarks of the multiscale feature channels on one thread: the cost per pixel of
// computing a 512 x 512 colour scene in the blocks a run computes it in, and of fitting the
// maps to it, with colours converted either way (the argument: 0 OpenCV's tables, 1 the
// formula).

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "features/FeatureChannels.h"
#include "tools/scene/SceneGenerator.h"

namespace {

using tamrel::FeatureChannels;
using tamrel::FeatureKind;

// The windows' margin: half of a 13-pixel window.
constexpr int margin = 6;

const cv::Mat& colourScene() {
    static const cv::Mat image = tamrel::SceneGenerator::generate(512, 512, 4).image;
    return image;
}

// The scene's channels with colours converted by OpenCV's tables (argument 0) or by the formula
// (argument 1).
tamrel::LabConversion conversionOf(const benchmark::State& state) {
    return state.range(0) == 0 ? tamrel::LabConversion::opencvTables
                               : tamrel::LabConversion::formula;
}

const FeatureChannels& sceneChannels(tamrel::LabConversion lab) {
    static const FeatureChannels byTables = FeatureChannels::fitted(
        FeatureKind::multiscale, colourScene(), nullptr, tamrel::LabConversion::opencvTables);
    static const FeatureChannels byFormula = FeatureChannels::fitted(
        FeatureKind::multiscale, colourScene(), nullptr, tamrel::LabConversion::formula);
    return lab == tamrel::LabConversion::formula ? byFormula : byTables;
}

// Computes the whole scene in blocks of `width` x `height` pixels, each widened by the margin,
// and reports the time per pixel of the scene.
void computeInBlocks(benchmark::State& state, int width, int height) {
    cv::setNumThreads(0);
    const cv::Mat& image = colourScene();
    const FeatureChannels& channels = sceneChannels(conversionOf(state));
    for (auto _ : state) {
        for (int y = 0; y < image.rows; y += height) {
            for (int x = 0; x < image.cols; x += width) {
                const cv::Rect block =
                    cv::Rect(x, y, width, height) & cv::Rect(0, 0, image.cols, image.rows);
                benchmark::DoNotOptimize(channels.compute(image, block, margin).data);
            }
        }
    }
    state.counters["per_pixel"] = benchmark::Counter(
        static_cast<double>(image.total()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Blocks of 256 columns by the full height.
void MultiscaleColumnBlocks(benchmark::State& state) {
    computeInBlocks(state, 256, colourScene().rows);
}
BENCHMARK(MultiscaleColumnBlocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Blocks of 64 rows by the full width.
void MultiscaleRowBlocks(benchmark::State& state) {
    computeInBlocks(state, colourScene().cols, 64);
}
BENCHMARK(MultiscaleRowBlocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The whole scene as one block, without the halo's overlap.
void MultiscaleWholeImage(benchmark::State& state) {
    computeInBlocks(state, colourScene().cols, colourScene().rows);
}
BENCHMARK(MultiscaleWholeImage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Fitting the maps to the scene, which it samples whole.
void MultiscaleFitted(benchmark::State& state) {
    cv::setNumThreads(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(FeatureChannels::fitted(FeatureKind::multiscale, colourScene(),
                                                         nullptr, conversionOf(state))
                                     .featureMaps()
                                     .data());
    }
}
BENCHMARK(MultiscaleFitted)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
