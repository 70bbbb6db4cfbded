#pragma once

#include <optional>
#include <string>

namespace tamrel {

// How multiscale channels turn blue, green and red into CIE L*a*b*.
//
// - `opencvTables`: cv::cvtColor, whose tables take about 0.1 s to set up on their first use in
//   a process, as long as classifying a 512 x 512 picture takes otherwise. Models that do not
//   say otherwise were trained with it and keep it, so that they classify as they always did.
// - `formula`: LabFormula, the sRGB and CIE definitions computed with the processor's basic
//   arithmetic alone, with nothing to set up. New models use it.
enum class LabConversion { opencvTables, formula };

// The conversion's name in model files: "opencv" or "formula".
const char* nameOf(LabConversion conversion);

// The conversion of that name, or nothing when none has it.
std::optional<LabConversion> labConversionNamed(const std::string& name);

}  // namespace tamrel
