#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "commands/StripTrainer.h"

namespace tamrel {

class WorkerPool;

// What the training of one pair takes from its label image.
struct LabelRules {
    // Pixels closer than this to a border of the image are not trained.
    int margin = 6;
    // The value of pixels not to train on, if any.
    std::optional<std::uint32_t> ignore;
    // Labels must be below this: the --labels given, or the most labels a model takes.
    std::uint32_t labelLimit = 256;
    // Whether the limit is one that --labels gave, for the message that refuses a label.
    bool limitGiven = false;
};

// The pixels of a label image to train on, and the largest label among them.
struct ScannedLabels {
    TrainingPixels pixels;
    std::uint32_t largestLabel = 0;
};

// Finds the pixels to train on in `labels` (one 8- or 16-bit channel, at least as large as the
// width x height image it labels; std::invalid_argument otherwise) under `rules`: those at
// least the margin from every border of the image whose value is not the ignored one, in the
// order training visits them, column by column from the left and each column from the top.
// They are found row by row, which reads the labels in the order they lie in memory, and
// sorted into columns by counting, so that a scribbled pair costs a pass over its labels and
// then only its scribbled pixels. With a pool, its threads share the pass in bands of rows,
// with the same result; without one it runs on this thread. Throws FileError naming `path`
// when a pixel to train on holds a label at or above the limit (no pixel is then taken), or
// when there is no pixel to train on.
ScannedLabels scanLabels(const cv::Mat& labels, int width, int height, const LabelRules& rules,
                         const std::string& path, WorkerPool* pool = nullptr);

// The mistake that a label image scanned without an ignored value most likely holds, as what to
// tell its maker, or nothing: labels of only 0 and 255, as a mask saved as an image holds, which
// train a model of 256 labels; or one label on most of the pixels (three in four or more) with
// the others in thin strokes (three in five of their pixels within two pixels of it), as
// scribbles over the unlabelled value of an image hold. `labels` and `scanned` are those of
// scanLabels, for an image of `size` and the same margin.
std::optional<std::string> likelyMistake(const cv::Mat& labels, cv::Size size,
                                         const ScannedLabels& scanned, int margin);

}  // namespace tamrel
