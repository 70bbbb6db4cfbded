#include "commands/LabelScan.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cli/CommandFixtures.h"
#include "images/LabelImage.h"
#include "io/FileError.h"
#include "parallel/WorkerPool.h"
#include "support/ScratchDir.h"

namespace tamrel {
namespace {

// A 5 x 4 label image, margin 1: its interior is the 3 x 2 pixels at columns 1 to 3, rows 1
// and 2, whose values are given column by column from the left, each from the top; the frame
// holds 99, which is never read.
cv::Mat labelsWithInterior(const std::vector<std::uint16_t>& interior) {
    cv::Mat labels(4, 5, CV_16UC1, cv::Scalar(99));
    for (int i = 0; i < 6; ++i) {
        labels.at<std::uint16_t>(1 + i % 2, 1 + i / 2) = interior[static_cast<std::size_t>(i)];
    }
    return labels;
}

// The same labels as 8-bit samples, where they fit in them.
std::optional<cv::Mat> bytesOf(const cv::Mat& labels) {
    double largest = 0;
    cv::minMaxLoc(labels, nullptr, &largest);
    if (largest > 255) {
        return std::nullopt;
    }
    cv::Mat bytes;
    labels.convertTo(bytes, CV_8U);
    return bytes;
}

// Guards which pixels training takes and in what order, at the boundaries of the rules: a
// label at the limit is refused (one below it is taken), the ignored value is skipped even
// when it is at or above the limit, the frame is never read, and pixels come column by column;
// labels of 8-bit samples, as callers that hold labels in memory may give, scan as 16-bit ones.
TEST(LabelScan, TakesThePixelsTheRulesAllowInColumnOrder) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> interior;
        std::optional<std::uint32_t> ignore;
        std::uint32_t limit;
        // Expected: the positions (y x 5 + x) and labels taken, the largest, or the problem.
        std::vector<std::uint32_t> positions;
        std::vector<std::uint8_t> labels;
        std::uint32_t largest;
        std::string problem;
    };
    const Case cases[] = {
        {"every pixel",
         {0, 1, 2, 3, 4, 5},
         std::nullopt,
         256,
         {6, 11, 7, 12, 8, 13},
         {0, 1, 2, 3, 4, 5},
         5,
         ""},
        {"a label one below the limit",
         {5, 1, 2, 3, 4, 0},
         std::nullopt,
         6,
         {6, 11, 7, 12, 8, 13},
         {5, 1, 2, 3, 4, 0},
         5,
         ""},
        {"a label at the limit",
         {6, 1, 2, 3, 4, 0},
         std::nullopt,
         6,
         {},
         {},
         0,
         "1 pixels hold labels beyond the 6 labels of --labels (0 to 5), such as 6"},
        {"labels beyond the most a model takes",
         {300, 256, 2, 3, 4, 0},
         std::nullopt,
         256,
         {},
         {},
         0,
         "2 pixels hold labels beyond the largest label tamrel takes, 255, such as 300"},
        {"the ignored value", {0, 1, 0, 3, 0, 5}, 0, 256, {11, 12, 13}, {1, 3, 5}, 5, ""},
        {"the ignored value beyond the limit",
         {7, 1, 7, 3, 7, 2},
         7,
         4,
         {11, 12, 13},
         {1, 3, 2},
         3,
         ""},
        {"every pixel ignored",
         {0, 0, 0, 0, 0, 0},
         0,
         256,
         {},
         {},
         0,
         "has no pixel to train on: every pixel at least 1 pixels from the border holds the "
         "ignored value 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabelRules rules;
        rules.margin = 1;
        rules.ignore = c.ignore;
        rules.labelLimit = c.limit;
        rules.limitGiven = c.limit != 256;
        const cv::Mat labels = labelsWithInterior(c.interior);
        for (const std::optional<cv::Mat>& given :
             {std::optional<cv::Mat>(labels), bytesOf(labels)}) {
            if (!given) {
                continue;
            }
            SCOPED_TRACE(given->depth() == CV_8U ? "8-bit labels" : "16-bit labels");
            try {
                const ScannedLabels scanned = scanLabels(*given, 5, 4, rules, "labels.png");
                EXPECT_EQ(c.problem, "");
                EXPECT_EQ(scanned.pixels.positions, c.positions);
                EXPECT_EQ(scanned.pixels.labels, c.labels);
                EXPECT_EQ(scanned.largestLabel, c.largest);
            } catch (const FileError& error) {
                EXPECT_EQ(std::string(error.what()), "labels.png: " + c.problem);
            }
        }
    }
    LabelRules rules;
    rules.margin = 2;
    EXPECT_THROW(scanLabels(labelsWithInterior({1, 1, 1, 1, 1, 1}), 5, 4, rules, "frame.png"),
                 FileError)
        << "a margin that leaves no interior";
    EXPECT_THROW(scanLabels(cv::Mat(4, 5, CV_32SC1, cv::Scalar(1)), 5, 4, rules, "wide.png"),
                 std::invalid_argument)
        << "labels of 32-bit samples";
    EXPECT_THROW(scanLabels(labelsWithInterior({1, 1, 1, 1, 1, 1}), 6, 4, rules, "short.png"),
                 std::invalid_argument)
        << "labels narrower than the image";
}

// Guards the scan shared by a pool's threads in bands of rows: the same pixels in the same
// order as the scan of one thread, and the same refusal naming the same first label beyond the
// limit, for pools of several sizes and bands of a row and more.
TEST(LabelScan, ThreadsScanAsOneThreadDoes) {
    cv::Mat labels(157, 203, CV_16UC1);
    cv::RNG(9).fill(labels, cv::RNG::UNIFORM, 0, 10);
    for (const int limit : {10, 6}) {
        LabelRules rules;
        rules.margin = 3;
        rules.ignore = 0;
        rules.labelLimit = static_cast<std::uint32_t>(limit);
        rules.limitGiven = true;
        SCOPED_TRACE("labels below " + std::to_string(limit));
        std::string alone;
        ScannedLabels expected;
        try {
            expected = scanLabels(labels, 203, 157, rules, "labels.png");
        } catch (const FileError& error) {
            alone = error.what();
        }
        EXPECT_EQ(alone.empty(), limit == 10);
        if (alone.empty()) {
            // Every pixel of the interior but the ignored ones, column by column, each column
            // from the top, over many blocks of rows and a last one cut short.
            std::vector<std::uint32_t> positions;
            for (int x = 3; x < 200; ++x) {
                for (int y = 3; y < 154; ++y) {
                    if (labels.at<std::uint16_t>(y, x) != 0) {
                        positions.push_back(static_cast<std::uint32_t>(y * 203 + x));
                    }
                }
            }
            EXPECT_EQ(expected.pixels.positions, positions);
        }
        for (const unsigned threads : {1u, 3u, 7u, 64u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            WorkerPool pool(threads);
            try {
                const ScannedLabels scanned =
                    scanLabels(labels, 203, 157, rules, "labels.png", &pool);
                EXPECT_EQ(scanned.pixels.positions, expected.pixels.positions);
                EXPECT_EQ(scanned.pixels.labels, expected.pixels.labels);
                EXPECT_EQ(scanned.largestLabel, expected.largestLabel);
                EXPECT_EQ(alone, "");
            } catch (const FileError& error) {
                EXPECT_EQ(std::string(error.what()), alone);
            }
        }
    }
}

// Guards labels stored as the indices of an indexed PNG: they are the labels, not the colours
// of the palette.
TEST(LabelScan, PaletteIndicesAreTheLabels) {
    const test::ScratchDir dir;
    cv::Mat indices(4, 5, CV_8UC1, cv::Scalar(0));
    indices.at<std::uint8_t>(1, 1) = 3;
    indices.at<std::uint8_t>(2, 3) = 1;
    test::writePalettePng(dir.file("indexed.png"), indices,
                          {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {250, 250, 250}});
    LabelRules rules;
    rules.margin = 1;
    rules.ignore = 0;
    const ScannedLabels scanned =
        scanLabels(readLabelImage(dir.file("indexed.png"), false), 5, 4, rules, "indexed.png");
    EXPECT_EQ(scanned.pixels.positions, (std::vector<std::uint32_t>{6, 13}));
    EXPECT_EQ(scanned.pixels.labels, (std::vector<std::uint8_t>{3, 1}));
    EXPECT_EQ(scanned.largestLabel, 3u);
}

}  // namespace
}  // namespace tamrel
