#include "commands/LabelScan.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "io/FileError.h"

namespace tamrel {

namespace {

// The scan over labels of one type of sample.
template <typename Sample>
ScannedLabels scanSamples(const cv::Mat& labels, int width, int height, const LabelRules& rules,
                          const std::string& path) {
    const int margin = rules.margin;
    const auto ignored = [&](std::uint32_t label) {
        return rules.ignore && label == *rules.ignore;
    };
    ScannedLabels scanned;
    std::uint64_t beyond = 0;
    std::uint32_t firstBeyond = 0;
    std::vector<std::uint32_t> perColumn(static_cast<std::size_t>(std::max(width, 0)) + 1, 0);
    for (int y = margin; y < height - margin; ++y) {
        const Sample* row = labels.ptr<Sample>(y);
        for (int x = margin; x < width - margin; ++x) {
            const std::uint32_t label = row[x];
            if (ignored(label)) {
                continue;
            }
            if (label >= rules.labelLimit) {
                firstBeyond = beyond == 0 ? label : firstBeyond;
                ++beyond;
                continue;
            }
            ++perColumn[static_cast<std::size_t>(x) + 1];
            scanned.largestLabel = std::max(scanned.largestLabel, label);
        }
    }
    if (beyond > 0) {
        const std::string limit =
            rules.limitGiven
                ? "the " + std::to_string(rules.labelLimit) + " labels of --labels (0 to " +
                      std::to_string(rules.labelLimit - 1) + ")"
                : "the largest label tamrel takes, " + std::to_string(rules.labelLimit - 1);
        throw FileError(path, std::to_string(beyond) + " pixels hold labels beyond " + limit +
                                  ", such as " + std::to_string(firstBeyond));
    }
    for (std::size_t x = 1; x < perColumn.size(); ++x) {
        perColumn[x] += perColumn[x - 1];
    }
    if (perColumn.back() == 0) {
        throw FileError(
            path, "has no pixel to train on: every pixel at least " + std::to_string(margin) +
                      " pixels from the border " +
                      (rules.ignore ? "holds the ignored value " + std::to_string(*rules.ignore)
                                    : std::string("is outside the image")));
    }
    TrainingPixels& pixels = scanned.pixels;
    pixels.positions.resize(perColumn.back());
    pixels.labels.resize(perColumn.back());
    for (int y = margin; y < height - margin; ++y) {
        const Sample* row = labels.ptr<Sample>(y);
        for (int x = margin; x < width - margin; ++x) {
            if (!ignored(row[x]) && row[x] < rules.labelLimit) {
                const std::uint32_t at = perColumn[static_cast<std::size_t>(x)]++;
                pixels.positions[at] =
                    static_cast<std::uint32_t>(y) * static_cast<std::uint32_t>(width) +
                    static_cast<std::uint32_t>(x);
                pixels.labels[at] = static_cast<std::uint8_t>(row[x]);
            }
        }
    }
    return scanned;
}

}  // namespace

ScannedLabels scanLabels(const cv::Mat& labels, int width, int height, const LabelRules& rules,
                         const std::string& path) {
    if ((labels.type() != CV_8UC1 && labels.type() != CV_16UC1) || labels.cols < width ||
        labels.rows < height) {
        throw std::invalid_argument("scanLabels: the labels of " + path +
                                    " are not one 8- or 16-bit channel covering the image");
    }
    return labels.type() == CV_8UC1
               ? scanSamples<std::uint8_t>(labels, width, height, rules, path)
               : scanSamples<std::uint16_t>(labels, width, height, rules, path);
}

}  // namespace tamrel
