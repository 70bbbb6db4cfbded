#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "forest/GrowthOptions.h"
#include "model/ModelSettings.h"

namespace tamrel {

class RandomizedForest;

// The settings line of a model file, as JSON: what it holds besides the forest.

// What the settings line gives: the settings, the trees' stream positions, how the trees grow,
// and for a part of a forest the tree after its last.
struct SettingsRead {
    ModelSettings settings;
    std::vector<std::uint64_t> treeStreams;
    GrowthOptions growth;
    std::uint64_t rangeEnd = 0;
};

// Reads the settings line of the model file `name` by a table of rules, one per setting (its
// key, its type and range, whether a model must have it): one object of the known settings,
// each once. Throws ForestFileError on line 2 naming the setting and quoting what it got.
SettingsRead readModelSettings(const std::string& line, const std::string& name);

// The settings line of a model of `settings` and `forest`, without its line break. Settings
// that only some models have are written only when they are not the default, which older
// models leave out.
std::string writeModelSettings(const ModelSettings& settings, const RandomizedForest& forest);

}  // namespace tamrel
