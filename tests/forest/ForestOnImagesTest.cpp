#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include <opencv2/core.hpp>

#include "driver/Passes.h"
#include "features/Patch.h"
#include "forest/RandomGenerator.h"
#include "forest/RandomizedForest.h"

namespace tamrel {
namespace {

constexpr int imageWidth = 40;
constexpr int imageHeight = 30;
// Columns left of this one belong to region 0 (label 0), the others to region 1 (label 1).
constexpr int boundary = imageWidth / 2;

// A colour image split at `boundary` into two regions, with its ground truth, and the forest
// of the program's training pass trained on it.
class ForestOnImages : public ::testing::Test {
  protected:
    ForestOnImages()
        : image(imageHeight, imageWidth, CV_8UC3),
          truth(imageHeight, imageWidth, CV_8UC3, cv::Scalar(0, 0, 0)) {
        for (int y = 0; y < imageHeight; ++y) {
            for (int x = boundary; x < imageWidth; ++x) {
                truth.at<cv::Vec3b>(y, x)[0] = 1;
            }
        }
    }

    void paintRegion(int region, const cv::Vec3b& colour) {
        for (int y = 0; y < imageHeight; ++y) {
            for (int x = region == 0 ? 0 : boundary; x < (region == 0 ? boundary : imageWidth);
                 ++x) {
                image.at<cv::Vec3b>(y, x) = colour;
            }
        }
    }

    void paintNoise(int region, std::uint32_t seed) {
        std::mt19937 engine(seed);
        std::uniform_int_distribution<int> component(0, 255);
        for (int y = 0; y < imageHeight; ++y) {
            for (int x = region == 0 ? 0 : boundary; x < (region == 0 ? boundary : imageWidth);
                 ++x) {
                for (int channel = 0; channel < 3; ++channel) {
                    image.at<cv::Vec3b>(y, x)[channel] =
                        static_cast<unsigned char>(component(engine));
                }
            }
        }
    }

    // Trains the program's training forest, its trees drawn from `seed`, on every interior
    // pixel in the program's column-major order, then classifies every pixel whose patch lies
    // within one region. Returns how many of those were classified wrongly; `checked` receives
    // how many there were.
    int misclassified(std::uint32_t seed, int& checked) const {
        RandomizedForest forest(9, true, 12, 10, 507, 0, 255);
        RandomGenerator::seed(seed);
        forest.reset();
        scanInterior(imageWidth, imageHeight, [&](int x, int y) {
            const Patch patch(image, x, y, patchSize);
            forest.train(patch, labelAt(truth, x, y));
        });
        int wrong = 0;
        checked = 0;
        scanInterior(imageWidth, imageHeight, [&](int x, int y) {
            if (x + patchMargin >= boundary && x - patchMargin < boundary) {
                return;  // the patch straddles the two regions
            }
            ++checked;
            const Patch patch(image, x, y, patchSize);
            const std::uint32_t label = forest.classify(patch);
            if (label != labelAt(truth, x, y)) {
                ++wrong;
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") classified as " << label;
            }
        });
        return wrong;
    }

    cv::Mat image;
    cv::Mat truth;
};

// Guards training and classification end to end on patches: two flat colours, dark blue and
// bright yellow, are told apart at every pixel whose patch lies within one of them.
TEST_F(ForestOnImages, TwoFlatColoursAreToldApart) {
    paintRegion(0, cv::Vec3b(110, 30, 20));
    paintRegion(1, cv::Vec3b(20, 230, 240));
    for (const std::uint32_t seed : {1u, 7u, 2024u}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        int checked = 0;
        EXPECT_EQ(misclassified(seed, checked), 0);
        EXPECT_EQ(checked, 2 * 8 * (imageHeight - 12));
    }
}

// Guards that patches of noise, every one different, are told apart from a flat colour.
TEST_F(ForestOnImages, NoiseIsToldApartFromAFlatColour) {
    paintNoise(0, 99);
    paintRegion(1, cv::Vec3b(60, 140, 90));
    for (const std::uint32_t seed : {1u, 7u, 2024u}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        int checked = 0;
        EXPECT_EQ(misclassified(seed, checked), 0);
        EXPECT_EQ(checked, 2 * 8 * (imageHeight - 12));
    }
}

}  // namespace
}  // namespace tamrel
