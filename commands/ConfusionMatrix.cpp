/*
 * Counts pixels by true label and given label in a square table and derives quality measures from
 * its sums. The truth comes first in count() and the classified label second, so a row sum is the
 * support of a label and a column sum is how often it was given. Ratios whose divisor is zero come
 * back as nullopt, not as 0.
 */
#include "commands/ConfusionMatrix.h"

namespace tamrel {

// The product is taken in std::size_t, because in 32 bits it would wrap from 65536 labels on.
ConfusionMatrix::ConfusionMatrix(std::uint32_t labelCount)
    : labelCount(labelCount), counts(std::size_t{labelCount} * labelCount, 0) {}

// Cells are added by position, so they correspond only if both matrices have the same label count.
void ConfusionMatrix::add(const ConfusionMatrix& other) {
    for (std::size_t i = 0; i < counts.size() && i < other.counts.size(); ++i) {
        counts[i] += other.counts[i];
    }
}

std::uint64_t ConfusionMatrix::total() const {
    std::uint64_t sum = 0;
    for (const std::uint64_t count : counts) {
        sum += count;
    }
    return sum;
}

std::uint64_t ConfusionMatrix::truthCount(std::uint32_t label) const {
    std::uint64_t sum = 0;
    for (std::uint32_t classified = 0; classified < labelCount; ++classified) {
        sum += count(label, classified);
    }
    return sum;
}

std::uint64_t ConfusionMatrix::classifiedCount(std::uint32_t label) const {
    std::uint64_t sum = 0;
    for (std::uint32_t truth = 0; truth < labelCount; ++truth) {
        sum += count(truth, label);
    }
    return sum;
}

std::optional<double> ConfusionMatrix::accuracy() const {
    const std::uint64_t all = total();
    if (all == 0) {
        return std::nullopt;
    }
    std::uint64_t right = 0;
    for (std::uint32_t label = 0; label < labelCount; ++label) {
        right += count(label, label);
    }
    return static_cast<double>(right) / static_cast<double>(all);
}

std::optional<double> ConfusionMatrix::precision(std::uint32_t label) const {
    const std::uint64_t classified = classifiedCount(label);
    if (classified == 0) {
        return std::nullopt;
    }
    return static_cast<double>(count(label, label)) / static_cast<double>(classified);
}

std::optional<double> ConfusionMatrix::recall(std::uint32_t label) const {
    const std::uint64_t truth = truthCount(label);
    if (truth == 0) {
        return std::nullopt;
    }
    return static_cast<double>(count(label, label)) / static_cast<double>(truth);
}

std::optional<double> ConfusionMatrix::iou(std::uint32_t label) const {
    const std::uint64_t both = count(label, label);
    // The diagonal cell is in both sums, so it is taken off once: 10 true, 8 classified and 6 in
    // both give 12, an IoU of 0.5.
    const std::uint64_t either = truthCount(label) + classifiedCount(label) - both;
    if (either == 0) {
        return std::nullopt;
    }
    return static_cast<double>(both) / static_cast<double>(either);
}

std::uint64_t ConfusionMatrix::support(std::uint32_t label) const {
    return truthCount(label);
}

std::optional<double> ConfusionMatrix::meanIou() const {
    double sum = 0.0;
    std::uint32_t labels = 0;
    for (std::uint32_t label = 0; label < labelCount; ++label) {
        // A label neither present nor given has no IoU and is left out of the mean: 0.5, 0.7 and
        // one such label give 0.6.
        if (const auto value = iou(label)) {
            sum += *value;
            ++labels;
        }
    }
    if (labels == 0) {
        return std::nullopt;
    }
    return sum / labels;
}

}  // namespace tamrel
