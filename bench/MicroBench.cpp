// tamrel-microbench: micro-benchmarks of the hot operations, on the program's own parameters
// (13 x 13 patches, ten trees of depth 12, nine labels) and a synthetic scene.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/Passes.h"
#include "features/Patch.h"
#include "forest/RandomGenerator.h"
#include "forest/RandomizedForest.h"
#include "forestfile/ForestWriter.h"
#include "tools/scene/SceneGenerator.h"

namespace {

using tamrel::Patch;
using tamrel::RandomizedForest;

constexpr std::uint32_t features = tamrel::patchSize * tamrel::patchSize * 3;

const tamrel::SceneGenerator::Scene& scene() {
    static const auto made = tamrel::SceneGenerator::generate(500, 500, 1);
    return made;
}

// The interior pixels of the scene in scan order.
const std::vector<cv::Point>& pixels() {
    static const std::vector<cv::Point> all = [] {
        std::vector<cv::Point> points;
        tamrel::scanInterior(scene().image.cols, scene().image.rows,
                             [&](int x, int y) { points.emplace_back(x, y); });
        return points;
    }();
    return all;
}

std::unique_ptr<RandomizedForest> newForest() {
    auto forest = std::make_unique<RandomizedForest>(9, true, 12, 10, features, 0.0, 255.0);
    tamrel::RandomGenerator::seed(1);
    forest->reset();
    return forest;
}

// The program's forest after training on every interior pixel of the scene.
RandomizedForest& grownForest() {
    static const std::unique_ptr<RandomizedForest> forest = [] {
        auto grown = newForest();
        for (const cv::Point& p : pixels()) {
            grown->train(Patch(scene().image, p.x, p.y, tamrel::patchSize),
                         tamrel::labelAt(scene().groundTruth, p.x, p.y));
        }
        return grown;
    }();
    return *forest;
}

std::string grownForestText() {
    std::ostringstream text;
    text << grownForest();
    return text.str();
}

// One component read of a patch, over a spread of indices.
void PatchValue(benchmark::State& state) {
    const Patch patch(scene().image, 100, 100, tamrel::patchSize);
    std::uint32_t index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(patch.value(index));
        index = (index + 97) % features;
    }
}
BENCHMARK(PatchValue);

// One test on a patch, as drawn: threshold and comparison tests mixed.
void SplitTestEvaluate(benchmark::State& state) {
    tamrel::RandomGenerator::seed(3);
    std::vector<tamrel::SplitTest> tests;
    for (int i = 0; i < 64; ++i) {
        tests.emplace_back(features, 0.0, 255.0);
    }
    const Patch patch(scene().image, 100, 100, tamrel::patchSize);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tests[i].evaluate(patch));
        i = (i + 1) % tests.size();
    }
}
BENCHMARK(SplitTestEvaluate);

// One training sample through the grown forest of ten trees of depth 12.
void TrainOneSample(benchmark::State& state) {
    RandomizedForest& forest = grownForest();
    std::size_t i = 0;
    for (auto _ : state) {
        const cv::Point& p = pixels()[i];
        forest.train(Patch(scene().image, p.x, p.y, tamrel::patchSize),
                     tamrel::labelAt(scene().groundTruth, p.x, p.y));
        i = (i + 7919) % pixels().size();
    }
}
BENCHMARK(TrainOneSample);

// One classification with the grown forest and label balancing, as the program classifies.
void ClassifyOneSample(benchmark::State& state) {
    RandomizedForest& forest = grownForest();
    forest.setBalanceLabels(true);
    std::size_t i = 0;
    for (auto _ : state) {
        const cv::Point& p = pixels()[i];
        benchmark::DoNotOptimize(
            forest.classify(Patch(scene().image, p.x, p.y, tamrel::patchSize)));
        i = (i + 7919) % pixels().size();
    }
}
BENCHMARK(ClassifyOneSample);

// Writing the grown forest's file text.
void SaveGrownForest(benchmark::State& state) {
    RandomizedForest& forest = grownForest();
    for (auto _ : state) {
        std::ostringstream text;
        text << forest;
        benchmark::DoNotOptimize(text.str().size());
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(grownForestText().size()));
}
BENCHMARK(SaveGrownForest)->Unit(benchmark::kMillisecond);

// Reading the grown forest's file text into a new forest.
void LoadGrownForest(benchmark::State& state) {
    const std::string text = grownForestText();
    for (auto _ : state) {
        RandomizedForest forest(2, false, 10, 10, 15, 0.0, 255.0);
        std::istringstream in(text);
        forest.load(in, "tamrel.rf");
        benchmark::DoNotOptimize(forest.getTreeCount());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(LoadGrownForest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
