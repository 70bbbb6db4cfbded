#pragma once

#include <cstdint>
#include <vector>

#include "features/IFeatureVector.h"
#include "forest/RandomStream.h"
#include "forest/SplitTest.h"

namespace tamrel {

// The candidate tests of a growing leaf and the label counts of the samples it has seen on
// either side of each. Memory: count x (2 x labelCount counts of eight bytes, a test of 40
// bytes and 16 bytes of where it reads in a window), freed when the leaf splits.
class SplitCandidates {
  public:
    // `count` tests drawn from `stream` for featureCount components of the value range.
    SplitCandidates(std::uint32_t count, std::uint32_t labelCount, std::uint32_t featureCount,
                    double minValue, double maxValue, RandomStream& stream);
    // Tests and counts as read from a model file: counts[c * 2 * labelCount + side *
    // labelCount + label], side 0 for left; `seen` is what the samples weigh in all.
    SplitCandidates(std::vector<SplitTest> tests, std::uint32_t labelCount,
                    std::vector<double> counts, double seen);

    // Counts a sample of `label`, `times` over, on its side of every candidate.
    void count(const IFeatureVector& featureVector, std::uint32_t label, std::uint32_t times);
    // The same for a sample that is a window of bytes, read directly.
    void count(const ByteWindow& window, std::uint32_t label, std::uint32_t times);

    // The candidate whose split of the samples seen gains the most information (the entropy
    // of their labels less the weighted entropies of the two sides), the first of equals;
    // -1 when none gains anything, as when all samples have one label.
    int best() const;

    // Gives the leaves room for more labels: counts of 0 for them.
    void growLabelCount(std::uint32_t count);

    const std::vector<SplitTest>& getTests() const { return tests; }
    // The counts of candidate c on the left (side 0) or right (side 1), labelCount of them.
    const double* sideCounts(std::uint32_t c, int side) const {
        return counts.data() + (std::size_t{c} * 2 + static_cast<std::size_t>(side)) * labelCount;
    }
    std::uint32_t getLabelCount() const { return labelCount; }
    const std::vector<double>& getCounts() const { return counts; }
    // The samples seen, each as often as it counted.
    double getSeen() const { return seen; }

  private:
    // Where a test's components lie in a window of the shape they were worked out for: rows
    // down and bytes along the row.
    struct Places {
        std::uint32_t firstRow;
        std::uint32_t firstColumn;
        std::uint32_t secondRow;
        std::uint32_t secondColumn;
    };
    void placeFor(WindowShape shape);
    void add(std::size_t candidate, bool left, std::uint32_t bin, double weight) {
        counts[(candidate * 2 + (left ? 0 : 1)) * labelCount + bin] += weight;
    }

    std::vector<SplitTest> tests;
    std::vector<Places> places;
    WindowShape placedFor;
    std::uint32_t labelCount;
    std::vector<double> counts;
    double seen = 0.0;
};

}  // namespace tamrel
