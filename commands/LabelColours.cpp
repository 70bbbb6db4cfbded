/*
 * Finds the colour a label is drawn in and gives it as pixel bytes, as hex text or as the rows of
 * a legend. The hex text and the legend both go through drawingColourOf, so a label has the same
 * colour in each.
 */
#include "commands/LabelColours.h"

#include <vector>

#include "forest/LabelCounts.h"
#include "labels/LabelPalette.h"

namespace tamrel {

cv::Vec3b drawingColourOf(const ModelSettings& settings, std::uint32_t label) {
    const std::optional<Rgb> painted = settings.labelTable.colourOf(label);
    if (!painted) {
        return LabelPalette::colourOf(label);
    }
    // The lowest byte comes first, as OpenCV stores blue, green, red: 0xFF8000 becomes {0x00,
    // 0x80, 0xFF}.
    return {static_cast<unsigned char>(*painted & 0xFF),
            static_cast<unsigned char>((*painted >> 8) & 0xFF),
            static_cast<unsigned char>((*painted >> 16) & 0xFF)};
}

std::string drawingHexOf(const ModelSettings& settings, std::uint32_t label) {
    const cv::Vec3b colour = drawingColourOf(settings, label);
    // Packs the bytes back the other way round, red on top.
    return LabelTable::hexOf(static_cast<Rgb>(colour[2]) << 16 | static_cast<Rgb>(colour[1]) << 8 |
                             colour[0]);
}

cv::Mat legendOf(const Model& model) {
    const RandomizedForest& forest = model.getForest();
    std::vector<std::uint32_t> labels = LabelCounts::trainedLabels(forest.getLabelHistogram());
    // Without this an untrained forest would get a legend with no rows.
    if (labels.empty()) {
        for (std::uint32_t label = 0; label < forest.getLabelCount(); ++label) {
            labels.push_back(label);
        }
    }
    std::vector<LabelPalette::LegendRow> rows;
    for (const std::uint32_t label : labels) {
        rows.push_back({label, drawingColourOf(model.getSettings(), label),
                        model.getSettings().labelTable.nameOf(label)});
    }
    return LabelPalette::legend(rows);
}

}  // namespace tamrel
