/*
 * Builds a model by taking over its settings and its forest.
 */
#include "model/Model.h"

#include <utility>

namespace tamrel {

Model::Model(ModelSettings settings, std::unique_ptr<RandomizedForest> forest)
    : settings(std::move(settings)), forest(std::move(forest)) {}

}  // namespace tamrel
