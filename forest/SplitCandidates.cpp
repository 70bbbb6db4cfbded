/*
 * Tallies, for every candidate test of a growing leaf, which labels fall on its two sides, and
 * picks the test that separates them best. Both forms of count run each test on the sample and add
 * its weight to one cell of a flat array, which holds a left row and then a right row per
 * candidate. best() works from those rows alone and changes nothing, so it can be asked between
 * samples.
 */
#include "forest/SplitCandidates.h"

#include <cmath>

#include "histogram/Histogram.h"

namespace tamrel {

namespace {

// The entropy, in nats, of labels counted `counts[0 .. size - 1]`, with their sum `total`.
double entropy(const double* counts, std::uint32_t size, double total) {
    if (total <= 0.0) {
        return 0.0;
    }
    double sum = 0.0;
    for (std::uint32_t i = 0; i < size; ++i) {
        // A label with no count adds nothing; without this check, 0 times the logarithm of 0 would
        // turn the sum into NaN.
        if (counts[i] > 0.0) {
            const double p = counts[i] / total;
            sum -= p * std::log(p);
        }
    }
    return sum;
}

}  // namespace

SplitCandidates::SplitCandidates(std::uint32_t count, std::uint32_t labelCount,
                                 std::uint32_t featureCount, double minValue, double maxValue,
                                 RandomStream& stream)
    : labelCount(labelCount), counts(std::size_t{count} * 2 * labelCount, 0.0) {
    tests.reserve(count);
    for (std::uint32_t c = 0; c < count; ++c) {
        tests.emplace_back(featureCount, minValue, maxValue, stream);
    }
}

SplitCandidates::SplitCandidates(std::vector<SplitTest> tests, std::uint32_t labelCount,
                                 std::vector<double> counts, double seen)
    : tests(std::move(tests)), labelCount(labelCount), counts(std::move(counts)), seen(seen) {}

void SplitCandidates::count(const IFeatureVector& featureVector, std::uint32_t label,
                            std::uint32_t times) {
    const std::uint32_t bin = Histogram::wrapIndex(label, labelCount);
    const auto weight = static_cast<double>(times);
    for (std::size_t c = 0; c < tests.size(); ++c) {
        add(c, tests[c].evaluate(featureVector), bin, weight);
    }
    seen += weight;
}

void SplitCandidates::placeFor(WindowShape shape) {
    placedFor = shape;
    places.clear();
    // Indices run through the whole square of one channel after another, while the window's bytes
    // interleave the channels. With side 16 and 3 channels, index 300 is position 44 of channel 1:
    // row 2, byte 12 * 3 + 1 = 37.
    const std::uint32_t area = shape.side * shape.side;
    const auto place = [&](std::uint32_t index, std::uint32_t& row, std::uint32_t& column) {
        const std::uint32_t within = index % area;
        row = within / shape.side;
        column = (within % shape.side) * shape.channels + index / area;
    };
    for (const SplitTest& test : tests) {
        Places at{};
        place(test.getFirstIndex(), at.firstRow, at.firstColumn);
        place(test.getSecondIndex(), at.secondRow, at.secondColumn);
        places.push_back(at);
    }
}

void SplitCandidates::count(const ByteWindow& window, std::uint32_t label, std::uint32_t times) {
    // The places hold for one shape at a time, so samples that alternate between shapes have them
    // worked out again at each change. The row stride may differ freely, as it is applied at the
    // read.
    if (places.empty() || placedFor != window.shape) {
        placeFor(window.shape);
    }
    const std::uint32_t bin = Histogram::wrapIndex(label, labelCount);
    const auto weight = static_cast<double>(times);
    const auto byteAt = [&](std::uint32_t row, std::uint32_t column) {
        return static_cast<double>(
            window.origin[static_cast<std::ptrdiff_t>(row) * window.rowStride + column]);
    };
    for (std::size_t c = 0; c < tests.size(); ++c) {
        const SplitTest& test = tests[c];
        const Places& at = places[c];
        const double first = byteAt(at.firstRow, at.firstColumn);
        // As SplitTest::evaluate: a comparison when the kind's lowest bit is set.
        const bool left = (test.getKind() & 1u) != 0 ? byteAt(at.secondRow, at.secondColumn) > first
                                                     : first < test.getThreshold();
        add(c, left, bin, weight);
    }
    seen += weight;
}

int SplitCandidates::best() const {
    int chosen = -1;
    // A gain must exceed this, so that rounding error does not pass for one. Left counts 3 and 1
    // against right counts 1 and 3 gain 0.693 - 0.562 = 0.131 nats.
    double bestGain = 1e-12;
    std::vector<double> all(labelCount);
    for (std::uint32_t c = 0; c < tests.size(); ++c) {
        const double* left = sideCounts(c, 0);
        const double* right = sideCounts(c, 1);
        double leftTotal = 0.0;
        double rightTotal = 0.0;
        for (std::uint32_t i = 0; i < labelCount; ++i) {
            all[i] = left[i] + right[i];
            leftTotal += left[i];
            rightTotal += right[i];
        }
        const double total = leftTotal + rightTotal;
        // A test with everything on one side separates nothing. Skipping it also keeps a total of
        // 0, before any sample, out of the divisions below.
        if (leftTotal <= 0.0 || rightTotal <= 0.0) {
            continue;
        }
        const double gain = entropy(all.data(), labelCount, total) -
                            (leftTotal / total) * entropy(left, labelCount, leftTotal) -
                            (rightTotal / total) * entropy(right, labelCount, rightTotal);
        if (gain > bestGain) {
            bestGain = gain;
            chosen = static_cast<int>(c);
        }
    }
    return chosen;
}

void SplitCandidates::growLabelCount(std::uint32_t count) {
    if (count <= labelCount) {
        return;
    }
    // Rows get longer, so the counts move: from 2 labels to 3, label 1 of row 3 goes from element
    // 7 to element 10.
    std::vector<double> grown(tests.size() * 2 * std::size_t{count}, 0.0);
    for (std::size_t row = 0; row < tests.size() * 2; ++row) {
        for (std::uint32_t i = 0; i < labelCount; ++i) {
            grown[row * count + i] = counts[row * labelCount + i];
        }
    }
    // The array and labelCount change together, since add and sideCounts find a row by labelCount.
    counts = std::move(grown);
    labelCount = count;
}

}  // namespace tamrel
