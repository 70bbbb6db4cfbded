#pragma once

#include <memory>

#include "features/ByteWindow.h"
#include "forest/RandomizedForest.h"
#include "model/ModelSettings.h"

namespace tamrel {

// A trained forest together with what classifying with it needs to know: the patch and the
// channels its feature vectors come from, and how it was trained.
class Model {
  public:
    Model(ModelSettings settings, std::unique_ptr<RandomizedForest> forest);

    const ModelSettings& getSettings() const { return settings; }
    ModelSettings& getSettings() { return settings; }
    const RandomizedForest& getForest() const { return *forest; }
    RandomizedForest& getForest() { return *forest; }
    // Hands the forest over; the model has none after it.
    std::unique_ptr<RandomizedForest> releaseForest() { return std::move(forest); }

    // The windows the forest reads: patchSide x patchSide pixels of the feature channels.
    WindowShape windowShape() const {
        return WindowShape{settings.patchSide,
                           featureChannelCount(settings.features, settings.channels)};
    }

  private:
    ModelSettings settings;
    std::unique_ptr<RandomizedForest> forest;
};

}  // namespace tamrel
