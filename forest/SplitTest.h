#pragma once

#include <cstdint>
#include <iosfwd>

#include "features/IFeatureVector.h"
#include "forest/RandomStream.h"

namespace tamrel {

// The random binary test of an inner node. A threshold test (kind 0) is true when the component
// at firstIndex is below threshold; a comparison test (kind 1) is true when the component at
// secondIndex is greater than the one at firstIndex. Only the lowest bit of kind counts.
class SplitTest {
  public:
    // featureCount 1, values 0 to 255, both indices 0, threshold 0, kind 0; nothing drawn.
    SplitTest();
    // Stores the three values and, when featureCount exceeds 1, draws the test from the
    // process-wide generator.
    SplitTest(std::uint32_t featureCount, double minValue, double maxValue);
    // The same, drawing from `stream`.
    SplitTest(std::uint32_t featureCount, double minValue, double maxValue, RandomStream& stream);
    // A test with every member given.
    SplitTest(std::uint32_t featureCount, double minValue, double maxValue,
              std::uint32_t firstIndex, std::uint32_t secondIndex, double threshold,
              std::uint32_t kind);

    // Draws two different indices below featureCount, a threshold from minValue to maxValue
    // and a kind, four draws per attempt, from the process-wide generator. Needs a
    // featureCount of at least 2.
    void randomize();
    // The same, drawing from `stream`.
    void randomize(RandomStream& stream);

    // Applies the test: one component read for a threshold test, two for a comparison.
    bool evaluate(const IFeatureVector& featureVector) const { return evaluateOn(featureVector); }

    // The same for any type with the feature vector's value(index).
    template <typename Vector>
    bool evaluateOn(const Vector& featureVector) const {
        if (kind & 1u) {
            const double first = featureVector.value(firstIndex);
            const double second = featureVector.value(secondIndex);
            return second > first;
        }
        return featureVector.value(firstIndex) < threshold;
    }

    std::uint32_t getFeatureCount() const { return featureCount; }
    double getMinValue() const { return minValue; }
    double getMaxValue() const { return maxValue; }
    std::uint32_t getFirstIndex() const { return firstIndex; }
    std::uint32_t getSecondIndex() const { return secondIndex; }
    double getThreshold() const { return threshold; }
    std::uint32_t getKind() const { return kind; }

    bool operator==(const SplitTest& other) const;
    bool operator!=(const SplitTest& other) const { return !(*this == other); }

    // The text form: the seven members in declaration order, each followed by one space.
    friend std::ostream& operator<<(std::ostream& out, const SplitTest& test);
    // Reads the seven members in the same order; stops at the first failed read.
    friend std::istream& operator>>(std::istream& in, SplitTest& test);

  private:
    // What evaluate reads comes first, so that a tree node's visit touches one cache line; the
    // text form keeps its own order.
    std::uint32_t firstIndex = 0;
    std::uint32_t secondIndex = 0;
    double threshold = 0.0;
    std::uint32_t kind = 0;
    std::uint32_t featureCount;
    double minValue;
    double maxValue;
};

}  // namespace tamrel
