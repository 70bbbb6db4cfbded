#include "features/AffineMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

namespace tamrel {
namespace {

// Guards the rounding and clamping of bytes: halves to even, out-of-range values to the nearer
// end, NaN to 0.
TEST(AffineMap, ByteOfRoundsHalvesToEvenAndClamps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        AffineMap map;
        double value;
        int expected;
    } cases[] = {
        {{}, 0.0, 0},
        {{}, 255.0, 255},
        {{}, 0.5, 0},
        {{}, 1.5, 2},
        {{}, 2.5, 2},
        {{}, 254.5, 254},
        {{}, 253.5, 254},
        {{}, 0.49999, 0},
        {{}, 127.50001, 128},
        {{}, -0.4, 0},
        {{}, -3.0, 0},
        {{}, 255.4, 255},
        {{}, 255.6, 255},
        {{}, 1e30, 255},
        {{}, -1e30, 0},
        {{}, inf, 255},
        {{}, -inf, 0},
        {{}, nan, 0},
        {{2.0, 1.0}, 3.0, 7},
        {{0.5, 0.0}, 5.0, 2},
        {{0.5, 0.0}, 7.0, 4},
        {{-1.0, 255.0}, 5.0, 250},
        {{1.0 / 257.0, 0.0}, 65535.0, 255},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.map.byteOf(c.value), c.expected) << "value " << c.value << " through scale "
                                                     << c.map.scale << ", offset " << c.map.offset;
    }
}

// Guards that bytes agree with OpenCV's saturate_cast over the whole range where the latter
// is defined, on a fine grid that meets every half.
TEST(AffineMap, ByteOfAgreesWithSaturateCast) {
    const AffineMap map{0.75, -12.25};
    for (int step = -4000; step <= 4000; ++step) {
        const double value = step / 8.0;
        ASSERT_EQ(map.byteOf(value), cv::saturate_cast<std::uint8_t>(map.mapped(value)))
            << "value " << value;
    }
}

// Guards spanning maps: low to exactly 0, high to 255, and a finite map for a constant
// channel, or for bounds that are not numbers, that takes low to 0.
TEST(AffineMap, SpanningTakesLowToZeroAndHighTo255) {
    const struct {
        double low;
        double high;
    } spans[] = {{0.0, 255.0}, {-3.7, 12.1}, {1000.0, 51234.0}, {1e-3, 2e-3}, {-1e6, 1e6}};
    for (const auto& s : spans) {
        const AffineMap map = AffineMap::spanning(s.low, s.high);
        EXPECT_EQ(map.mapped(s.low), 0.0) << s.low << " to " << s.high;
        EXPECT_NEAR(map.mapped(s.high), 255.0, 1e-9) << s.low << " to " << s.high;
        EXPECT_EQ(map.byteOf(s.high), 255) << s.low << " to " << s.high;
        EXPECT_EQ(map.byteOf(s.low + (s.high - s.low) / 4), 64) << s.low << " to " << s.high;
    }
    EXPECT_EQ(AffineMap::spanning(0.0, 255.0), AffineMap::identity());

    for (const double high : {42.5, 10.0}) {
        const AffineMap constant = AffineMap::spanning(42.5, high);
        EXPECT_EQ(constant, (AffineMap{1.0, -42.5})) << "42.5 to " << high;
        EXPECT_EQ(constant.byteOf(42.5), 0);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const AffineMap& odd : {AffineMap::spanning(nan, 1.0), AffineMap::spanning(0.0, nan),
                                 AffineMap::spanning(5.0, 5.0 + 1e-320)}) {
        EXPECT_TRUE(std::isfinite(odd.scale) && std::isfinite(odd.offset));
        EXPECT_EQ(odd.scale, 1.0);
    }
}

// Guards bytes made many at a time: the vector loops give byteOf's bytes to the last bit, for
// halves, NaN, infinities and values beyond either end, and for every length of remainder.
TEST(AffineMap, BytesOfGivesByteOfForEveryValue) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> values = {nan,  inf,    -inf,   -0.0f,      0.0f,     0.5f,   1.5f,
                                 2.5f, 254.5f, 255.5f, -0.5f,      1e30f,    -1e30f, 127.5f,
                                 3e9f, -3e9f,  1e-40f, 127.49999f, 128.5001f};
    // Whole numbers, which a scale of 0.5 takes to halves, and values spread beyond 0..255.
    for (int k = -20; k < 540; ++k) {
        values.push_back(static_cast<float>(k));
    }
    cv::RNG rng(17);
    for (int k = 0; k < 500; ++k) {
        values.push_back(rng.uniform(-200.0f, 500.0f));
    }
    const AffineMap maps[] = {AffineMap::identity(), {0.5, 0.0},
                              {0.75, -12.25},        {-2.0, 300.0},
                              {1.0 / 257.0, -7.75},  AffineMap::spanning(-3.7, 12.1)};
    std::vector<std::uint8_t> bytes(values.size());
    for (const AffineMap& map : maps) {
        for (std::size_t count = 0; count <= values.size(); count += count < 40 ? 1 : 97) {
            std::fill(bytes.begin(), bytes.end(), 77);
            map.bytesOf(values.data(), count, bytes.data());
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_EQ(bytes[i], map.byteOf(values[i]))
                    << "value " << values[i] << " at " << i << " of " << count << ", scale "
                    << map.scale << ", offset " << map.offset;
            }
            // Nothing is written past the count.
            for (std::size_t i = count; i < bytes.size(); ++i) {
                ASSERT_EQ(bytes[i], 77) << "byte " << i << " past " << count;
            }
        }
    }
}

TEST(AffineMap, EqualityComparesScaleAndOffset) {
    EXPECT_EQ((AffineMap{2.0, 3.0}), (AffineMap{2.0, 3.0}));
    EXPECT_NE((AffineMap{2.0, 3.0}), (AffineMap{2.0, 3.5}));
    EXPECT_NE((AffineMap{2.0, 3.0}), (AffineMap{2.5, 3.0}));
}

}  // namespace
}  // namespace tamrel
