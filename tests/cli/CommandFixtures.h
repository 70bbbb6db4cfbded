#pragma once

// Small synthetic scenes and helpers for the end-to-end tests of the commands (train, classify,
// eval, info) that run the built program.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "cli/RunTamrel.h"

namespace tamrel::test {

// An image and its labels, one 8-bit label value a pixel.
struct Scene {
    cv::Mat image;   // 8-bit, one or three channels
    cv::Mat labels;  // CV_8UC1
};

// Left of the column `split` dark blue with label 2, from it on bright yellow with label 5: a
// forest learns it at once, whichever pixels it is shown.
Scene twoColourScene(int width, int height, int split);

// Left, a dark region where one pixel in four has label 1 and the others label 2; right, a
// bright region of label 2 alone. Label 1 is rare in training, so only a balanced forest gives
// the dark region label 1: there label 2 is three times as frequent, but it is seven times as
// frequent overall.
Scene imbalancedScene();

// Writes the scene's image and labels as PNG files `image` and `labels` in `dir`.
void writeScene(const ScratchDir& dir, const std::string& image, const std::string& labels,
                const Scene& scene);

// Writes `indices` (CV_8UC1) as an indexed PNG of `bitDepth` bits (1, 2, 4 or 8) whose palette
// holds `palette` (red, green, blue); throws std::runtime_error when it cannot.
void writePalettePng(const std::string& path, const cv::Mat& indices,
                     const std::vector<cv::Vec3b>& palette, int bitDepth = 8);
// Writes `greyAlpha` (CV_8UC2 or CV_16UC2: grey, alpha) as a grey PNG with alpha, which
// OpenCV cannot.
void writeGreyAlphaPng(const std::string& path, const cv::Mat& greyAlpha);

// Writes `pages` (each 8-bit, of one channel or three in blue, green and red order) as the
// pages of one TIFF file, with libtiff, uncompressed; throws std::runtime_error when it cannot.
void writeTiffStack(const std::string& path, const std::vector<cv::Mat>& pages);

// How many pixels at least `margin` pixels from each border hold each label value of
// `labels` (one channel, 8- or 16-bit), leaving out `ignore`.
std::map<std::uint32_t, std::uint64_t> interiorCounts(const cv::Mat& labels, int margin,
                                                      std::optional<std::uint32_t> ignore = {});

// Runs `tamrel info --json MODEL` in `dir` and parses what it prints; fails the test and gives
// null when the run fails or prints something else.
nlohmann::json infoJson(const ScratchDir& dir, const std::string& model);

// The label counts that `info --json` gives for a model, by label.
std::map<std::uint32_t, std::uint64_t> trainedCounts(const nlohmann::json& info);

// Trains `model` in `dir` on `arguments` (pairs and options) with seed 1 unless they name
// one, quietly; fails the test when the run does not succeed.
void trainModel(const ScratchDir& dir, const std::string& model,
                const std::vector<std::string>& arguments);

// Reads an image as stored (cv::IMREAD_UNCHANGED); fails the test when it cannot.
cv::Mat readStored(const std::string& path);

// The number of pixels at which two one-channel 8-bit images differ, reporting the first few.
int countDifferences(const cv::Mat& got, const cv::Mat& want);

}  // namespace tamrel::test
