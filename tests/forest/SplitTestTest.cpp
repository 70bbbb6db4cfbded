#include "forest/SplitTest.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "forest/FakeFeatureVectors.h"
#include "forest/RandomGenerator.h"

namespace tamrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The members that one randomize draws, worked out by hand from the generator.
struct HandDrawn {
    std::uint32_t firstIndex;
    std::uint32_t secondIndex;
    double threshold;
    std::uint32_t kind;
    int attempts;
};

// Draws attempts of four values from the generator as a test for featureCount components and
// the range [minValue, maxValue] is drawn, until the two indices differ.
HandDrawn drawByHand(std::uint32_t featureCount, double minValue, double maxValue) {
    HandDrawn drawn{};
    do {
        const std::uint32_t d1 = RandomGenerator::draw();
        const std::uint32_t d2 = RandomGenerator::draw();
        const std::uint32_t d3 = RandomGenerator::draw();
        const std::uint32_t d4 = RandomGenerator::draw();
        drawn.firstIndex = d1 % featureCount;
        drawn.secondIndex = d2 % featureCount;
        drawn.threshold = (d3 / 32767.0) * (maxValue - minValue) + minValue;
        drawn.kind = d4 % 2;
        ++drawn.attempts;
    } while (drawn.firstIndex == drawn.secondIndex);
    return drawn;
}

void expectMembers(const SplitTest& test, const HandDrawn& drawn) {
    EXPECT_EQ(test.getFirstIndex(), drawn.firstIndex);
    EXPECT_EQ(test.getSecondIndex(), drawn.secondIndex);
    EXPECT_EQ(test.getThreshold(), drawn.threshold);
    EXPECT_EQ(test.getKind(), drawn.kind);
}

std::string textOf(const SplitTest& test) {
    std::ostringstream out;
    out << test;
    return out.str();
}

// Guards that a test for fewer than two components draws nothing (one index could never
// differ from the other, so a draw would never end).
TEST(SplitTest, NoDrawsBelowTwoFeatures) {
    for (const std::uint32_t featureCount : {0u, 1u}) {
        SCOPED_TRACE(featureCount);
        RandomGenerator::seed(11);
        const std::uint64_t before = RandomGenerator::state();
        const SplitTest test(featureCount, -2.0, 7.0);
        EXPECT_EQ(RandomGenerator::state(), before);
        EXPECT_EQ(test.getFeatureCount(), featureCount);
        EXPECT_EQ(test.getMinValue(), -2.0);
        EXPECT_EQ(test.getMaxValue(), 7.0);
    }
}

// Guards that with two components the two indices are always 0 and 1, in either order.
TEST(SplitTest, TwoFeaturesAlwaysGiveBothIndices) {
    RandomGenerator::seed(5);
    bool sawZeroFirst = false;
    bool sawOneFirst = false;
    for (int i = 0; i < 2000; ++i) {
        const SplitTest test(2, 0.0, 255.0);
        ASSERT_LT(test.getFirstIndex(), 2u) << "test " << i;
        ASSERT_EQ(test.getFirstIndex() + test.getSecondIndex(), 1u) << "test " << i;
        (test.getFirstIndex() == 0 ? sawZeroFirst : sawOneFirst) = true;
    }
    EXPECT_TRUE(sawZeroFirst);
    EXPECT_TRUE(sawOneFirst);
}

// Guards the invariants of every drawn test: different indices below the feature count, kind
// 0 or 1, threshold inside the range with both ends included.
TEST(SplitTest, DrawnTestsKeepTheirInvariants) {
    struct Case {
        std::uint32_t featureCount;
        double minValue;
        double maxValue;
    };
    const Case cases[] = {
        {3, 0.0, 255.0},    {13, 0.0, 255.0},  {507, 0.0, 255.0},
        {40000, -1.0, 1.0}, {507, 42.0, 42.0}, {std::numeric_limits<std::uint32_t>::max(), 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "featureCount " << c.featureCount << ", range ["
                                          << c.minValue << ", " << c.maxValue << "]");
        bool sawKind[2] = {false, false};
        for (std::uint32_t seed = 1; seed <= 300; ++seed) {
            RandomGenerator::seed(seed);
            for (int i = 0; i < 10; ++i) {
                SplitTest test(c.featureCount, c.minValue, c.maxValue);
                ASSERT_LT(test.getFirstIndex(), c.featureCount) << "seed " << seed;
                ASSERT_LT(test.getSecondIndex(), c.featureCount) << "seed " << seed;
                ASSERT_NE(test.getFirstIndex(), test.getSecondIndex()) << "seed " << seed;
                ASSERT_LE(test.getKind(), 1u) << "seed " << seed;
                ASSERT_GE(test.getThreshold(), c.minValue) << "seed " << seed;
                ASSERT_LE(test.getThreshold(), c.maxValue) << "seed " << seed;
                sawKind[test.getKind()] = true;
            }
        }
        EXPECT_TRUE(sawKind[0] && sawKind[1]);
    }
}

// Guards the draw order and formulas of randomize, and that it uses exactly four draws per
// attempt: the constructor's test equals one worked out by hand from the same generator state.
TEST(SplitTest, RandomizeUsesFourDrawsPerAttemptInOrder) {
    struct Case {
        std::uint32_t featureCount;
        double minValue;
        double maxValue;
    };
    const Case cases[] = {{2, 0.0, 255.0}, {3, -3.5, 12.25}, {507, 0.0, 255.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "featureCount " << c.featureCount);
        int repeated = 0;
        for (std::uint32_t seed = 1; seed <= 200; ++seed) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            RandomGenerator::seed(seed);
            const std::uint64_t before = RandomGenerator::state();
            const HandDrawn drawn = drawByHand(c.featureCount, c.minValue, c.maxValue);
            const std::uint64_t afterByHand = RandomGenerator::state();
            RandomGenerator::restore(before);
            const SplitTest test(c.featureCount, c.minValue, c.maxValue);
            expectMembers(test, drawn);
            ASSERT_EQ(RandomGenerator::state(), afterByHand);
            repeated += drawn.attempts > 1 ? 1 : 0;
        }
        if (c.featureCount == 2) {
            // Half the first attempts draw equal indices; the check above covered repeats.
            EXPECT_GT(repeated, 0);
        }
    }
}

// Guards that an attempt with equal indices is thrown away whole: the test takes all four
// members of the next attempt, four draws later.
TEST(SplitTest, RepeatedAttemptDrawsFourMore) {
    std::uint32_t seed = 1;
    for (;; ++seed) {
        RandomGenerator::seed(seed);
        const std::uint32_t first = RandomGenerator::draw() % 2;
        const std::uint32_t second = RandomGenerator::draw() % 2;
        if (first == second) {
            break;
        }
        ASSERT_LT(seed, 1000u) << "no seed repeats its first attempt";
    }
    RandomGenerator::seed(seed);
    const HandDrawn drawn = drawByHand(2, 0.0, 255.0);
    ASSERT_GE(drawn.attempts, 2);
    const std::uint64_t afterByHand = RandomGenerator::state();

    RandomGenerator::seed(seed);
    SplitTest test(2, 0.0, 255.0);
    expectMembers(test, drawn);
    EXPECT_EQ(RandomGenerator::state(), afterByHand);

    // randomize on an existing test draws the same way.
    RandomGenerator::seed(seed);
    test.randomize();
    expectMembers(test, drawn);
    EXPECT_EQ(RandomGenerator::state(), afterByHand);
}

// Guards both ends of the threshold range: a third draw of 0 gives minValue and one of 32767
// gives maxValue exactly. The generator's stream is searched for such a draw and the test is
// drawn from the state three draws before it.
TEST(SplitTest, ThresholdReachesBothEndsOfTheRange) {
    struct Case {
        std::uint32_t thirdDraw;
        double minValue;
        double maxValue;
        double expected;
    };
    const Case cases[] = {
        {0, 0.0, 255.0, 0.0},
        {RandomGenerator::maxDraw, 0.0, 255.0, 255.0},
        {0, -3.5, 12.25, -3.5},
        {RandomGenerator::maxDraw, -3.5, 12.25, 12.25},
    };
    constexpr std::uint32_t featureCount = 507;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "third draw " << c.thirdDraw << ", range ["
                                          << c.minValue << ", " << c.maxValue << "]");
        RandomGenerator::seed(3);
        bool found = false;
        for (int position = 0; position < 20'000'000 && !found; ++position) {
            const std::uint64_t start = RandomGenerator::state();
            const std::uint32_t d1 = RandomGenerator::draw();
            const std::uint32_t d2 = RandomGenerator::draw();
            const std::uint32_t d3 = RandomGenerator::draw();
            if (d3 != c.thirdDraw || d1 % featureCount == d2 % featureCount) {
                RandomGenerator::restore(start);
                RandomGenerator::draw();
                continue;
            }
            found = true;
            RandomGenerator::restore(start);
            const SplitTest test(featureCount, c.minValue, c.maxValue);
            EXPECT_EQ(test.getThreshold(), c.expected);
            EXPECT_EQ(test.getFirstIndex(), d1 % featureCount);
            EXPECT_EQ(test.getSecondIndex(), d2 % featureCount);
        }
        ASSERT_TRUE(found) << "the generator never drew " << c.thirdDraw;
    }
}

// Guards evaluate: strict, ordered comparisons (equal operands and NaN give false), only the
// lowest bit of kind deciding the kind, and the components read: one for a threshold test,
// first then second for a comparison test.
TEST(SplitTest, EvaluateComparesStrictlyAndReadsOnlyWhatItNeeds) {
    struct Case {
        const char* name;
        std::uint32_t kind;
        double first;
        double second;
        double threshold;
        bool expected;
    };
    const Case cases[] = {
        {"threshold: below", 0, 99.0, 0.0, 100.0, true},
        {"threshold: equal", 0, 100.0, 0.0, 100.0, false},
        {"threshold: above", 0, 101.0, 0.0, 100.0, false},
        {"threshold: NaN component", 0, kNaN, 0.0, 100.0, false},
        {"threshold: NaN threshold", 0, 5.0, 0.0, kNaN, false},
        {"comparison: second greater", 1, 5.0, 6.0, 0.0, true},
        {"comparison: second smaller", 1, 6.0, 5.0, 0.0, false},
        {"comparison: equal", 1, 7.0, 7.0, 0.0, false},
        {"comparison: NaN first", 1, kNaN, 7.0, 0.0, false},
        {"comparison: NaN second", 1, 7.0, kNaN, 0.0, false},
        // first 10, second 5, threshold 20: a threshold test says true, a comparison false.
        {"kind 2 is a threshold test", 2, 10.0, 5.0, 20.0, true},
        {"kind 3 is a comparison test", 3, 10.0, 5.0, 20.0, false},
        {"kind 4294967295 is a comparison test", 0xFFFFFFFFu, 10.0, 5.0, 20.0, false},
    };
    constexpr std::uint32_t firstIndex = 4;
    constexpr std::uint32_t secondIndex = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> values(6, -1000.0);
        values[firstIndex] = c.first;
        values[secondIndex] = c.second;
        const CountingFeatures features(values);
        const SplitTest test(6, 0.0, 255.0, firstIndex, secondIndex, c.threshold, c.kind);
        EXPECT_EQ(test.evaluate(features), c.expected);
        const std::vector<std::uint32_t> expectedReads =
            (c.kind & 1u) ? std::vector<std::uint32_t>{firstIndex, secondIndex}
                          : std::vector<std::uint32_t>{firstIndex};
        EXPECT_EQ(features.readIndices(), expectedReads);
    }
}

// Guards the text form of a default test and that reading it back gives the same test.
TEST(SplitTest, DefaultTestWritesSevenNumbersEachFollowedByASpace) {
    const SplitTest defaultTest;
    const std::string text = textOf(defaultTest);
    EXPECT_EQ(text, "1 0 255 0 0 0 0 ");

    std::istringstream in(text);
    SplitTest read(9, 1.0, 2.0, 3, 4, 5.0, 1);
    in >> read;
    EXPECT_FALSE(in.fail());
    EXPECT_EQ(read, defaultTest);
}

// Guards the order of the seven members in the text, the default six significant digits, and
// that reading takes any white space and validates nothing.
TEST(SplitTest, TextFormRoundTripsInDeclarationOrder) {
    const SplitTest test(507, 0.0, 255.0, 12, 300, 127.4567, 1);
    EXPECT_EQ(textOf(test), "507 0 255 12 300 127.457 1 ");

    std::istringstream in(textOf(test));
    SplitTest read;
    in >> read;
    ASSERT_FALSE(in.fail());
    EXPECT_EQ(read, SplitTest(507, 0.0, 255.0, 12, 300, 127.457, 1));

    // Indices beyond the feature count, equal indices, an odd kind and a reversed range are
    // all taken as they stand.
    std::istringstream unchecked("3\n10.5\t-2  7 7\n\n-0.25 3");
    SplitTest odd;
    unchecked >> odd;
    ASSERT_FALSE(unchecked.fail());
    EXPECT_EQ(odd, SplitTest(3, 10.5, -2.0, 7, 7, -0.25, 3));
    // A second test follows directly behind the first one's trailing space.
    std::istringstream two(textOf(SplitTest(2, 0.0, 1.0, 0, 1, 0.5, 0)) + textOf(test));
    SplitTest a;
    SplitTest b;
    two >> a >> b;
    ASSERT_FALSE(two.fail());
    EXPECT_EQ(a, SplitTest(2, 0.0, 1.0, 0, 1, 0.5, 0));
    EXPECT_EQ(b.getThreshold(), 127.457);
}

// The seven members in declaration order.
std::vector<double> membersOf(const SplitTest& test) {
    return {static_cast<double>(test.getFeatureCount()),
            test.getMinValue(),
            test.getMaxValue(),
            static_cast<double>(test.getFirstIndex()),
            static_cast<double>(test.getSecondIndex()),
            test.getThreshold(),
            static_cast<double>(test.getKind())};
}

// Guards that a failed read leaves the stream failed, with the members before the failure
// read and none after it.
TEST(SplitTest, FailedReadLeavesTheStreamFailed) {
    struct Case {
        const char* text;
        std::size_t failingMember;  // in declaration order
    };
    const Case cases[] = {
        {"", 0},
        {"x 1 2 3 4 5 6", 0},
        {"1 0 x 0 0 0 0", 2},
        {"1 0 255 0 0 0.5", 6},
    };
    const std::vector<double> text = {1, 0, 255, 0, 0, 0.5};
    const SplitTest initial(9, 1.0, 2.0, 3, 4, 5.0, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "text \"" << c.text << "\"");
        std::istringstream in(c.text);
        SplitTest read = initial;
        in >> read;
        EXPECT_TRUE(in.fail());
        const std::vector<double> members = membersOf(read);
        const std::vector<double> initialMembers = membersOf(initial);
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i < c.failingMember) {
                EXPECT_EQ(members[i], text[i]) << "member " << i;
            } else if (i > c.failingMember) {
                EXPECT_EQ(members[i], initialMembers[i]) << "member " << i;
            }
        }
    }
}

}  // namespace
}  // namespace tamrel
