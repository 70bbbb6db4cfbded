#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "features/IFeatureVector.h"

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

}  // namespace tamrel
