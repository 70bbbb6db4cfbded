// tamrel's encoders: PNG files of OpenCV's bytes with OpenCV's settings and of the same pixels
// with any; TIFF pages of the samples given, bit for bit, and of libtiff's own bytes for whole
// numbers.

#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "images/ImageFiles.h"
#include "images/PngCodec.h"
#include "images/TiffWriter.h"
#include "support/SameBytes.h"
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

// Writes the pages as libtiff's own encoder writes them, a strip at a time, with horizontal
// differencing: how tamrel's whole-number pages must come out.
void writeLibtiffWholePages(const std::string& path, const std::vector<cv::Mat>& pages) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    for (std::size_t page = 0; page < pages.size(); ++page) {
        const cv::Mat& plane = pages[page];
        const std::size_t rowBytes = plane.cols * plane.elemSize();
        const auto rowsPerStrip = static_cast<int>(std::max<std::size_t>(1, 8192 / rowBytes));
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(plane.cols));
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(plane.rows));
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<int>(8 * plane.elemSize()));
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(rowsPerStrip));
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(page),
                     static_cast<std::uint16_t>(pages.size()));
        for (int y = 0, strip = 0; y < plane.rows; y += rowsPerStrip, ++strip) {
            const int rows = std::min(rowsPerStrip, plane.rows - y);
            std::vector<unsigned char> bytes(rowBytes * static_cast<std::size_t>(rows));
            for (int r = 0; r < rows; ++r) {
                std::memcpy(bytes.data() + rowBytes * r, plane.ptr(y + r), rowBytes);
            }
            TIFFWriteEncodedStrip(tiff, static_cast<std::uint32_t>(strip), bytes.data(),
                                  static_cast<tmsize_t>(bytes.size()));
        }
        TIFFWriteDirectory(tiff);
    }
    TIFFClose(tiff);
}

// Encodes `pages` into `path` with the pieces taken last first, as threads may take them.
void encodePiecesBackwards(const std::string& path, const std::vector<cv::Mat>& pages,
                           FloatSamples floats) {
    TiffPagesEncoder encoder(pages, path, floats);
    for (std::size_t piece = encoder.pieces(); piece-- > 0;) {
        encoder.encodePiece(piece);
    }
    encoder.finish();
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

// The predictor of every page of a TIFF file; empty when it cannot be read.
std::vector<int> predictorsOf(const std::string& path) {
    std::vector<int> predictors;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) {
        return predictors;
    }
    do {
        std::uint16_t predictor = PREDICTOR_NONE;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &predictor);
        predictors.push_back(predictor);
    } while (TIFFReadDirectory(tiff) == 1);
    TIFFClose(tiff);
    return predictors;
}

// Guards the probabilities' float pages: whatever the order of the pieces, the file is the
// same, and tamrel's reader and OpenCV's read back every sample bit for bit; strips of one row
// and of many, and samples of every kind (zero of both signs, subnormal, the largest, infinite,
// not a number). No page has a predictor, which readers such as tifffile without imagecodecs
// (and so scikit-image's imread) cannot undo for floats.
TEST(Encoders, FloatPagesReadBackBitForBit) {
    const ScratchDir dir;
    struct Case {
        int cols;
        int rows;
        int labels;
    };
    for (const Case& c :
         {Case{2000, 9, 3}, Case{37, 23, 2}, Case{300, 200, 8}, Case{22000, 3, 1}, Case{1, 1, 1}}) {
        SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows));
        std::vector<cv::Mat> pages = posteriors(c.cols, c.rows, c.labels, 5);
        const float odd[] = {-0.0f,
                             1e-45f,
                             3.4e38f,
                             std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(),
                             -2.5f};
        cv::Mat& last = pages.back();
        for (std::size_t i = 0; i < std::size(odd); ++i) {
            last.at<float>(static_cast<int>(i) % c.rows, static_cast<int>(i * 7) % c.cols) = odd[i];
        }
        writeImagePages(dir.file("forwards.tif"), pages);
        encodePiecesBackwards(dir.file("backwards.tif"), pages, FloatSamples::float32);
        EXPECT_TRUE(readFile(dir.file("forwards.tif")) == readFile(dir.file("backwards.tif")));
        EXPECT_EQ(predictorsOf(dir.file("forwards.tif")),
                  std::vector<int>(pages.size(), PREDICTOR_NONE));

        const std::vector<cv::Mat> ours =
            readImagePages(dir.file("backwards.tif"), cv::IMREAD_UNCHANGED);
        std::vector<cv::Mat> openCvs;
        ASSERT_TRUE(cv::imreadmulti(dir.file("backwards.tif"), openCvs, cv::IMREAD_UNCHANGED));
        ASSERT_EQ(ours.size(), pages.size());
        ASSERT_EQ(openCvs.size(), pages.size());
        for (std::size_t page = 0; page < pages.size(); ++page) {
            SCOPED_TRACE(page);
            EXPECT_TRUE(sameBytes(ours[page], pages[page]));
            EXPECT_TRUE(sameBytes(openCvs[page], pages[page]));
        }
    }
}

// Each page of a TIFF file as libtiff reads it: its tags that say how its samples are stored,
// and the bytes of each of its strips as they lie in the file; empty when it cannot be read.
std::vector<std::vector<std::vector<unsigned char>>> stripsOf(const std::string& path) {
    std::vector<std::vector<std::vector<unsigned char>>> pages;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) {
        return pages;
    }
    do {
        std::vector<std::vector<unsigned char>> page;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t rowsPerStrip = 0;
        std::uint16_t bits = 0;
        std::uint16_t format = 0;
        std::uint16_t compression = 0;
        std::uint16_t predictor = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &predictor);
        const std::string tags = std::to_string(width) + " " + std::to_string(height) + " " +
                                 std::to_string(rowsPerStrip) + " " + std::to_string(bits) + " " +
                                 std::to_string(format) + " " + std::to_string(compression) + " " +
                                 std::to_string(predictor);
        page.emplace_back(tags.begin(), tags.end());
        for (std::uint32_t strip = 0; strip < TIFFNumberOfStrips(tiff); ++strip) {
            std::vector<unsigned char> bytes(TIFFGetStrileByteCount(tiff, strip));
            TIFFReadRawStrip(tiff, strip, bytes.data(), static_cast<tmsize_t>(bytes.size()));
            page.push_back(std::move(bytes));
        }
        pages.push_back(std::move(page));
    } while (TIFFReadDirectory(tiff) == 1);
    TIFFClose(tiff);
    return pages;
}

// Guards the encoding of the top of the pages while the rows below are still being made: each
// piece, encoded once the rows its page needs (rowsNeeded) are final and the rows below them
// are still garbage, gives the file of the final pages; for pages of one size the rows needed
// never go back in the pieces' order, and the pieces hold the pages band by band.
TEST(Encoders, PiecesNeedOnlyTheRowsAboveThem) {
    const ScratchDir dir;
    for (const auto& [floats, cols, rows, labels] :
         {std::tuple{FloatSamples::float32, 2000, 300, 3},
          std::tuple{FloatSamples::unit16, 700, 400, 4},
          std::tuple{FloatSamples::unit8, 1200, 500, 2}}) {
        SCOPED_TRACE(std::to_string(cols) + " x " + std::to_string(rows));
        const std::vector<cv::Mat> final = posteriors(cols, rows, labels, 9);
        writeImagePages(dir.file("whole.tif"), final, floats);
        // One block, as the classifier makes it, filled with what no page holds.
        cv::Mat block(labels * rows, cols, CV_32FC1,
                      cv::Scalar::all(std::numeric_limits<float>::quiet_NaN()));
        std::vector<cv::Mat> pages;
        for (int page = 0; page < labels; ++page) {
            pages.push_back(block.rowRange(page * rows, (page + 1) * rows));
        }
        TiffPagesEncoder encoder(pages, dir.file("growing.tif"), floats);
        int made = 0;
        for (std::size_t piece = 0; piece < encoder.pieces(); ++piece) {
            const int needed = encoder.rowsNeeded(piece);
            ASSERT_GE(needed, made) << "piece " << piece;
            for (; made < needed; ++made) {
                for (int page = 0; page < labels; ++page) {
                    final[static_cast<std::size_t>(page)].row(made).copyTo(
                        pages[static_cast<std::size_t>(page)].row(made));
                }
            }
            encoder.encodePiece(piece);
        }
        EXPECT_EQ(made, rows);
        encoder.finish();
        EXPECT_TRUE(readFile(dir.file("growing.tif")) == readFile(dir.file("whole.tif")));
        EXPECT_GT(encoder.pieces(), static_cast<std::size_t>(labels)) << "a single band";
    }
}

// Guards the whole-number forms of the probabilities: whatever the order of the pieces, their
// pages are those that libtiff's own encoder writes of round(p × 65535) or round(p × 255), the
// same tags and the same bytes in every strip, and the file is the same.
TEST(Encoders, WholeNumberPagesAreTheBytesOfLibtiffsOwnEncoder) {
    const ScratchDir dir;
    for (const auto& [floats, largest, type] : {std::tuple{FloatSamples::unit16, 65535.0, CV_16UC1},
                                                std::tuple{FloatSamples::unit8, 255.0, CV_8UC1}}) {
        for (const cv::Size size : {cv::Size(2000, 9), cv::Size(37, 23), cv::Size(5000, 4)}) {
            SCOPED_TRACE(std::to_string(largest) + ", " + std::to_string(size.width));
            const std::vector<cv::Mat> pages = posteriors(size.width, size.height, 3, 8);
            // Halves round up, as the encoder's rounding does (OpenCV's rounds them to even).
            std::vector<cv::Mat> whole;
            for (const cv::Mat& page : pages) {
                cv::Mat scaled;
                page.convertTo(scaled, CV_64F, largest, 0.5);
                cv::Mat floored(page.size(), CV_64F);
                std::transform(scaled.begin<double>(), scaled.end<double>(),
                               floored.begin<double>(), [](double v) { return std::floor(v); });
                whole.emplace_back();
                floored.convertTo(whole.back(), type);
            }
            encodePiecesBackwards(dir.file("ours.tif"), pages, floats);
            writeImagePages(dir.file("forwards.tif"), pages, floats);
            EXPECT_TRUE(readFile(dir.file("ours.tif")) == readFile(dir.file("forwards.tif")));
            writeLibtiffWholePages(dir.file("libtiff.tif"), whole);
            const auto ours = stripsOf(dir.file("ours.tif"));
            ASSERT_EQ(ours.size(), pages.size());
            EXPECT_TRUE(ours == stripsOf(dir.file("libtiff.tif")));
        }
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
