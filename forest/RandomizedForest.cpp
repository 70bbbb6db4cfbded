#include "forest/RandomizedForest.h"

#include <typeinfo>

#include "features/Patch.h"
#include "forest/LeafNode.h"
#include "forestfile/ForestFormat.h"
#include "forestfile/ForestReader.h"
#include "forestfile/ForestWriter.h"

namespace tamrel {

RandomizedForest::RandomizedForest(std::uint32_t labelCount, bool balanceLabels,
                                   std::uint32_t depth, std::uint32_t treeCount,
                                   std::uint32_t featureCount, double minValue, double maxValue)
    : IClassifier(labelCount, balanceLabels),
      depth(depth),
      treeCount(treeCount),
      featureCount(featureCount),
      minValue(minValue),
      maxValue(maxValue) {
    growFreshTrees();
}

RandomizedForest::RandomizedForest(const RandomizedForest& other)
    : IClassifier(other),
      depth(other.depth),
      treeCount(other.treeCount),
      featureCount(other.featureCount),
      minValue(other.minValue),
      maxValue(other.maxValue) {
    trees.reserve(other.trees.size());
    for (const auto& tree : other.trees) {
        trees.push_back(std::make_unique<RandomizedTree>(*tree));
    }
}

RandomizedForest::~RandomizedForest() {
    deleteTrees();
}

void RandomizedForest::deleteTrees() {
    trees.clear();
}

void RandomizedForest::growFreshTrees() {
    trees.reserve(treeCount);
    for (std::uint32_t i = 0; i < treeCount; ++i) {
        trees.push_back(std::make_unique<RandomizedTree>(static_cast<int>(depth),
                                                         static_cast<int>(labelCount), featureCount,
                                                         minValue, maxValue));
    }
}

void RandomizedForest::train(const IFeatureVector& featureVector, std::uint32_t label) {
    forgetFlat();
    if (typeid(featureVector) == typeid(Patch)) {
        const auto components = static_cast<std::uint32_t>(featureVector.size());
        if (!trainingMade || trainingComponents != components) {
            training = TrainingIndex::make(trees, labelCount, components);
            trainingMade = true;
            trainingComponents = components;
        }
        if (training != nullptr) {
            training->train(trees, static_cast<const Patch&>(featureVector), label);
            labelHistogram.bin(label) += 1.0;
            return;
        }
    }
    for (std::uint32_t i = 0; i < treeCount; ++i) {
        trees[i]->train(featureVector, label);
    }
    labelHistogram.bin(label) += 1.0;
}

const FlatForest* RandomizedForest::flatFor(const IFeatureVector& featureVector) const {
    if (typeid(featureVector) != typeid(Patch) || labelCount == 0) {
        return nullptr;
    }
    const auto components = static_cast<std::uint32_t>(featureVector.size());
    if (!flatMade || flatBalance != balanceLabels || flatComponents != components) {
        flat = FlatForest::make(trees, labelCount, labelHistogram, balanceLabels, components);
        flatMade = true;
        flatBalance = balanceLabels;
        flatComponents = components;
    }
    return flat.get();
}

std::uint32_t RandomizedForest::mostProbableLabel(const IFeatureVector& featureVector) const {
    // The program's forests have nine labels; the posterior of a patch then stays on the stack.
    constexpr std::uint32_t stackBins = 64;
    const FlatForest* fast = labelCount <= stackBins ? flatFor(featureVector) : nullptr;
    if (fast == nullptr) {
        return IClassifier::mostProbableLabel(featureVector);
    }
    double bins[stackBins];
    fast->posterior(static_cast<const Patch&>(featureVector), bins);
    return Histogram::argmaxOf(bins, labelCount);
}

Histogram RandomizedForest::posterior(const IFeatureVector& featureVector) const {
    if (const FlatForest* fast = flatFor(featureVector)) {
        Histogram result(labelCount);
        fast->posterior(static_cast<const Patch&>(featureVector), &result.bin(0));
        return result;
    }
    Histogram uniform(labelCount);
    uniform.fill(1.0).normalize();
    Histogram prior(labelHistogram);
    prior.normalize();
    Histogram result(labelCount);
    Histogram distribution(labelCount);
    for (std::uint32_t i = 0; i < treeCount; ++i) {
        const LeafNode* leaf = trees[i]->findLeaf(featureVector);
        if (leaf == nullptr) {
            result += uniform;
            continue;
        }
        distribution = *leaf->getHistogram();
        if (balanceLabels) {
            distribution /= prior;
        }
        distribution.normalize();
        result += distribution;
    }
    result *= 1.0 / static_cast<double>(treeCount);
    return result;
}

// Everything is read into a separate object first, so a fault anywhere in the file leaves the
// forest as it was.
void RandomizedForest::load(const std::string& path) {
    adopt(ForestReader::readFile(path));
}

void RandomizedForest::load(std::istream& in, const std::string& name) {
    adopt(ForestReader(in, name).readForest());
}

void RandomizedForest::adopt(ForestContents&& contents) {
    forgetDerived();
    labelCount = contents.labelCount;
    labelHistogram = std::move(contents.labelHistogram);
    depth = contents.depth;
    treeCount = contents.treeCount;
    featureCount = contents.featureCount;
    minValue = contents.minValue;
    maxValue = contents.maxValue;
    trees.swap(contents.trees);
}

void RandomizedForest::save(const std::string& baseName) {
    writeForestFile(*this, baseName + ForestFormat::extension);
}

void RandomizedForest::numberTreeNodes() {
    for (const auto& tree : trees) {
        int counter = 0;
        tree->numberNodes(counter);
    }
}

void RandomizedForest::forgetFlat() {
    flat.reset();
    flatMade = false;
}

void RandomizedForest::forgetDerived() {
    forgetFlat();
    training.reset();
    trainingMade = false;
}

std::unique_ptr<IClassifier> RandomizedForest::clone() const {
    return std::make_unique<RandomizedForest>(*this);
}

void RandomizedForest::reset() {
    forgetDerived();
    deleteTrees();
    growFreshTrees();
}

}  // namespace tamrel
