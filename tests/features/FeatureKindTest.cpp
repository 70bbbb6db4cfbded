#include "features/FeatureKind.h"

#include <gtest/gtest.h>

#include <string>

namespace tamrel {
namespace {

// Guards the names that command lines and model files use, both ways.
TEST(FeatureKind, NamesReadBackAsTheirKinds) {
    EXPECT_STREQ(nameOf(FeatureKind::patch), "patch");
    EXPECT_STREQ(nameOf(FeatureKind::multiscale), "multiscale");
    for (const FeatureKind kind : {FeatureKind::patch, FeatureKind::multiscale}) {
        EXPECT_EQ(featureKindNamed(nameOf(kind)), kind) << nameOf(kind);
    }
    for (const std::string name : {"", "Patch", "multi-scale", "multiscale ", "raw"}) {
        EXPECT_FALSE(featureKindNamed(name).has_value()) << "'" << name << "'";
    }
}

}  // namespace
}  // namespace tamrel
