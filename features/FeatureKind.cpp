#include "features/FeatureKind.h"

namespace tamrel {

const char* nameOf(FeatureKind kind) {
    switch (kind) {
        case FeatureKind::patch:
            return "patch";
        case FeatureKind::multiscale:
            return "multiscale";
    }
    return "unknown";
}

std::optional<FeatureKind> featureKindNamed(const std::string& name) {
    for (const FeatureKind kind : {FeatureKind::patch, FeatureKind::multiscale}) {
        if (name == nameOf(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

std::uint32_t featureChannelCount(FeatureKind kind, std::uint32_t inputChannels) {
    constexpr std::uint32_t valuesPerScale = 4;
    constexpr std::uint32_t scales = 6;
    return kind == FeatureKind::multiscale ? inputChannels * valuesPerScale * scales
                                           : inputChannels;
}

}  // namespace tamrel
