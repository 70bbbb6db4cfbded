#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "labels/LabelTable.h"

namespace tamrel {

// Labels painted in colours, as image editors save them, and the names of labels: reading a
// table of them, numbering the colours found, and turning a painted image into label numbers.

// The colour of unlabelled pixels that --ignore-colour names: "#rrggbb", or "none" for none
// (every colour a label; pixels with alpha below half stay unlabelled). Throws UsageError.
std::optional<Rgb> unlabelledColourNamed(const std::string& text);

// A table of labels painted in colours, one label a line: its colour "#rrggbb", its number
// (1 to 255; 0 is the value of unlabelled pixels) and optionally its name, the rest of the
// line; separated by spaces or tabs. Empty lines and lines that start with '#' but no colour
// (a comment, "# colour label name") are skipped. No colour or number may stand twice, nor
// may a colour be `unlabelled`. Throws FileError naming the file and line.
LabelTable readLabelColourTable(const std::string& path, std::optional<Rgb> unlabelled);

// The most colours that --label-colours auto numbers: more are not painted labels but the
// blends of a soft brush or a photograph.
constexpr std::size_t mostAutoColours = 64;

// The colours of a painted image (readColourLabelImage) with how many pixels hold each, but
// for unlabelled pixels (transparent, or of `unlabelled`).
std::map<Rgb, std::uint64_t> coloursIn(const cv::Mat& colours, std::optional<Rgb> unlabelled);

// `table` with every colour of `found` that it lacks numbered after its largest label, in the
// order of their values 0xRRGGBB. Throws UsageError when that passes label 255 or when there
// are more than mostAutoColours new colours.
LabelTable numberedColours(LabelTable table, const std::map<Rgb, std::uint64_t>& found);

// The label image of a painted image: each colour's label, 0 for unlabelled pixels. Throws
// FileError naming `path` when a colour is none of the table's, with how many pixels hold it
// and where the first one is.
cv::Mat labelsOfColours(const cv::Mat& colours, const LabelTable& table, const std::string& path);

// `table` with the names of --names, "LABEL=NAME,LABEL=NAME,...". Throws UsageError for a
// malformed list, a name no table could hold, a label named twice, and, when `keep` is set, a
// name that differs from one the table has (a resumed model keeps its labels' names).
LabelTable withNames(LabelTable table, const std::string& names, bool keep);

// Whether `given` can stand for `model`'s table when training goes on: every colour the model
// has keeps its label, and every name its label. The first difference, or nothing.
std::optional<std::string> differenceFrom(const LabelTable& model, const LabelTable& given);

}  // namespace tamrel
