#include "features/Patch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace tamrel {
namespace {

// A value for every row, column and channel; neighbours along each axis differ.
unsigned char sample(int row, int column, int channel) {
    return static_cast<unsigned char>((row * 37 + column * 3 + channel * 89 + 11) % 256);
}

cv::Mat makeImage(int width, int height) {
    cv::Mat image(height, width, CV_8UC3);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            for (int channel = 0; channel < 3; ++channel) {
                image.at<cv::Vec3b>(row, column)[channel] = sample(row, column, channel);
            }
        }
    }
    return image;
}

double at(const cv::Mat& image, int row, int column, int channel) {
    return image.at<cv::Vec3b>(row, column)[channel];
}

// Checks every component of a size x size patch centred on (x, y) against the image.
void expectPatchReads(const Patch& patch, const cv::Mat& image, int x, int y, int size) {
    ASSERT_EQ(patch.size(), size * size * 3);
    for (int channel = 0; channel < 3; ++channel) {
        for (int dy = 0; dy < size; ++dy) {
            for (int dx = 0; dx < size; ++dx) {
                const auto index =
                    static_cast<std::uint32_t>(channel * size * size + dy * size + dx);
                const double expected = at(image, y - size / 2 + dy, x - size / 2 + dx, channel);
                ASSERT_EQ(patch.value(index), expected)
                    << "index " << index << " (dx " << dx << ", dy " << dy << ", channel "
                    << channel << ")";
                ASSERT_EQ(patch.pixel(dx, dy, channel), expected)
                    << "pixel(" << dx << ", " << dy << ", " << channel << ")";
            }
        }
    }
}

// Guards the layout of a 13 x 13 patch at its landmark indices.
TEST(Patch, Size13LandmarksAddressTheRightPixels) {
    const cv::Mat image = makeImage(20, 17);
    const int x = 9;
    const int y = 8;
    const Patch patch(image, x, y, 13);
    EXPECT_EQ(patch.size(), 507);
    EXPECT_EQ(patch.value(0), at(image, y - 6, x - 6, 0));
    // Index 13 starts the second row, below the top-left corner, not beside it.
    EXPECT_EQ(patch.value(13), at(image, y - 5, x - 6, 0));
    EXPECT_NE(patch.value(13), at(image, y - 6, x - 5, 0));
    EXPECT_EQ(patch.value(12), at(image, y - 6, x + 6, 0));
    EXPECT_EQ(patch.value(84), at(image, y, x, 0));
    EXPECT_EQ(patch.value(168), at(image, y + 6, x + 6, 0));
    EXPECT_EQ(patch.value(169), at(image, y - 6, x - 6, 1));
    EXPECT_EQ(patch.value(338), at(image, y - 6, x - 6, 2));
    EXPECT_EQ(patch.value(506), at(image, y + 6, x + 6, 2));
}

// Guards that a 13 x 13 patch on a 13 x 13 image covers the whole image from its only centre.
TEST(Patch, Size13CoversWholeSmallestImage) {
    const cv::Mat image = makeImage(13, 13);
    const Patch patch(image, 6, 6, 13);
    expectPatchReads(patch, image, 6, 6, 13);
}

// Guards that an even-sized patch covers columns x - s/2 to x + s/2 - 1 and likewise rows.
TEST(Patch, EvenSizeReachesOneFurtherLeftAndUp) {
    const cv::Mat image = makeImage(10, 9);
    const int x = 5;
    const int y = 4;
    const Patch patch(image, x, y, 4);
    EXPECT_EQ(patch.size(), 48);
    EXPECT_EQ(patch.value(0), at(image, y - 2, x - 2, 0));
    EXPECT_EQ(patch.value(3), at(image, y - 2, x + 1, 0));
    EXPECT_EQ(patch.value(12), at(image, y + 1, x - 2, 0));
    EXPECT_EQ(patch.value(15), at(image, y + 1, x + 1, 0));
    EXPECT_EQ(patch.value(47), at(image, y + 1, x + 1, 2));
}

// Guards the whole index layout, channel by channel, row by row, for odd and even sizes and
// centres anywhere a patch fits.
TEST(Patch, EveryIndexReadsItsChannelRowAndColumn) {
    const cv::Mat image = makeImage(21, 18);
    const struct {
        int size;
        int x;
        int y;
    } cases[] = {{1, 0, 0},  {1, 20, 17}, {2, 1, 1},    {3, 10, 5},  {4, 19, 16},
                 {5, 2, 15}, {13, 6, 6},  {13, 14, 11}, {12, 12, 9}, {17, 8, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " at (" + std::to_string(c.x) + ", " +
                     std::to_string(c.y) + ")");
        const Patch patch(image, c.x, c.y, c.size);
        expectPatchReads(patch, image, c.x, c.y, c.size);
    }
}

// Guards that rows are found through the image's row stride, so a view into a larger image
// reads its own pixels.
TEST(Patch, ReadsImageViewsThroughTheirRowStride) {
    const cv::Mat whole = makeImage(40, 30);
    const cv::Mat view = whole(cv::Rect(7, 5, 20, 17));
    ASSERT_FALSE(view.isContinuous());
    const Patch patch(view, 10, 8, 13);
    expectPatchReads(patch, view, 10, 8, 13);
}

// Guards that a clone reads the same live pixels as its original and that neither owns them.
TEST(Patch, CloneSharesTheImageWithoutOwningIt) {
    cv::Mat image = makeImage(16, 15);
    const cv::Mat pristine = image.clone();
    auto original = std::make_unique<Patch>(image, 8, 7, 13);
    std::unique_ptr<IFeatureVector> clone = original->clone();
    ASSERT_NE(clone, nullptr);
    ASSERT_EQ(clone->size(), 507);
    for (std::uint32_t index = 0; index < 507; ++index) {
        ASSERT_EQ(clone->value(index), original->value(index)) << "index " << index;
    }

    // Changing the image changes what both read: index 84 is channel 0 of the centre pixel.
    image.at<cv::Vec3b>(7, 8)[0] = 250;
    image.at<cv::Vec3b>(1, 2)[2] = 3;  // the top-left corner's channel 2
    EXPECT_EQ(original->value(84), 250.0);
    EXPECT_EQ(clone->value(84), 250.0);
    EXPECT_EQ(original->value(338), 3.0);
    EXPECT_EQ(clone->value(338), 3.0);
    image.at<cv::Vec3b>(7, 8)[0] = pristine.at<cv::Vec3b>(7, 8)[0];
    image.at<cv::Vec3b>(1, 2)[2] = pristine.at<cv::Vec3b>(1, 2)[2];

    // Deleting the clone, then the original, leaves the image and its pixels alone.
    const unsigned char* data = image.data;
    clone.reset();
    EXPECT_EQ(original->value(84), at(pristine, 7, 8, 0));
    const std::unique_ptr<IFeatureVector> second = original->clone();
    original.reset();
    EXPECT_EQ(second->value(0), at(pristine, 1, 2, 0));
    EXPECT_EQ(image.data, data);
    EXPECT_EQ(cv::norm(image, pristine, cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace tamrel
