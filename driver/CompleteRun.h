#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "forest/ForestParameters.h"

namespace tamrel {

// The names of the complete run's outputs, in its output directory.
constexpr const char* groundTruthFile = "ground_truth.png";
constexpr const char* classificationFile = "classification.png";
constexpr const char* forestFile = "tamrel.rf";

// The forest that the complete run trains: nine labels (0 to 8), balanced, ten trees of depth
// 12 over the 507 components of a 13 x 13 patch of 8-bit values.
ForestParameters trainingForestParameters();
// The parameters the classification forest is built with before the forest file replaces all
// of them but the balancing switch.
ForestParameters placeholderForestParameters();

// What tests may change in a complete run; the program itself uses the defaults.
struct CompleteRunOptions {
    // The directory that receives the three outputs.
    std::string directory = ".";
    // When set, the training forest draws its tests from a generator seeded with this value
    // instead of the clock.
    std::optional<std::uint32_t> seed;
    // Called after the forest file is written and before it is read back: what happens to the
    // file's name in between must not change the forest that classifies.
    std::function<void()> afterForestWritten;
};

// The two-image run's command line is two paths, the image and the ground truth, and
// arguments after them are ignored, but it takes no options: the problem with the first
// argument that looks like one (starts with '-' and is more than a lone '-', which is a file's
// name like any other), or none. A file whose name starts with '-' is passed as ./-name.
std::optional<std::string> refusedOption(int argc, const char* const* argv);

// The complete run: reads the colour image and the ground truth, trains the training forest on
// every interior pixel while drawing the ground truth, writes ground_truth.png and tamrel.rf,
// reads the forest back into a second forest with label balancing on, classifies every interior
// pixel with it and writes classification.png. Prints "Training..." "OK!" and "Testing..."
// "OK!" on `console`; a ground truth with labels above 8 is warned of on `warnings`. Throws
// FileError or ForestFileError naming the file on any fault of an input or an output.
void runComplete(const std::string& imagePath, const std::string& truthPath, std::ostream& console,
                 std::ostream& warnings, const CompleteRunOptions& options = {});

}  // namespace tamrel
