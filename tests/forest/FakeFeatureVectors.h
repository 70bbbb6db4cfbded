#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "features/IFeatureVector.h"
#include "features/Patch.h"
#include "forest/RandomGenerator.h"

namespace tamrel {

// A feature vector that holds its components.
class VectorFeatures : public IFeatureVector {
  public:
    explicit VectorFeatures(std::vector<double> values) : values(std::move(values)) {}

    std::unique_ptr<IFeatureVector> clone() const override {
        return std::make_unique<VectorFeatures>(*this);
    }
    double value(std::uint32_t index) const override { return values.at(index); }
    std::int32_t size() const override { return static_cast<std::int32_t>(values.size()); }

  private:
    std::vector<double> values;
};

// A feature vector that records the index of every component read, in order.
class CountingFeatures : public IFeatureVector {
  public:
    explicit CountingFeatures(std::vector<double> values) : values(std::move(values)) {}

    std::unique_ptr<IFeatureVector> clone() const override {
        return std::make_unique<CountingFeatures>(*this);
    }
    double value(std::uint32_t index) const override {
        reads.push_back(index);
        return values.at(index);
    }
    std::int32_t size() const override { return static_cast<std::int32_t>(values.size()); }

    const std::vector<std::uint32_t>& readIndices() const { return reads; }

  private:
    std::vector<double> values;
    mutable std::vector<std::uint32_t> reads;
};

// `count` whole-number components from 0 to 255, as a patch of an 8-bit image holds.
inline VectorFeatures randomFeatures(std::mt19937& engine, std::uint32_t count) {
    std::uniform_int_distribution<int> component(0, 255);
    std::vector<double> values(count);
    for (double& value : values) {
        value = component(engine);
    }
    return VectorFeatures(std::move(values));
}

// `count` vectors of `featureCount` random whole-number components, the same for the same seed.
inline std::vector<VectorFeatures> randomVectors(std::uint32_t seed, int count,
                                                 std::uint32_t featureCount) {
    std::mt19937 engine(seed);
    std::vector<VectorFeatures> vectors;
    for (int i = 0; i < count; ++i) {
        vectors.push_back(randomFeatures(engine, featureCount));
    }
    return vectors;
}

// A patch read through the plain interface, so that a forest walks and trains its trees as
// they are rather than through its layouts for patches.
class PlainVector final : public IFeatureVector {
  public:
    explicit PlainVector(const Patch& patch) : patch(patch) {}
    std::unique_ptr<IFeatureVector> clone() const override {
        return std::make_unique<PlainVector>(*this);
    }
    double value(std::uint32_t index) const override { return patch.value(index); }
    std::int32_t size() const override { return patch.size(); }

  private:
    const Patch& patch;
};

// An 8-bit three-channel image of noise, the same for the same seed.
inline cv::Mat randomImage(int width, int height, std::uint32_t seed) {
    RandomGenerator::seed(seed);
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width * 3; ++x) {
            image.ptr<unsigned char>(y)[x] = static_cast<unsigned char>(RandomGenerator::draw());
        }
    }
    return image;
}

}  // namespace tamrel
