// tamrel's PNG encoder: OpenCV's bytes with OpenCV's settings, and the same pixels with any.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "images/PngCodec.h"

namespace tamrel::test {
namespace {

// Pixels of both kinds a PNG encoder meets: noise, and smooth runs that its filters and runs
// compress.
cv::Mat picture(int type, std::uint64_t seed) {
    cv::Mat image(61, 87, type);
    cv::RNG random(seed);
    random.fill(image, cv::RNG::UNIFORM, 0, image.depth() == CV_8U ? 256 : 65536);
    for (int y = 0; y < image.rows / 2; ++y) {
        image.row(y).setTo(cv::Scalar::all(y * 3));
    }
    return image;
}

// Guards the two-image run's files: with OpenCV's settings, every kind of image tamrel writes
// is encoded to the bytes of cv::imencode(".png").
TEST(Encoders, OpenCvSettingsGiveOpenCvsBytes) {
    for (int type : {CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC1, CV_16UC3, CV_16UC4}) {
        SCOPED_TRACE(type);
        const cv::Mat image = picture(type, static_cast<std::uint64_t>(type) + 1);
        std::vector<unsigned char> expected;
        ASSERT_TRUE(cv::imencode(".png", image, expected));
        EXPECT_EQ(encodePng(image, openCvPngSettings()), expected);
    }
}

// Guards the settings: every level, filter and strategy gives a file of the same pixels, and
// an indexed file gives the palette's colours.
TEST(Encoders, EverySettingKeepsThePixels) {
    const cv::Mat colour = picture(CV_8UC3, 7);
    const cv::Mat grey16 = picture(CV_16UC1, 8);
    for (int level : {0, 1, 6, 9}) {
        for (PngFilter filter : {PngFilter::none, PngFilter::sub, PngFilter::adaptive}) {
            for (PngStrategy strategy :
                 {PngStrategy::standard, PngStrategy::filtered, PngStrategy::runLength}) {
                SCOPED_TRACE(std::to_string(level) + " " +
                             std::to_string(static_cast<int>(filter)) + " " +
                             std::to_string(static_cast<int>(strategy)));
                const PngSettings settings{level, filter, strategy};
                for (const cv::Mat& image : {colour, grey16}) {
                    const cv::Mat read =
                        cv::imdecode(encodePng(image, settings), cv::IMREAD_UNCHANGED);
                    ASSERT_EQ(read.type(), image.type());
                    EXPECT_EQ(cv::norm(read, image, cv::NORM_INF), 0.0);
                }
            }
        }
    }
    cv::Mat indices = picture(CV_8UC1, 9);
    std::vector<cv::Vec3b> palette;
    for (int i = 0; i < 256; ++i) {
        palette.emplace_back(i, 255 - i, (i * 7) % 256);
    }
    const cv::Mat read =
        cv::imdecode(encodeIndexedPng(indices, palette, PngSettings{}), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(read.type(), CV_8UC3);
    for (int y = 0; y < indices.rows; ++y) {
        for (int x = 0; x < indices.cols; ++x) {
            ASSERT_EQ(read.at<cv::Vec3b>(y, x), palette[indices.at<unsigned char>(y, x)]);
        }
    }
}

}  // namespace
}  // namespace tamrel::test
