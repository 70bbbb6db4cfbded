#pragma once

#include <iosfwd>
#include <string>

namespace tamrel {

// `tamrel info`: describes a model.
struct InfoOptions {
    std::string model;
    bool json = false;
};

// Writes to `out` the model's trees, depth, patch, channels, labels with their training counts
// and colours, seed and training history, each tree's nodes, leaves and the depth it reached,
// and how often each patch position is tested, as text or as one JSON object. Returns the exit
// status.
int runInfo(const InfoOptions& options, std::ostream& out);

}  // namespace tamrel
