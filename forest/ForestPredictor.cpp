#include "forest/ForestPredictor.h"

#include <algorithm>
#include <stdexcept>

#include "features/WindowVector.h"
#include "forest/RandomizedForest.h"

namespace tamrel {

ForestPredictor::ForestPredictor(const RandomizedForest& forest, WindowShape shape,
                                 const PredictorOptions& options)
    : labelCount(forest.getLabelCount()), shape(shape) {
    const bool balance = options.balanceLabels.value_or(forest.getBalanceLabels());
    flat =
        FlatForest::make(forest.getTrees(), labelCount, forest.getLabelHistogram(), balance, shape);
    if (flat == nullptr) {
        walked = std::make_unique<RandomizedForest>(forest);
        walked->setBalanceLabels(balance);
    }
}

ForestPredictor::~ForestPredictor() = default;

bool ForestPredictor::flatWindow(const IFeatureVector& featureVector, ByteWindow& window) const {
    return flat != nullptr && featureVector.byteWindow(window) && window.shape == shape;
}

void ForestPredictor::posterior(const ByteWindow& window, double* result) const {
    if (flat != nullptr) {
        flat->posterior(window, result);
        return;
    }
    const Histogram histogram = walked->posterior(WindowVector(window));
    std::copy(&histogram.bin(0), &histogram.bin(0) + labelCount, result);
}

Histogram ForestPredictor::posterior(const IFeatureVector& featureVector) const {
    ByteWindow window;
    if (flatWindow(featureVector, window)) {
        Histogram result(labelCount);
        flat->posterior(window, &result.bin(0));
        return result;
    }
    if (walked == nullptr) {
        throw std::invalid_argument(
            "a predictor laid out for windows of one shape was given "
            "a feature vector of another");
    }
    return walked->posterior(featureVector);
}

std::uint32_t ForestPredictor::classify(const IFeatureVector& featureVector) const {
    // The forests people use have a few labels; the posterior of a window then stays on the
    // stack.
    constexpr std::uint32_t stackBins = 64;
    ByteWindow window;
    if (labelCount <= stackBins && flatWindow(featureVector, window)) {
        double bins[stackBins];
        flat->posterior(window, bins);
        return Histogram::argmaxOf(bins, labelCount);
    }
    return posterior(featureVector).argmax();
}

}  // namespace tamrel
