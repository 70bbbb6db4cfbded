#pragma once

#include <iosfwd>
#include <string>

#include "forest/TreeTasks.h"

namespace tamrel {

class Model;

// `tamrel info`: describes a model.
struct InfoOptions {
    std::string model;
    bool json = false;
    // The threads that read the model's trees.
    unsigned threads = 1;
};

// Writes to `out` the model's trees, depth, patch, channels, labels with their training counts
// and colours, seed and training history, each tree's nodes, leaves and the depth it reached,
// and how often each patch position is tested, as text or as one JSON object. Returns the exit
// status.
int runInfo(const InfoOptions& options, std::ostream& out);

// What `tamrel info --json` writes of `model`: one JSON object on one line, without the line's
// end, with the fields file, program, trees, depth, depth_reached, patch, channels, input_bits,
// keep_alpha, features, feature_channels, seed, ignore, split_candidates, split_after,
// bagging, sittings, samples, labels (label, trained, colour), per_tree (nodes, leaves,
// depth_reached) and tested_positions (a patch side x side table). Its trees are walked by the
// tasks of `tasks`.
std::string modelInfoJson(const Model& model, const TreeTasks& tasks = {});

}  // namespace tamrel
