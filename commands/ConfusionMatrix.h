#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tamrel {

// Counts of (true label, classified label) pairs over labels 0 to labelCount - 1, and the
// measures of agreement computed from them.
class ConfusionMatrix {
  public:
    explicit ConfusionMatrix(std::uint32_t labelCount);

    void add(std::uint32_t truth, std::uint32_t classified) {
        ++counts[std::size_t{truth} * labelCount + classified];
    }
    std::uint64_t count(std::uint32_t truth, std::uint32_t classified) const {
        return counts[std::size_t{truth} * labelCount + classified];
    }
    std::uint32_t getLabelCount() const { return labelCount; }
    // Adds the counts of `other`, a matrix of as many labels.
    void add(const ConfusionMatrix& other);

    std::uint64_t total() const;
    // The share of pixels classified as their truth; none without pixels.
    std::optional<double> accuracy() const;
    // Of the pixels classified as `label`, the share that are; none when none are.
    std::optional<double> precision(std::uint32_t label) const;
    // Of the pixels that are `label`, the share classified so; none when none are.
    std::optional<double> recall(std::uint32_t label) const;
    // Intersection over union of the pixels that are and those classified `label`; none when
    // both are empty.
    std::optional<double> iou(std::uint32_t label) const;
    // The pixels that are `label`.
    std::uint64_t support(std::uint32_t label) const;
    // The mean IoU over the labels that have one.
    std::optional<double> meanIou() const;

  private:
    std::uint64_t truthCount(std::uint32_t label) const;
    std::uint64_t classifiedCount(std::uint32_t label) const;

    std::uint32_t labelCount;
    std::vector<std::uint64_t> counts;
};

}  // namespace tamrel
