#include "commands/StripTrainer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <opencv2/core.hpp>

#include "features/Patch.h"
#include "forest/ForestTrainer.h"
#include "forest/RandomizedForest.h"
#include "forestfile/ForestWriter.h"
#include "parallel/WorkerPool.h"

namespace tamrel {
namespace {

constexpr int side = 5;
constexpr int margin = side / 2;

// A colour picture of smooth blobs and noise, with labels that follow its green channel, and
// every `step`-th interior pixel of it to train on, in column order.
struct Fixture {
    cv::Mat image;
    TrainingPixels pixels;
};

Fixture fixtureOf(int width, int height, int step) {
    Fixture fixture{cv::Mat(height, width, CV_8UC3), {}};
    cv::RNG random(11);
    random.fill(fixture.image, cv::RNG::UNIFORM, 0, 256);
    for (int x = margin; x < width - margin; ++x) {
        for (int y = margin; y < height - margin; ++y) {
            if ((x * 7 + y) % step != 0) {
                continue;
            }
            fixture.pixels.positions.push_back(static_cast<std::uint32_t>(y * width + x));
            const cv::Vec3b pixel = fixture.image.at<cv::Vec3b>(y, x);
            fixture.pixels.labels.push_back(static_cast<std::uint8_t>(pixel[1] / 64));
        }
    }
    return fixture;
}

// A fresh forest of trees with streams of their own.
std::unique_ptr<RandomizedForest> freshForest(std::uint32_t channels) {
    ForestParameters parameters;
    parameters.labelCount = 4;
    parameters.balanceLabels = true;
    parameters.depth = 8;
    parameters.treeCount = 3;
    parameters.featureCount = side * side * channels;
    parameters.minValue = 0.0;
    parameters.maxValue = 255.0;
    return std::make_unique<RandomizedForest>(parameters, 21);
}

ForestTrainer freshTrainer(std::uint32_t channels) {
    return ForestTrainer(freshForest(channels));
}

std::string textOf(const RandomizedForest& forest) {
    std::ostringstream out;
    out << forest;
    return out.str();
}

// The multiscale channels of a colour image, with maps that spread their values.
FeatureChannels multiscaleChannels(const cv::Mat& image) {
    return FeatureChannels::fitted(FeatureKind::multiscale, image);
}

// Guards the strips: whatever their width, and with any number of threads, training through
// the channels of strips is training on the patches of the channels of the whole image, in
// column order.
TEST(StripTrainer, StripsOfAnyWidthTrainAsTheWholeImage) {
    const Fixture fixture = fixtureOf(70, 23, 3);
    const FeatureChannels channels = multiscaleChannels(fixture.image);
    const cv::Mat whole = channels.compute(
        fixture.image, cv::Rect(0, 0, fixture.image.cols, fixture.image.rows), margin);
    // The forest trained sample by sample, walking its trees.
    const std::unique_ptr<RandomizedForest> expected = freshForest(channels.channelCount());
    const auto width = static_cast<std::uint32_t>(fixture.image.cols);
    for (std::size_t i = 0; i < fixture.pixels.positions.size(); ++i) {
        const std::uint32_t position = fixture.pixels.positions[i];
        expected->train(Patch(whole, static_cast<int>(position % width) + margin,
                              static_cast<int>(position / width) + margin, side),
                        fixture.pixels.labels[i]);
    }
    // The narrowest strips, strips of a few dozen columns, and one strip for the image.
    const std::size_t column = (23 + 2 * margin) * std::size_t{channels.channelCount()};
    for (const std::size_t bytes : {std::size_t{1}, column * 40, StripTrainer::defaultStripBytes}) {
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(::testing::Message()
                         << bytes << " bytes a strip, " << threads << " threads");
            ForestTrainer forest = freshTrainer(channels.channelCount());
            WorkerPool pool(threads);
            StripTrainer(channels, false, side, bytes)
                .train(forest, fixture.image, fixture.pixels, pool);
            EXPECT_EQ(textOf(forest.getForest()), textOf(*expected));
        }
    }
}

// Guards the shuffled order: every pixel is still trained once; the order depends on the seed
// and on the samples trained before, and not on the number of threads.
TEST(StripTrainer, AShuffledOrderDependsOnTheSeedAndTheSamplesBefore) {
    const Fixture fixture = fixtureOf(40, 31, 1);
    const FeatureChannels channels = FeatureChannels::fitted(FeatureKind::patch, fixture.image);
    const auto trained = [&](bool imageBytes, std::uint64_t seed, std::uint64_t before,
                             unsigned threads) {
        ForestTrainer forest = freshTrainer(3);
        StripTrainer trainer(channels, imageBytes, side);
        trainer.shuffle(seed, before);
        WorkerPool pool(threads);
        trainer.train(forest, fixture.image, fixture.pixels, pool);
        return forest.release();
    };
    ForestTrainer columnTrainer = freshTrainer(3);
    WorkerPool one(1);
    StripTrainer(channels, true, side).train(columnTrainer, fixture.image, fixture.pixels, one);
    const RandomizedForest& columnOrder = columnTrainer.getForest();

    const std::unique_ptr<RandomizedForest> trainedFirst = trained(true, 5, 0, 1);
    const RandomizedForest& first = *trainedFirst;
    std::vector<double> counts(4, 0.0);
    for (const std::uint8_t label : fixture.pixels.labels) {
        counts[label] += 1.0;
    }
    for (std::uint32_t label = 0; label < 4; ++label) {
        // The label counts start at 1.
        EXPECT_EQ(first.getLabelHistogram().bin(label), counts[label] + 1.0);
    }
    EXPECT_EQ(textOf(*trained(true, 5, 0, 3)), textOf(first));
    EXPECT_EQ(textOf(*trained(false, 5, 0, 2)), textOf(first))
        << "the image's bytes, as they are or through identity maps";
    EXPECT_NE(textOf(first), textOf(columnOrder));
    EXPECT_NE(textOf(*trained(true, 6, 0, 1)), textOf(first));
    EXPECT_NE(textOf(*trained(true, 5, 1000, 1)), textOf(first));
}

}  // namespace
}  // namespace tamrel
