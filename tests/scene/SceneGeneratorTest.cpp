/*
 * Runs SceneGenerator::generate and examines the image and ground truth it returns, pixel by
 * pixel. Repeatability is checked within one run by comparing whole images, and across machines by
 * hashing them and comparing with pinned numbers. Sizes and labels are checked by counting
 * ground-truth pixels, which also rejects malformed ones. The tests share no state, so they can
 * run in any order.
 */
#include "tools/scene/SceneGenerator.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tamrel {
namespace {

bool samePixels(const cv::Mat& a, const cv::Mat& b) {
    // Size and type come first because cv::norm raises an error on images that differ in either.
    // The infinity norm is the largest difference in any channel, so 0 means no byte differs.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

/// FNV-1a over the rows of an 8-bit image, so that a pixel drift shows as a changed number.
std::uint64_t fingerprint(const cv::Mat& m) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (int y = 0; y < m.rows; ++y) {
        const std::uint8_t* p = m.ptr<std::uint8_t>(y);
        // Counts bytes, not pixels: a 320-pixel row of CV_8UC3 gives 960. Going through row
        // pointers keeps any padding between rows out of the hash.
        for (std::size_t i = 0; i < m.cols * m.elemSize(); ++i) {
            h = (h ^ p[i]) * 0x100000001B3ULL;
        }
    }
    return h;
}

/// How many pixels carry each label; fails the test on a malformed ground-truth pixel.
std::array<int, SceneGenerator::kLabelCount> labelCounts(const cv::Mat& truth) {
    std::array<int, SceneGenerator::kLabelCount> counts{};
    for (int y = 0; y < truth.rows; ++y) {
        const cv::Vec3b* p = truth.ptr<cv::Vec3b>(y);
        for (int x = 0; x < truth.cols; ++x) {
            // The label is the first channel and the other two must be 0. This has to precede the
            // increment below, where a label out of range would index past the array.
            if (p[x][0] >= SceneGenerator::kLabelCount || p[x][1] != 0 || p[x][2] != 0) {
                ADD_FAILURE() << "bad ground truth " << p[x] << " at (" << x << ", " << y << ")";
                // ADD_FAILURE does not leave the function, so this return limits the output to one
                // report per image; the counts are then partial.
                return counts;
            }
            ++counts[p[x][0]];
        }
    }
    return counts;
}

TEST(SceneGenerator, IsAFunctionOfItsArguments) {
    const auto a = SceneGenerator::generate(320, 240, 7);
    const auto b = SceneGenerator::generate(320, 240, 7);
    EXPECT_TRUE(samePixels(a.image, b.image));
    EXPECT_TRUE(samePixels(a.groundTruth, b.groundTruth));

    const auto c = SceneGenerator::generate(320, 240, 8);
    EXPECT_FALSE(samePixels(a.image, c.image));
    EXPECT_FALSE(samePixels(a.groundTruth, c.groundTruth));
}

// Pinned so that arithmetic that differs between compilers or machines is caught: the sample
// images the repo ships are this scene. Update both together when the scenes change on purpose.
TEST(SceneGenerator, GivesThePinnedPixelsOnEveryMachine) {
    const auto s = SceneGenerator::generate(320, 240, 1);
    EXPECT_EQ(fingerprint(s.image), 819218764495486856ULL);
    EXPECT_EQ(fingerprint(s.groundTruth), 18382768785315627448ULL);
}

TEST(SceneGenerator, MakesWellFormedScenesOfAnySize) {
    const struct {
        int width, height;
    } sizes[] = {{1, 1}, {1, 37}, {200, 1}, {13, 13}, {257, 31}, {320, 240}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        const auto s = SceneGenerator::generate(size.width, size.height, 3);
        EXPECT_EQ(s.image.type(), CV_8UC3);
        EXPECT_EQ(s.groundTruth.type(), CV_8UC3);
        EXPECT_EQ(s.image.size(), cv::Size(size.width, size.height));
        EXPECT_EQ(s.groundTruth.size(), cv::Size(size.width, size.height));
        // Called only for its check of each pixel. The counts are dropped, since a 1x1 scene has
        // room for just one label.
        labelCounts(s.groundTruth);
    }
    EXPECT_THROW(SceneGenerator::generate(0, 10, 1), std::invalid_argument);
    EXPECT_THROW(SceneGenerator::generate(10, -1, 1), std::invalid_argument);
}

TEST(SceneGenerator, ShowsEveryLabelFromAboutAHundredPixelsUp) {
    // The hundred pixels are the length of a side: the smallest scene here is 100x100. The seeds
    // include both ends of the 64-bit range.
    const struct {
        int width, height;
        std::uint64_t seed;
    } cases[] = {{320, 240, 0}, {320, 240, 1}, {320, 240, UINT64_MAX},
                 {100, 100, 2}, {100, 100, 3}, {400, 100, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " seed " << c.seed);
        const auto counts =
            labelCounts(SceneGenerator::generate(c.width, c.height, c.seed).groundTruth);
        for (int label = 0; label < SceneGenerator::kLabelCount; ++label) {
            EXPECT_GT(counts[label], 0) << "label " << label;
        }
    }
}

}  // namespace
}  // namespace tamrel
