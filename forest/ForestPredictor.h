#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "features/ByteWindow.h"
#include "features/IFeatureVector.h"
#include "forest/FlatForest.h"
#include "forest/MissingChild.h"
#include "forest/TreeTasks.h"
#include "histogram/Histogram.h"

namespace tamrel {

class RandomizedForest;

// How a predictor turns the trees' leaves into a posterior.
struct PredictorOptions {
    // Whether each leaf's counts are divided by the labels' training frequencies; the forest's
    // own switch when not given.
    std::optional<bool> balanceLabels;
    // What a tree whose walk ends at a missing child contributes.
    MissingChild missingChild = MissingChild::uniform;
};

// The way to classify many feature vectors with a forest: made from the forest in one
// explicit step (RandomizedForest::makePredictor), it keeps a copy of everything it needs and
// no reference to the forest, so nothing done to the forest afterwards can reach it. It
// answers for the forest as it was when made, with exactly the forest's posterior. Several
// threads may classify with one predictor.
//
// Windows of the shape it was made for are walked through a FlatForest, laid out for them; a
// forest whose trees do not fit that layout is walked through a copy of its trees, which then
// serves feature vectors of any kind. A predictor laid out for a shape takes windows of that
// shape only, and throws std::invalid_argument for anything else.
class ForestPredictor {
  public:
    // The trees are laid out by `tasks` (TreeTasks), the same predictor for any.
    ForestPredictor(const RandomizedForest& forest, WindowShape shape,
                    const PredictorOptions& options = {}, const TreeTasks& tasks = {});
    ~ForestPredictor();
    ForestPredictor(const ForestPredictor&) = delete;
    ForestPredictor& operator=(const ForestPredictor&) = delete;

    std::uint32_t getLabelCount() const { return labelCount; }
    WindowShape getShape() const { return shape; }

    // Writes the posterior of `window`, which must have this predictor's shape, into
    // result[0 .. labelCount - 1]. Throws HistogramOperationError, as the forest's posterior
    // does, when a leaf reached has another number of bins than the label count.
    void posterior(const ByteWindow& window, double* result) const;
    // The posterior of any feature vector, as a histogram.
    Histogram posterior(const IFeatureVector& featureVector) const;
    // The first most probable label of `featureVector`, as the forest's classify gives it.
    std::uint32_t classify(const IFeatureVector& featureVector) const;

  private:
    // The window of `featureVector` when it is one of this predictor's shape that the layout
    // walks.
    bool flatWindow(const IFeatureVector& featureVector, ByteWindow& window) const;

    std::uint32_t labelCount;
    WindowShape shape;
    // The layout for windows of the shape, or null when the trees do not fit it.
    std::unique_ptr<FlatForest> flat;
    // A copy of the forest, with the predictor's balancing switch, for what the layout does not
    // serve, and the rule it is walked by.
    std::unique_ptr<RandomizedForest> walked;
    MissingChild missingChild;
};

}  // namespace tamrel
