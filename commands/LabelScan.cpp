#include "commands/LabelScan.h"

#include <algorithm>
#include <vector>

#include "io/FileError.h"

namespace tamrel {

ScannedLabels scanLabels(const cv::Mat& labels, int width, int height, const LabelRules& rules,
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
        const std::uint16_t* row = labels.ptr<std::uint16_t>(y);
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
        const std::uint16_t* row = labels.ptr<std::uint16_t>(y);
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

}  // namespace tamrel
