#pragma once

#include <cstdint>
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

// The channels that features of `kind` make of an image of `inputChannels` channels: as many
// for `patch`, and for `multiscale` four values at each of six scales for every channel (a
// stack starts from as many base channels as the image has: L*a*b* in place of three colour
// channels, the others as they are).
std::uint32_t featureChannelCount(FeatureKind kind, std::uint32_t inputChannels);

}  // namespace tamrel
