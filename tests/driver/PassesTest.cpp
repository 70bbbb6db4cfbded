#include "driver/Passes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "forest/IClassifier.h"
#include "support/LabelColours.h"

namespace tamrel {
namespace {

using Pixel = std::pair<int, int>;  // (column, row)

std::vector<Pixel> scanned(int width, int height) {
    std::vector<Pixel> pixels;
    scanInterior(width, height, [&](int x, int y) { pixels.emplace_back(x, y); });
    return pixels;
}

std::string sizeName(int width, int height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// A label in channel 0 that differs between (x, y) and (y, x), and noise in the other channels.
cv::Mat makeTruth(int width, int height) {
    cv::Mat truth(height, width, CV_8UC3);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            truth.at<cv::Vec3b>(row, column) = cv::Vec3b(
                static_cast<unsigned char>((column * 3 + row) % 11),
                static_cast<unsigned char>(200 - row), static_cast<unsigned char>(column * 5));
        }
    }
    return truth;
}

cv::Mat makeImage(int width, int height) {
    cv::Mat image(height, width, CV_8UC3);
    cv::randu(image, 0, 256);
    return image;
}

// A classifier that only records what it is trained with: the label, and the patch's size and
// three components that place it in the image (top-left and centre in channel 0, bottom-right
// in channel 2).
class RecordingClassifier : public IClassifier {
  public:
    struct Sample {
        std::uint32_t label;
        std::int32_t size;
        double topLeft;
        double centre;
        double bottomRight;
        bool operator==(const Sample& o) const {
            return label == o.label && size == o.size && topLeft == o.topLeft &&
                   centre == o.centre && bottomRight == o.bottomRight;
        }
    };

    RecordingClassifier() : IClassifier(9, false) {}
    void train(const IFeatureVector& featureVector, std::uint32_t label) override {
        samples.push_back({label, featureVector.size(), featureVector.value(0),
                           featureVector.value(84), featureVector.value(506)});
    }
    Histogram posterior(const IFeatureVector&) const override { return Histogram(9); }
    void load(const std::string&) override {}
    void save(const std::string&) override {}
    std::unique_ptr<IClassifier> clone() const override {
        return std::make_unique<RecordingClassifier>(*this);
    }
    void reset() override { samples.clear(); }

    std::vector<Sample> samples;
};

std::ostream& operator<<(std::ostream& out, const RecordingClassifier::Sample& s) {
    return out << "{label " << s.label << ", size " << s.size << ", " << s.topLeft << " "
               << s.centre << " " << s.bottomRight << "}";
}

bool inInterior(const cv::Mat& image, int x, int y) {
    return x >= 6 && y >= 6 && x <= image.cols - 7 && y <= image.rows - 7;
}

// Guards the scan of the smallest images: one centre for 13 x 13, four in column-major order
// for 14 x 14.
TEST(ScanInterior, SmallestImagesGiveTheirFewPixelsInOrder) {
    EXPECT_EQ(scanned(13, 13), (std::vector<Pixel>{{6, 6}}));
    EXPECT_EQ(scanned(14, 14), (std::vector<Pixel>{{6, 6}, {6, 7}, {7, 6}, {7, 7}}));
    EXPECT_EQ(scanned(15, 13), (std::vector<Pixel>{{6, 6}, {7, 6}, {8, 6}}));
    EXPECT_EQ(scanned(13, 15), (std::vector<Pixel>{{6, 6}, {6, 7}, {6, 8}}));
}

// Guards that images 12 pixels or less on either side have no interior at all.
TEST(ScanInterior, ImagesOfTwelveOrLessOnASideHaveNoInterior) {
    const Pixel sizes[] = {{0, 0},   {5, 5},   {12, 12}, {12, 13}, {13, 12},
                           {12, 40}, {40, 12}, {1, 100}, {100, 0}};
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(sizeName(width, height));
        EXPECT_TRUE(scanned(width, height).empty());
    }
}

// Guards the count and the column-major order of the scan on larger images.
TEST(ScanInterior, VisitsEveryInteriorPixelColumnByColumn) {
    const Pixel sizes[] = {{13, 40}, {40, 13}, {20, 17}, {17, 20}, {64, 48}};
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(sizeName(width, height));
        const std::vector<Pixel> pixels = scanned(width, height);
        ASSERT_EQ(pixels.size(), static_cast<std::size_t>((width - 12) * (height - 12)));
        EXPECT_EQ(pixels.front(), Pixel(6, 6));
        EXPECT_EQ(pixels.back(), Pixel(width - 7, height - 7));
        for (std::size_t i = 1; i < pixels.size(); ++i) {
            const Pixel& before = pixels[i - 1];
            const Pixel& after = pixels[i];
            const bool nextRow = after == Pixel(before.first, before.second + 1);
            const bool nextColumn =
                before.second == height - 7 && after == Pixel(before.first + 1, 6);
            ASSERT_TRUE(nextRow || nextColumn)
                << "(" << before.first << ", " << before.second << ") then (" << after.first << ", "
                << after.second << ")";
        }
    }
}

// Guards the coverage check: the ground truth must reach column width - 7 and row height - 7,
// and an image without interior needs nothing.
TEST(CoversInterior, TruthMustReachTheLastInteriorPixel) {
    const struct {
        Pixel image;
        Pixel truth;
        bool expected;
    } cases[] = {
        {{20, 18}, {20, 18}, true},  {{20, 18}, {14, 12}, true}, {{20, 18}, {13, 12}, false},
        {{20, 18}, {14, 11}, false}, {{20, 18}, {30, 30}, true}, {{20, 18}, {0, 0}, false},
        {{20, 18}, {40, 11}, false}, {{13, 13}, {7, 7}, true},   {{13, 13}, {6, 7}, false},
        {{13, 13}, {7, 6}, false},   {{12, 20}, {0, 0}, true},   {{20, 12}, {1, 1}, true},
        {{5, 5}, {0, 0}, true},      {{0, 0}, {0, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("image " + sizeName(c.image.first, c.image.second) + ", truth " +
                     sizeName(c.truth.first, c.truth.second));
        const cv::Mat image(c.image.second, c.image.first, CV_8UC3, cv::Scalar::all(0));
        const cv::Mat truth(c.truth.second, c.truth.first, CV_8UC3, cv::Scalar::all(0));
        EXPECT_EQ(coversInterior(image, truth), c.expected);
    }
}

// Guards that the label is channel 0 (blue) of the pixel at column x, row y, nothing else.
TEST(LabelAt, ReadsChannelZeroOfThePixelOnly) {
    cv::Mat truth(10, 20, CV_8UC3, cv::Scalar::all(0));
    truth.at<cv::Vec3b>(2, 7) = cv::Vec3b(3, 200, 100);
    truth.at<cv::Vec3b>(7, 2) = cv::Vec3b(5, 5, 5);
    truth.at<cv::Vec3b>(9, 19) = cv::Vec3b(255, 0, 0);
    truth.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 255, 255);
    EXPECT_EQ(labelAt(truth, 7, 2), 3u);
    EXPECT_EQ(labelAt(truth, 2, 7), 5u);
    EXPECT_EQ(labelAt(truth, 19, 9), 255u);
    EXPECT_EQ(labelAt(truth, 0, 0), 0u);
}

// Guards the drawing colours: the ramp for 0 to 7, black for 8, white above, and that only
// the one pixel at column x, row y is written.
TEST(DrawLabel, DrawsEachLabelInItsColourAtOnePixel) {
    const struct {
        std::uint32_t label;
        cv::Vec3b expected;  // blue, green, red
    } cases[] = {
        {0, {15, 15, 255}},     {3, {15, 255, 31}},
        {7, {255, 15, 135}},    {8, {0, 0, 0}},
        {9, {255, 255, 255}},   {100, {255, 255, 255}},
        {255, {255, 255, 255}}, {4294967295u, {255, 255, 255}},
    };
    const cv::Vec3b background(77, 78, 79);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        cv::Mat rendering(4, 10, CV_8UC3, cv::Scalar(77, 78, 79));
        drawLabel(rendering, 5, 2, c.label);
        for (int row = 0; row < rendering.rows; ++row) {
            for (int column = 0; column < rendering.cols; ++column) {
                const cv::Vec3b want = column == 5 && row == 2 ? c.expected : background;
                ASSERT_EQ(rendering.at<cv::Vec3b>(row, column), want)
                    << "column " << column << ", row " << row;
            }
        }
    }
}

// Guards the rendering that the pass draws into: black, three 8-bit channels, image-sized.
TEST(BlankRendering, IsBlackAndSizedLikeTheImage) {
    const cv::Mat rendering = blankRendering(makeImage(20, 17));
    EXPECT_EQ(rendering.cols, 20);
    EXPECT_EQ(rendering.rows, 17);
    EXPECT_EQ(rendering.type(), CV_8UC3);
    EXPECT_EQ(cv::countNonZero(rendering.reshape(1)), 0);
}

// Guards the ground-truth pass: every interior pixel, column by column, trains the classifier
// with its 13 x 13 patch and its label and gets its label's colour, read from the truth at the
// same column and row; the 6-pixel frame is never drawn.
TEST(GroundTruthPass, DrawsExactlyTheInterior) {
    const struct {
        Pixel image;
        Pixel truth;
    } cases[] = {{{20, 17}, {20, 17}},
                 {{20, 17}, {14, 11}},
                 {{20, 17}, {31, 25}},
                 {{13, 13}, {13, 13}},
                 {{12, 20}, {12, 20}}};
    for (const auto& c : cases) {
        SCOPED_TRACE("image " + sizeName(c.image.first, c.image.second) + ", truth " +
                     sizeName(c.truth.first, c.truth.second));
        const cv::Mat image = makeImage(c.image.first, c.image.second);
        const cv::Mat truth = makeTruth(c.truth.first, c.truth.second);

        RecordingClassifier forest;
        cv::Mat rendering = blankRendering(image);
        groundTruthPass(image, truth, forest, rendering);

        std::vector<RecordingClassifier::Sample> expectedSamples;
        for (int x = 6; x <= image.cols - 7; ++x) {
            for (int y = 6; y <= image.rows - 7; ++y) {
                expectedSamples.push_back(
                    {truth.at<cv::Vec3b>(y, x)[0], 507,
                     static_cast<double>(image.at<cv::Vec3b>(y - 6, x - 6)[0]),
                     static_cast<double>(image.at<cv::Vec3b>(y, x)[0]),
                     static_cast<double>(image.at<cv::Vec3b>(y + 6, x + 6)[2])});
            }
        }
        EXPECT_EQ(forest.samples, expectedSamples);

        // A rendering that starts out in a colour that no label has shows which pixels the
        // pass never touched.
        const cv::Vec3b untouched(1, 2, 3);
        cv::Mat marked(image.rows, image.cols, CV_8UC3, cv::Scalar(1, 2, 3));
        RecordingClassifier other;
        groundTruthPass(image, truth, other, marked);

        for (int row = 0; row < image.rows; ++row) {
            for (int column = 0; column < image.cols; ++column) {
                const bool interior = inInterior(image, column, row);
                const cv::Vec3b want =
                    interior ? test::expectedLabelColour(truth.at<cv::Vec3b>(row, column)[0])
                             : cv::Vec3b();
                ASSERT_EQ(rendering.at<cv::Vec3b>(row, column), want)
                    << "column " << column << ", row " << row;
                ASSERT_EQ(marked.at<cv::Vec3b>(row, column), interior ? want : untouched)
                    << "column " << column << ", row " << row;
            }
        }
    }
}

}  // namespace
}  // namespace tamrel
