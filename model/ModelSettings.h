#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/AffineMap.h"
#include "features/FeatureKind.h"
#include "features/LabConversion.h"
#include "forest/MissingChild.h"
#include "labels/LabelTable.h"

namespace tamrel {

// What a model records besides its forest: how its input must look and how it was trained.
struct ModelSettings {
    // The tamrel that wrote the model, "tamrel 0.2.0".
    std::string program;
    // The side of the square patch around each pixel.
    std::uint32_t patchSide = 13;
    // The channels of the images it classifies: 1 for grey, 3 for colour, 2 or 4 with alpha
    // kept.
    std::uint32_t channels = 3;
    // The bits of their samples, 8 or 16, and whether an alpha channel counts as a channel
    // (otherwise it is dropped).
    std::uint32_t inputBits = 8;
    bool keepAlpha = false;
    // What the forest's 8-bit channels are: the images' own values (patch) or channels computed
    // from them (multiscale).
    FeatureKind features = FeatureKind::patch;
    // How the samples of every image channel become the values the features start from: none
    // for 8-bit images, whose bytes are taken as they are, one map per channel for 16-bit ones.
    std::vector<AffineMap> inputMaps;
    // How every computed channel becomes bytes; none for patch features.
    std::vector<AffineMap> featureMaps;
    // How computed channels turn colours into L*a*b*: by OpenCV's tables for models that
    // record nothing else, by LabFormula for those that train makes now.
    LabConversion labConversion = LabConversion::opencvTables;
    // The label value that training skipped, if any.
    std::optional<std::uint32_t> ignoreValue;
    // The seed the trees' random streams started from; unknown for a forest file of the
    // two-image run, whose trees drew from a generator seeded by the clock.
    std::optional<std::uint64_t> seed;
    // How many times the model was trained, and on how many samples in all.
    std::uint32_t sittings = 0;
    std::uint64_t samples = 0;
    // For a part of a forest trained apart: its first tree and the trees of the whole forest,
    // whose trees firstTree to firstTree + its own tree count - 1 it holds. A whole model has
    // firstTree 0 and no totalTrees.
    std::uint32_t firstTree = 0;
    std::optional<std::uint32_t> totalTrees;
    // What a tree whose walk ends at a missing child contributes: the uniform distribution for
    // models that record nothing else, the counts of the node above it for those that train
    // makes now.
    MissingChild missingChild = MissingChild::uniform;
    // Whether training visits the samples of all its pairs in one order shuffled over them
    // (within SampleGroup's budget), as it does for models that choose their splits now; the
    // models before visited them pair by pair, strip by strip.
    bool shuffledOrder = false;
    // The labels' names, and for labels painted in colours their colours and that of unlabelled
    // pixels; empty for models that record none.
    LabelTable labelTable;
    // True when the model was read from a forest file of the two-image run, which records
    // none of the above and is read as a model of 13 x 13 patches of three channels.
    bool plainForestFile = false;
};

}  // namespace tamrel
