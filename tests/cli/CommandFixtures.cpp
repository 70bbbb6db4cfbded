/*
 * Builds small labelled images, stores them in files, runs the built program on such files and
 * reduces what comes back to counts that tests can compare. The PNG and TIFF writers throw
 * std::runtime_error when a file cannot be written, while the helpers that run the program or
 * check an image record a test failure instead. A null from infoJson passes through trainedCounts
 * as an empty map, and that map has the same type as the one from interiorCounts, so the two can
 * be compared directly.
 */
#include "cli/CommandFixtures.h"

#include <png.h>
#include <tiffio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

namespace tamrel::test {

// Colours are in OpenCV's blue, green, red order. With width 30 and split 14, columns 0 to 13 get
// label 2 and columns 14 to 29 label 5; a split of 0 or of the full width leaves one label alone.
Scene twoColourScene(int width, int height, int split) {
    Scene scene{cv::Mat(height, width, CV_8UC3), cv::Mat(height, width, CV_8UC1)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool left = x < split;
            scene.image.at<cv::Vec3b>(y, x) =
                left ? cv::Vec3b(120, 20, 10) : cv::Vec3b(30, 230, 240);
            scene.labels.at<unsigned char>(y, x) = left ? 2 : 5;
        }
    }
    return scene;
}

Scene imbalancedScene() {
    Scene scene{cv::Mat(40, 60, CV_8UC3), cv::Mat(40, 60, CV_8UC1)};
    for (int y = 0; y < scene.image.rows; ++y) {
        for (int x = 0; x < scene.image.cols; ++x) {
            const bool dark = x < 30;
            scene.image.at<cv::Vec3b>(y, x) =
                dark ? cv::Vec3b(40, 40, 40) : cv::Vec3b(220, 220, 220);
            // The condition groups as (dark && ...) ? 1 : 2, so bright pixels are always 2. Label
            // 1 runs in diagonals: columns 0, 4, 8 in row 0, then 3, 7, 11 in row 1. That makes
            // 300 pixels of label 1 against 900 dark and 1200 bright ones of label 2, all dark
            // pixels having the same colour.
            scene.labels.at<unsigned char>(y, x) = dark && (x + y) % 4 == 0 ? 1 : 2;
        }
    }
    return scene;
}

void writeScene(const ScratchDir& dir, const std::string& image, const std::string& labels,
                const Scene& scene) {
    dir.writeImage(image, scene.image);
    dir.writeImage(labels, scene.labels);
}

namespace {

// Writes `samples` (8-bit, as many channels as `colourType` has, or 16-bit for a `bitDepth` of
// 16) as a PNG of `bitDepth` bits a sample with libpng, which can write the kinds of PNG that
// OpenCV's encoder does not.
void writeWithLibpng(const std::string& path, const cv::Mat& samples, int colourType, int bitDepth,
                     const std::vector<cv::Vec3b>& palette) {
    // The rows go to libpng as raw bytes, so the sample size must agree with the bit depth; the
    // callers check the channel count.
    CV_Assert(samples.depth() == (bitDepth == 16 ? CV_16U : CV_8U));
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                               std::fclose);
    if (!file) {
        throw std::runtime_error("cannot open " + path);
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // A null info stands for either creation having failed, and destroying a null write struct
    // does nothing.
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("cannot start a PNG");
    }
    // Both vectors are filled before setjmp, so a jump back finds them complete and the throw
    // there destroys them normally.
    std::vector<png_color> colours;
    for (const cv::Vec3b& entry : palette) {
        colours.push_back(png_color{entry[0], entry[1], entry[2]});
    }
    std::vector<png_bytep> rows;
    for (int y = 0; y < samples.rows; ++y) {
        rows.push_back(const_cast<png_bytep>(samples.ptr<png_byte>(y)));
    }
    // Only plain values change between setjmp and a jump back from libpng's error handler.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("cannot write " + path);
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(samples.cols),
                 static_cast<png_uint_32>(samples.rows), bitDepth, colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // An indexed PNG needs its palette set before png_write_info; grey with alpha passes none.
    if (!colours.empty()) {
        png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    }
    png_write_info(png, info);
    // Samples of fewer than 8 bits are packed from one byte each; those of 16 bits are stored
    // most significant byte first, which this machine's order is not.
    png_set_packing(png);
    if (bitDepth == 16) {
        png_set_swap(png);
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

}  // namespace

void writePalettePng(const std::string& path, const cv::Mat& indices,
                     const std::vector<cv::Vec3b>& palette, int bitDepth) {
    // One byte holds one index, which must fit in `bitDepth` bits. At 2 bits, the indices 1, 2, 3,
    // 0 are packed into the single byte 0x6C.
    CV_Assert(indices.type() == CV_8UC1);
    writeWithLibpng(path, indices, PNG_COLOR_TYPE_PALETTE, bitDepth, palette);
}

void writeGreyAlphaPng(const std::string& path, const cv::Mat& greyAlpha) {
    CV_Assert(greyAlpha.type() == CV_8UC2 || greyAlpha.type() == CV_16UC2);
    writeWithLibpng(path, greyAlpha, PNG_COLOR_TYPE_GRAY_ALPHA,
                    greyAlpha.depth() == CV_16U ? 16 : 8, {});
}

void writeTiffStack(const std::string& path, const std::vector<cv::Mat>& pages) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) {
        throw std::runtime_error("cannot write " + path);
    }
    // Once a write fails this stays false and the remaining writes are skipped, but the file is
    // still closed before the throw.
    bool written = true;
    for (std::size_t page = 0; page < pages.size(); ++page) {
        const cv::Mat& image = pages[page];
        CV_Assert(image.type() == CV_8UC1 || image.type() == CV_8UC3);
        const int channels = image.channels();
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(image.cols));
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(image.rows));
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(channels));
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                     channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 8);
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(page),
                     static_cast<std::uint16_t>(pages.size()));
        // Reordering into a separate row leaves the caller's image untouched: a pixel held as 120,
        // 20, 10 is written as 10, 20, 120.
        std::vector<unsigned char> row(static_cast<std::size_t>(image.cols) * channels);
        for (int y = 0; y < image.rows; ++y) {
            const unsigned char* in = image.ptr<unsigned char>(y);
            for (int x = 0; x < image.cols; ++x) {
                for (int c = 0; c < channels; ++c) {
                    // TIFF stores red, green and blue.
                    row[x * channels + c] = in[x * channels + (channels == 3 ? 2 - c : c)];
                }
            }
            written = written &&
                      TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0) == 1;
        }
        // Ends this page and starts an empty directory, which is why every tag is set again for
        // each page.
        written = written && TIFFWriteDirectory(tiff) == 1;
    }
    TIFFClose(tiff);
    if (!written) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::map<std::uint32_t, std::uint64_t> interiorCounts(const cv::Mat& labels, int margin,
                                                      std::optional<std::uint32_t> ignore) {
    CV_Assert(labels.channels() == 1);
    cv::Mat values;
    // Widening to 32 bits lets one accessor read both 8-bit and 16-bit labels.
    labels.convertTo(values, CV_32S);
    std::map<std::uint32_t, std::uint64_t> counts;
    // A 60 x 40 image with margin 5 leaves 50 x 30 pixels; a margin of half a side or more leaves
    // none and gives an empty map.
    for (int y = margin; y < labels.rows - margin; ++y) {
        for (int x = margin; x < labels.cols - margin; ++x) {
            const auto label = static_cast<std::uint32_t>(values.at<int>(y, x));
            if (!(ignore && label == *ignore)) {
                ++counts[label];
            }
        }
    }
    return counts;
}

nlohmann::json infoJson(const ScratchDir& dir, const std::string& model) {
    const RunResult run = runTamrel(dir.path(), {"info", "--json", model});
    // Anything on standard error counts as a failure, even when the exit code is 0.
    if (run.exitCode != 0 || !run.err.empty()) {
        ADD_FAILURE() << "info --json " << model << " exited " << run.exitCode << ": " << run.err;
        return nullptr;
    }
    try {
        return nlohmann::json::parse(run.out);
    } catch (const nlohmann::json::exception& error) {
        ADD_FAILURE() << "info --json printed no JSON (" << error.what() << "): " << run.out;
        return nullptr;
    }
}

std::map<std::uint32_t, std::uint64_t> trainedCounts(const nlohmann::json& info) {
    std::map<std::uint32_t, std::uint64_t> counts;
    if (!info.is_object() || !info.contains("labels")) {
        return counts;
    }
    for (const nlohmann::json& label : info["labels"]) {
        const auto trained = label["trained"].get<double>();
        // Labels without training pixels get no entry, just as interiorCounts has none for labels
        // it never meets.
        if (trained != 0.0) {
            counts[label["label"].get<std::uint32_t>()] = static_cast<std::uint64_t>(trained);
        }
    }
    return counts;
}

void trainModel(const ScratchDir& dir, const std::string& model,
                const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"train", "-q", "-o", model};
    // A seed of the caller's is recognised only as the separate word "--seed".
    if (std::find(arguments.begin(), arguments.end(), "--seed") == arguments.end()) {
        command.insert(command.end(), {"--seed", "1"});
    }
    command.insert(command.end(), arguments.begin(), arguments.end());
    const RunResult run = runTamrel(dir.path(), command);
    // A failed ASSERT returns from this helper only; the calling test goes on unless it checks for
    // a fatal failure itself.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(run.err, "");
}

cv::Mat readStored(const std::string& path) {
    const cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (image.empty()) {
        // The failure does not stop the test, so the caller receives an empty image.
        ADD_FAILURE() << "cannot read " << path;
    }
    return image;
}

int countDifferences(const cv::Mat& got, const cv::Mat& want) {
    if (got.size() != want.size() || got.type() != CV_8UC1 || want.type() != CV_8UC1) {
        ADD_FAILURE() << "got a " << got.cols << " x " << got.rows << " image of type "
                      << got.type() << ", want " << want.cols << " x " << want.rows
                      << " of 8-bit labels";
        // Keeps images that cannot be compared distinct from a count of 0, which means equal.
        return -1;
    }
    int differences = 0;
    for (int y = 0; y < want.rows; ++y) {
        for (int x = 0; x < want.cols; ++x) {
            // Held as int so that a message prints the label's number and not a character.
            const int g = got.at<unsigned char>(y, x);
            const int w = want.at<unsigned char>(y, x);
            // The increment runs for every unequal pixel, but only the first five are reported:
            // eight differences give five messages and a result of 8.
            if (g != w && ++differences <= 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": got " << g << ", want " << w;
            }
        }
    }
    return differences;
}

}  // namespace tamrel::test
