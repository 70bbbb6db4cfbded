/*
 * Answers posterior and label queries from a copy that the constructor makes: the flat layout when
 * the trees fit it, otherwise a copy of the whole forest. One of the two pointers is set and the
 * other stays null, and the queries branch on that. With a layout, a vector must yield a window of
 * the right shape or the query throws; without one, windows are wrapped as feature vectors and
 * walk the trees.
 */
#include "forest/ForestPredictor.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "features/WindowVector.h"
#include "forest/LeafNode.h"
#include "forest/RandomizedForest.h"

namespace tamrel {

namespace {

// The sums of the leaf counts below `node`, in `labelCount` bins.
std::vector<double> subtreeCounts(const RandomizedTree& node, std::uint32_t labelCount) {
    std::vector<double> sums(labelCount, 0.0);
    std::vector<const RandomizedTree*> pending{&node};
    while (!pending.empty()) {
        const RandomizedTree* at = pending.back();
        pending.pop_back();
        if (at->isLeaf()) {
            const Histogram& counts = *static_cast<const LeafNode*>(at)->getHistogram();
            // Bins that a shorter leaf lacks count as zero, and bins past labelCount are dropped.
            for (std::uint32_t i = 0; i < labelCount && i < counts.getSize(); ++i) {
                sums[i] += counts.bin(i);
            }
            continue;
        }
        for (const RandomizedTree* child : {at->getLeft(), at->getRight()}) {
            if (child != nullptr) {
                pending.push_back(child);
            }
        }
    }
    return sums;
}

// The forest's posterior, walked over its trees, with a missing child standing for the counts
// of its parent's subtree: the same operations as the layout's, in the same order.
Histogram parentCountsPosterior(const RandomizedForest& forest,
                                const IFeatureVector& featureVector) {
    const std::uint32_t labelCount = forest.getLabelCount();
    Histogram prior(forest.getLabelHistogram());
    prior.normalize();
    Histogram result(labelCount);
    Histogram distribution(labelCount);
    for (const RandomizedTree* root : forest.getTrees()) {
        const RandomizedTree* node = root;
        const RandomizedTree* last = root;
        while (node != nullptr && !node->isLeaf()) {
            // Stays one step behind node, so a walk that ends at a missing child still knows the
            // parent whose subtree stands in.
            last = node;
            node = node->getTest().evaluate(featureVector) ? node->getLeft() : node->getRight();
        }
        if (node != nullptr) {
            distribution = *static_cast<const LeafNode*>(node)->getHistogram();
        } else {
            const std::vector<double> sums = subtreeCounts(*last, labelCount);
            for (std::uint32_t i = 0; i < labelCount; ++i) {
                distribution.bin(i) = sums[i];
            }
        }
        // Dividing comes before normalizing: counts 8 and 2 with frequencies 0.8 and 0.2 become 10
        // and 10, then 0.5 each.
        if (forest.getBalanceLabels()) {
            distribution /= prior;
        }
        distribution.normalize();
        result += distribution;
    }
    // Multiplying by the reciprocal can round differently from dividing by the tree count; the
    // layout multiplies too, so the doubles agree.
    result *= 1.0 / static_cast<double>(forest.getTreeCount());
    return result;
}

}  // namespace

ForestPredictor::ForestPredictor(const RandomizedForest& forest, WindowShape shape,
                                 const PredictorOptions& options, const TreeTasks& tasks)
    : labelCount(forest.getLabelCount()), shape(shape), missingChild(options.missingChild) {
    const bool balance = options.balanceLabels.value_or(forest.getBalanceLabels());
    flat = FlatForest::make(forest.getTrees(), labelCount, forest.getLabelHistogram(), balance,
                            shape, options.missingChild, tasks);
    if (flat == nullptr) {
        walked = std::make_unique<RandomizedForest>(forest);
        // Set on the copy, so the caller's forest keeps its own switch.
        walked->setBalanceLabels(balance);
    }
}

// Defined here because the header only declares RandomizedForest, and destroying the pointer needs
// the complete type.
ForestPredictor::~ForestPredictor() = default;

bool ForestPredictor::flatWindow(const IFeatureVector& featureVector, ByteWindow& window) const {
    // The shape is compared last because byteWindow has to fill the window first.
    return flat != nullptr && featureVector.byteWindow(window) && window.shape == shape;
}

void ForestPredictor::posterior(const ByteWindow& window, double* result) const {
    if (flat != nullptr) {
        flat->posterior(window, result);
        return;
    }
    // This cannot recurse: without a layout the other overload goes straight to the tree walk.
    const Histogram histogram = posterior(WindowVector(window));
    std::copy(&histogram.bin(0), &histogram.bin(0) + labelCount, result);
}

Histogram ForestPredictor::posterior(const IFeatureVector& featureVector) const {
    ByteWindow window;
    if (flatWindow(featureVector, window)) {
        Histogram result(labelCount);
        flat->posterior(window, &result.bin(0));
        return result;
    }
    // A null copy here means a layout exists but could not take this vector.
    if (walked == nullptr) {
        throw std::invalid_argument(
            "a predictor laid out for windows of one shape was given "
            "a feature vector of another");
    }
    return missingChild == MissingChild::parentCounts
               ? parentCountsPosterior(*walked, featureVector)
               : walked->posterior(featureVector);
}

std::uint32_t ForestPredictor::classify(const IFeatureVector& featureVector) const {
    // The forests people use have a few labels; the posterior of a window then stays on the
    // stack.
    constexpr std::uint32_t stackBins = 64;
    ByteWindow window;
    // The label bound keeps the layout's writes inside bins: 64 labels fill it, while 65 take the
    // histogram path below.
    if (labelCount <= stackBins && flatWindow(featureVector, window)) {
        double bins[stackBins];
        flat->posterior(window, bins);
        return Histogram::argmaxOf(bins, labelCount);
    }
    return posterior(featureVector).argmax();
}

}  // namespace tamrel
