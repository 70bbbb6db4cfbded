/*
 * Maps conversions to names and back by exact comparison; each function spells the strings itself,
 * so the two must change together.
 */
#include "features/LabConversion.h"

namespace tamrel {

const char* nameOf(LabConversion conversion) {
    return conversion == LabConversion::formula ? "formula" : "opencv";
}

std::optional<LabConversion> labConversionNamed(const std::string& name) {
    if (name == "formula") {
        return LabConversion::formula;
    }
    if (name == "opencv") {
        return LabConversion::opencvTables;
    }
    return std::nullopt;
}

}  // namespace tamrel
