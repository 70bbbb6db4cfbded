// tamrel's encoders: PNG files of OpenCV's bytes with OpenCV's settings and of the same pixels
// with any; TIFF pages of libtiff's own bytes for float samples, and of the pixels given.

#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "images/ImageFiles.h"
#include "images/PngCodec.h"
#include "images/TiffWriter.h"
#include "support/ScratchDir.h"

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

// The pages as libtiff's own encoder writes them row by row, the way tamrel wrote its
// probabilities before their strips were compressed apart.
std::string libtiffFloatPages(const std::string& path, const std::vector<cv::Mat>& pages) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    for (std::size_t page = 0; page < pages.size(); ++page) {
        const cv::Mat& plane = pages[page];
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(plane.cols));
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(plane.rows));
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 32);
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(page),
                     static_cast<std::uint16_t>(pages.size()));
        for (int y = 0; y < plane.rows; ++y) {
            TIFFWriteScanline(tiff, const_cast<float*>(plane.ptr<float>(y)),
                              static_cast<std::uint32_t>(y), 0);
        }
        TIFFWriteDirectory(tiff);
    }
    TIFFClose(tiff);
    return readFile(path);
}

// Posteriors of `labels` labels summing to 1 at every pixel, smooth with noise, as classify
// writes them; one page per label.
std::vector<cv::Mat> posteriors(int cols, int rows, int labels, std::uint64_t seed) {
    cv::RNG random(seed);
    std::vector<cv::Mat> pages(static_cast<std::size_t>(labels));
    for (cv::Mat& page : pages) {
        page.create(rows, cols, CV_32FC1);
    }
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            float sum = 0;
            for (int l = 0; l < labels; ++l) {
                const float v = static_cast<float>(1.0 + std::sin(0.01 * x * (l + 1) + 0.02 * y) +
                                                   random.uniform(0.0, 0.3));
                pages[static_cast<std::size_t>(l)].at<float>(y, x) = v;
                sum += v;
            }
            for (cv::Mat& page : pages) {
                page.at<float>(y, x) /= sum;
            }
        }
    }
    // The ends of the range, which the whole numbers must reach exactly.
    if (labels > 1) {
        pages[0].at<float>(0, 0) = 0.0f;
        pages[1].at<float>(0, 0) = 1.0f;
    }
    return pages;
}

// Guards the probabilities' bytes: float pages compressed apart, in any order, give the file
// that libtiff's own encoder gives them, strips of one row and of many, pages of any number.
TEST(Encoders, FloatPagesAreTheBytesOfLibtiffsOwnEncoder) {
    const ScratchDir dir;
    struct Case {
        int cols;
        int rows;
        int labels;
    };
    for (const Case& c : {Case{2000, 9, 3}, Case{37, 23, 2}, Case{300, 200, 8}}) {
        SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows));
        const std::vector<cv::Mat> pages = posteriors(c.cols, c.rows, c.labels, 5);
        const std::string expected = libtiffFloatPages(dir.file("libtiff.tif"), pages);
        TiffPagesEncoder encoder(pages);
        for (std::size_t piece = encoder.pieces(); piece-- > 0;) {
            encoder.encodePiece(piece);
        }
        const FileBytes bytes = encoder.finish();
        EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == expected);
    }
}

// Guards the whole-number forms of the probabilities and the pages of images: each page reads
// back, through tamrel's reader and OpenCV's, as round(p × 65535) or round(p × 255), or as the
// grey or colour pixels it was.
TEST(Encoders, TiffPagesReadBackAsWritten) {
    const ScratchDir dir;
    const std::vector<cv::Mat> probabilities = posteriors(301, 47, 4, 6);
    for (const auto& [floats, largest, type] : {std::tuple{FloatSamples::unit16, 65535.0, CV_16UC1},
                                                std::tuple{FloatSamples::unit8, 255.0, CV_8UC1}}) {
        SCOPED_TRACE(largest);
        writeImagePages(dir.file("p.tif"), probabilities, floats);
        const std::vector<cv::Mat> read = readImagePages(dir.file("p.tif"), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(read.size(), probabilities.size());
        for (std::size_t page = 0; page < read.size(); ++page) {
            ASSERT_EQ(read[page].type(), type);
            cv::Mat expected;
            probabilities[page].convertTo(expected, CV_64F, largest);
            cv::Mat got;
            read[page].convertTo(got, CV_64F);
            // Rounding to the nearest whole number, never more than half off.
            EXPECT_LE(cv::norm(got, expected, cv::NORM_INF), 0.5);
        }
        const auto first = [](const cv::Mat& page) {
            return page.depth() == CV_8U ? page.at<std::uint8_t>(0, 0) + 0
                                         : page.at<std::uint16_t>(0, 0) + 0;
        };
        EXPECT_EQ(first(read[0]), 0) << "p = 0";
        EXPECT_EQ(first(read[1]), static_cast<int>(largest)) << "p = 1";
    }

    std::vector<cv::Mat> images;
    for (int type : {CV_8UC1, CV_8UC3, CV_16UC1, CV_16UC3}) {
        images.push_back(picture(type, static_cast<std::uint64_t>(type) + 11));
    }
    images.push_back(picture(CV_8UC1, 12)(cv::Rect(3, 2, 40, 30)).clone());
    writeImagePages(dir.file("pages.tif"), images);
    const std::vector<cv::Mat> ours = readImagePages(dir.file("pages.tif"), cv::IMREAD_UNCHANGED);
    std::vector<cv::Mat> openCvs;
    ASSERT_TRUE(cv::imreadmulti(dir.file("pages.tif"), openCvs, cv::IMREAD_UNCHANGED));
    ASSERT_EQ(ours.size(), images.size());
    ASSERT_EQ(openCvs.size(), images.size());
    for (std::size_t page = 0; page < images.size(); ++page) {
        SCOPED_TRACE(page);
        for (const cv::Mat& read : {ours[page], openCvs[page]}) {
            ASSERT_EQ(read.type(), images[page].type());
            ASSERT_EQ(read.size(), images[page].size());
            EXPECT_EQ(cv::norm(read, images[page], cv::NORM_INF), 0.0);
        }
    }
}

}  // namespace
}  // namespace tamrel::test
