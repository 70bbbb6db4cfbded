#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>

#include "model/Model.h"

namespace tamrel {

// The colour the commands draw `label` of a model with `settings` in, in stored order: the
// colour the label was painted in, for a model trained on label images painted in colours,
// and LabelPalette's otherwise.
cv::Vec3b drawingColourOf(const ModelSettings& settings, std::uint32_t label);
// The same as "#rrggbb".
std::string drawingHexOf(const ModelSettings& settings, std::uint32_t label);

// The legend of a model: the labels it was trained with, each in its drawing colour and with
// its name; every label of the forest when none was trained.
cv::Mat legendOf(const Model& model);

}  // namespace tamrel
