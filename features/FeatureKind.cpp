/*
 * Translates feature kinds to names and back, the search comparing against nameOf's own output so
 * that both directions share one spelling.
 */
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
    // A kind left out of this list is never found by name.
    for (const FeatureKind kind : {FeatureKind::patch, FeatureKind::multiscale}) {
        if (name == nameOf(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

}  // namespace tamrel
