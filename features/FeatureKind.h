#pragma once

#include <optional>
#include <string>

namespace tamrel {

// What the forest's windows read at each pixel: the image's own values (`patch`), or a stack
// of smoothings and derivatives of the image at several scales (`multiscale`).
enum class FeatureKind { patch, multiscale };

// The kind's name on the command line and in model files: "patch" or "multiscale".
const char* nameOf(FeatureKind kind);

// The kind of that name, or nothing when no kind has it.
std::optional<FeatureKind> featureKindNamed(const std::string& name);

}  // namespace tamrel
