#include "histogram/Histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "histogram/HistogramOperationError.h"
#include "support/HistogramBins.h"

namespace tamrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Histogram makeHistogram(const std::vector<double>& values) {
    Histogram histogram(static_cast<std::uint32_t>(values.size()));
    for (std::uint32_t i = 0; i < values.size(); ++i) {
        histogram.bin(i) = values[i];
    }
    return histogram;
}

using test::binsOf;

// Compares bin by bin so that NaN bins count as equal to NaN.
void expectBins(const Histogram& histogram, const std::vector<double>& expected) {
    ASSERT_EQ(histogram.getSize(), expected.size());
    for (std::uint32_t i = 0; i < expected.size(); ++i) {
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(histogram.bin(i))) << "bin " << i;
        } else {
            EXPECT_EQ(histogram.bin(i), expected[i]) << "bin " << i;
        }
    }
}

std::string text(const Histogram& histogram) {
    std::ostringstream out;
    out << histogram;
    return out.str();
}

// Guards the state of a new histogram: zero bins, total 1.0, argmax on the first bin.
TEST(Histogram, NewHistogramHasZeroBinsAndTotalOne) {
    const Histogram histogram(4);
    EXPECT_EQ(histogram.getSize(), 4u);
    expectBins(histogram, {0.0, 0.0, 0.0, 0.0});
    EXPECT_EQ(histogram.sum(), 0.0);
    EXPECT_EQ(histogram.getTotal(), 1.0);
    EXPECT_EQ(histogram.argmax(), 0u);
}

// Guards that the sum adds the bins from bin 0 upward, which fixes its rounding.
TEST(Histogram, SumAddsFromBinZeroUpward) {
    // 1 + 1e16 rounds back to 1e16, so the forward sum is 0; any other order gives 1.
    EXPECT_EQ(makeHistogram({1.0, 1e16, -1e16}).sum(), 0.0);
    EXPECT_EQ(makeHistogram({-1e16, 1e16, 1.0}).sum(), 1.0);
}

// Guards normalization: the bins are divided by their sum, which is kept as total.
TEST(Histogram, NormalizeDividesBySumAndRecordsIt) {
    Histogram histogram = makeHistogram({1.0, 1.0, 2.0});
    Histogram& result = histogram.normalize();
    EXPECT_EQ(&result, &histogram);
    EXPECT_EQ(histogram.getTotal(), 4.0);
    expectBins(histogram, {0.25, 0.25, 0.5});
}

// Guards the 1e-9 guard: sums at or below it, and NaN sums, leave the bins as they are.
TEST(Histogram, NormalizeSkipsTinySums) {
    struct Case {
        const char* name;
        std::vector<double> bins;
        std::vector<double> expectedBins;
        double expectedTotal;
    };
    const std::vector<Case> cases = {
        {"all zero", {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 0.0},
        {"sum exactly 1e-9", {1e-9, 0.0, 0.0}, {1e-9, 0.0, 0.0}, 1e-9},
        {"negative sum", {-1.0, 0.5, 0.0}, {-1.0, 0.5, 0.0}, -0.5},
        {"NaN sum", {kNaN, 1.0, 1.0}, {kNaN, 1.0, 1.0}, kNaN},
        {"sum just above 1e-9", {2e-9, 0.0, 2e-9}, {0.5, 0.0, 0.5}, 4e-9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Histogram histogram = makeHistogram(c.bins);
        histogram.normalize();
        expectBins(histogram, c.expectedBins);
        if (std::isnan(c.expectedTotal)) {
            EXPECT_TRUE(std::isnan(histogram.getTotal()));
        } else {
            EXPECT_EQ(histogram.getTotal(), c.expectedTotal);
        }
    }
}

// Guards argmax: the first largest bin wins, and bins at or below -1.0 or NaN never do.
TEST(Histogram, ArgmaxPicksFirstLargestBinAboveMinusOne) {
    EXPECT_EQ(Histogram::noLabel, 4294967295u);
    struct Case {
        const char* name;
        std::vector<double> bins;
        std::uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"tie goes to the first", {0.2, 0.5, 0.5}, 1},
        {"single bin", {0.0}, 0},
        {"last bin largest", {0.1, 0.2, 0.3}, 2},
        {"empty", {}, Histogram::noLabel},
        {"all -1.0 or below", {-1.0, -1.0, -7.5}, Histogram::noLabel},
        {"all NaN", {kNaN, kNaN, kNaN}, Histogram::noLabel},
        {"just above -1.0", {-1.0, -0.999999}, 1},
        {"NaN before a number", {kNaN, -0.5, kNaN}, 1},
        {"negative infinity", {-std::numeric_limits<double>::infinity()}, Histogram::noLabel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(makeHistogram(c.bins).argmax(), c.expected);
    }
}

// Guards wrap-around access: large indices wrap modulo the size, the top ones count back.
TEST(Histogram, BinWrapsAround) {
    Histogram histogram = makeHistogram({0, 1, 2, 3, 4, 5, 6, 7, 8});
    const Histogram& constant = histogram;
    const struct {
        std::uint32_t index;
        std::uint32_t expected;
    } cases[] = {{0, 0}, {8, 8}, {9, 0}, {19, 1}, {4294967295u, 8}, {4294967287u, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(&histogram.bin(c.index), &histogram.bin(0) + c.expected);
        EXPECT_EQ(constant.bin(c.index), static_cast<double>(c.expected));
    }
    histogram.bin(4294967295u) = 42.0;
    EXPECT_EQ(histogram.bin(8), 42.0);
}

// Guards that every index reaches bin ((index + size) mod 2^32) mod size, including the indices
// near 2^32 at which index + size wraps.
TEST(Histogram, BinFollowsWrapFormulaAcrossTheIndexRange) {
    const std::uint64_t twoTo32 = std::uint64_t{1} << 32;
    const std::uint32_t sizes[] = {1, 2, 3, 7, 9, 10, 13, 256, 1000, 65537, 1u << 20};
    for (const std::uint32_t size : sizes) {
        Histogram histogram(size);
        const std::uint64_t s = size;
        const std::uint64_t indices[] = {0,
                                         1,
                                         s - 1,
                                         s,
                                         s + 1,
                                         2 * s - 1,
                                         2 * s,
                                         12345,
                                         (std::uint64_t{1} << 31) - 1,
                                         std::uint64_t{1} << 31,
                                         twoTo32 - 2 * s,
                                         twoTo32 - s - 1,
                                         twoTo32 - s,
                                         twoTo32 - s + 1,
                                         twoTo32 - 2,
                                         twoTo32 - 1};
        for (const std::uint64_t wide : indices) {
            const auto index = static_cast<std::uint32_t>(wide);
            const std::uint64_t expected = ((wide + s) % twoTo32) % s;
            SCOPED_TRACE("size " + std::to_string(size) + ", index " + std::to_string(index));
            EXPECT_EQ(static_cast<std::uint64_t>(&histogram.bin(index) - &histogram.bin(0)),
                      expected);
        }
    }
}

// Guards element-wise addition: each bin gains the other's bin, the other and total stay.
TEST(Histogram, AddIsElementWise) {
    Histogram histogram = makeHistogram({1.0, 2.0, 3.0});
    const Histogram other = makeHistogram({0.5, -2.0, 10.0});
    Histogram& result = histogram += other;
    EXPECT_EQ(&result, &histogram);
    expectBins(histogram, {1.5, 0.0, 13.0});
    expectBins(other, {0.5, -2.0, 10.0});
    EXPECT_EQ(histogram.getTotal(), 1.0);
}

// Guards the 1e-10 guard of division: divisor bins at or below it leave their bin unchanged.
TEST(Histogram, DivisionSkipsTinyDivisors) {
    Histogram histogram = makeHistogram({3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0});
    const Histogram divisor = makeHistogram({0.0, 1e-10, 2e-10, -4.0, kNaN, 2.0, 0.5});
    Histogram& result = histogram /= divisor;
    EXPECT_EQ(&result, &histogram);
    expectBins(histogram, {3.0, 3.0, 3.0 / 2e-10, 3.0, 3.0, 1.5, 6.0});
    expectBins(divisor, {0.0, 1e-10, 2e-10, -4.0, kNaN, 2.0, 0.5});
    EXPECT_EQ(histogram.getTotal(), 1.0);
}

// Guards that += and /= on histograms of different sizes throw before changing either side.
TEST(Histogram, SizeMismatchThrowsAndChangesNothing) {
    const std::vector<double> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<double> two = {0.5, 4.0};
    struct Case {
        const char* name;
        std::vector<double> left;
        std::vector<double> right;
        bool divide;
    };
    const std::vector<Case> cases = {
        {"9 += 2", nine, two, false}, {"2 += 9", two, nine, false}, {"9 /= 2", nine, two, true},
        {"2 /= 9", two, nine, true},  {"0 += 2", {}, two, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Histogram left = makeHistogram(c.left);
        Histogram right = makeHistogram(c.right);
        left.normalize();
        const double leftTotal = left.getTotal();
        const std::vector<double> leftBins = binsOf(left);
        if (c.divide) {
            EXPECT_THROW(left /= right, HistogramOperationError);
        } else {
            EXPECT_THROW(left += right, HistogramOperationError);
        }
        expectBins(left, leftBins);
        expectBins(right, c.right);
        EXPECT_EQ(left.getTotal(), leftTotal);
        EXPECT_EQ(right.getTotal(), 1.0);
    }
}

// Guards that the error is a plain std::exception carrying the standard default text.
TEST(Histogram, OperationErrorIsStandardExceptionWithDefaultText) {
    Histogram nine(9);
    const Histogram two(2);
    try {
        nine += two;
        FAIL() << "no exception thrown";
    } catch (const std::exception& error) {
        EXPECT_NE(dynamic_cast<const HistogramOperationError*>(&error), nullptr);
        EXPECT_STREQ(error.what(), std::exception().what());
    }
}

// Guards assignment between sizes: the target takes the other's size, bins and total.
TEST(Histogram, AssignmentTakesSizeBinsAndTotal) {
    Histogram two = makeHistogram({1.0, 3.0});
    two.normalize();  // total 4
    Histogram nine = makeHistogram({1, 2, 3, 4, 5, 6, 7, 8, 9});

    Histogram& result = nine = two;
    EXPECT_EQ(&result, &nine);
    expectBins(nine, {0.25, 0.75});
    EXPECT_EQ(nine.getTotal(), 4.0);

    const Histogram nineSource = makeHistogram({1, 2, 3, 4, 5, 6, 7, 8, 9});
    Histogram widened(1);
    widened = nineSource;
    expectBins(widened, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(widened.getTotal(), 1.0);

    Histogram& self = two;
    two = self;
    expectBins(two, {0.25, 0.75});
    EXPECT_EQ(two.getTotal(), 4.0);
}

// Guards that copies own their bins: changing one side never shows through on the other.
TEST(Histogram, CopiesAreIndependent) {
    Histogram original = makeHistogram({1.0, 2.0, 5.0});
    original.normalize();  // total 8

    Histogram copied(original);
    EXPECT_EQ(copied.getTotal(), 8.0);
    Histogram assigned(3);
    assigned = original;

    original.bin(0) = 100.0;
    copied.bin(1) = 200.0;
    assigned.bin(2) = 300.0;
    expectBins(original, {100.0, 0.25, 0.625});
    expectBins(copied, {0.125, 200.0, 0.625});
    expectBins(assigned, {0.125, 0.25, 300.0});
}

// Guards scaling and filling: every bin changes, total does not, and calls chain.
TEST(Histogram, FillAndScaleChangeEveryBinButNotTotal) {
    Histogram histogram = makeHistogram({1.0, -2.0, 0.5});
    Histogram& scaled = histogram *= 2.5;
    EXPECT_EQ(&scaled, &histogram);
    expectBins(histogram, {2.5, -5.0, 1.25});
    EXPECT_EQ(histogram.getTotal(), 1.0);

    Histogram uniform(4);
    uniform.fill(1.0).normalize();
    expectBins(uniform, {0.25, 0.25, 0.25, 0.25});
    EXPECT_EQ(uniform.getTotal(), 4.0);
    uniform.fill(3.0) *= 0.5;
    expectBins(uniform, {1.5, 1.5, 1.5, 1.5});
    EXPECT_EQ(uniform.getTotal(), 4.0);
}

// Guards the text form: every bin followed by one space, nothing before, between or after.
TEST(Histogram, TextFormIsEachBinFollowedByOneSpace) {
    EXPECT_EQ(text(makeHistogram({1.0, 0.5, 2.0})), "1 0.5 2 ");
    EXPECT_EQ(text(Histogram(0)), "");
    EXPECT_EQ(text(makeHistogram({1.0 / 3.0, 1234567.5, -0.0001})),
              "0.333333 1.23457e+06 -0.0001 ");

    std::ostringstream chained;
    chained << makeHistogram({7.0}) << "|" << makeHistogram({8.0, 9.0}) << "|";
    EXPECT_EQ(chained.str(), "7 |8 9 |");
}

// Guards the round trip: reading the written text restores the bins to six significant digits
// and changes neither the reader's size nor its total.
TEST(Histogram, TextRoundTripRestoresBinsAndKeepsReaderTotal) {
    const std::vector<double> values = {0.0,       1.0,   0.5,  1.0 / 3.0, 2.0 / 7.0,
                                        1234.5678, -3.25, 1e-7, 98765432.0};
    const Histogram written = makeHistogram(values);
    Histogram reader = makeHistogram({1, 1, 1, 1, 1, 1, 1, 1, 5});
    reader.normalize();  // total 13

    std::istringstream in(text(written));
    in >> reader;
    EXPECT_FALSE(in.fail());
    EXPECT_EQ(reader.getSize(), 9u);
    EXPECT_EQ(reader.getTotal(), 13.0);
    for (std::uint32_t i = 0; i < values.size(); ++i) {
        EXPECT_NEAR(reader.bin(i), values[i], std::abs(values[i]) * 5e-6) << "bin " << i;
    }
}

// Guards that a read which runs out or hits a non-number leaves the stream failed for the
// caller, after filling the bins that came before it.
TEST(Histogram, FailedReadLeavesStreamFailed) {
    const struct {
        const char* input;
        std::vector<double> readBins;
    } cases[] = {{"1 2 oops 4", {1.0, 2.0}}, {"1 2", {1.0, 2.0}}, {"", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Histogram reader(4);
        std::istringstream in(c.input);
        in >> reader;
        EXPECT_TRUE(in.fail());
        for (std::uint32_t i = 0; i < c.readBins.size(); ++i) {
            EXPECT_EQ(reader.bin(i), c.readBins[i]) << "bin " << i;
        }
        EXPECT_EQ(reader.getTotal(), 1.0);
    }

    Histogram first(2);
    Histogram second(2);
    std::istringstream in("1 2 3 4 ");
    in >> first >> second;
    EXPECT_FALSE(in.fail());
    expectBins(first, {1.0, 2.0});
    expectBins(second, {3.0, 4.0});
}

}  // namespace
}  // namespace tamrel
