// Fuzzes the forest reader together with everything a loaded forest touches: classification
// with and without label balancing, writing, reading the written text again, and training,
// after which the forest must still write a text that reads.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>

#include "features/Patch.h"
#include "forest/ForestPredictor.h"
#include "forest/RandomGenerator.h"
#include "forest/RandomizedForest.h"
#include "forestfile/ForestFileError.h"
#include "forestfile/ForestWriter.h"

namespace {

constexpr int patchSize = 13;
constexpr std::uint32_t patchFeatures = patchSize * patchSize * 3;
// Training grows a path as long as a tree's depth; deeper trees are classified, not trained.
constexpr int maxTrainedDepth = 16;

// A fixed 20 x 18 image of varied values, 48 interior pixels.
const cv::Mat& fixedImage() {
    static const cv::Mat image = [] {
        cv::Mat m(18, 20, CV_8UC3);
        for (int y = 0; y < m.rows; ++y) {
            for (int x = 0; x < m.cols * 3; ++x) {
                m.ptr<unsigned char>(y)[x] =
                    static_cast<unsigned char>((x * 37 + y * 11) ^ (x * y));
            }
        }
        return m;
    }();
    return image;
}

template <typename Visit>
void forEachPatch(Visit&& visit) {
    const cv::Mat& image = fixedImage();
    for (int x = patchSize / 2; x < image.cols - patchSize / 2; ++x) {
        for (int y = patchSize / 2; y < image.rows - patchSize / 2; ++y) {
            visit(tamrel::Patch(image, x, y, patchSize));
        }
    }
}

// Classifies every patch through a predictor, as the two-image run does, and checks each label
// against the forest's own walk over its trees.
void classifyAll(const tamrel::RandomizedForest& forest) {
    const std::unique_ptr<tamrel::ForestPredictor> predictor =
        forest.makePredictor(tamrel::WindowShape{patchSize, 3});
    forEachPatch([&](const tamrel::Patch& patch) {
        if (predictor->classify(patch) != forest.classify(patch)) {
            std::abort();
        }
    });
}

std::string rewritten(tamrel::RandomizedForest&& forest) {
    std::ostringstream text;
    text << forest;
    return text.str();
}

// Reads a text that tamrel wrote; a failure here is a finding, so nothing is caught.
tamrel::RandomizedForest reread(const std::string& text) {
    tamrel::RandomizedForest forest(2, false, 1, 1, 1, 0.0, 255.0);
    std::istringstream in(text);
    forest.load(in, "rewritten");
    return forest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tamrel::RandomizedForest;
    // The placeholder forest draws its tests, and training draws more, from the process-wide
    // generator; a fixed seed makes every run repeatable.
    RandomizedForest forest(2, false, 1, 1, 1, 0.0, 255.0);
    tamrel::RandomGenerator::seed(1);
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        forest.load(in, "input");
    } catch (const tamrel::ForestFileError&) {
        return 0;
    }
    // The program refuses forests that read past the end of its patches.
    if (forest.getFeatureCount() > patchFeatures) {
        return 0;
    }
    for (const bool balance : {false, true}) {
        forest.setBalanceLabels(balance);
        classifyAll(forest);
    }

    // Whatever was read must be written in a form that reads again. The first writing may
    // round values that no writer produces (a fractional count of a million, a threshold of
    // many digits); from then on writing and reading must reproduce the text exactly.
    const std::string once = rewritten(RandomizedForest(forest));
    const std::string twice = rewritten(reread(once));
    if (rewritten(reread(twice)) != twice) {
        std::abort();
    }

    bool shallow = true;
    for (const auto& tree : forest.getTrees()) {
        shallow = shallow && tree->getDepth() <= maxTrainedDepth;
    }
    if (shallow) {
        std::uint32_t label = 0;
        forEachPatch([&](const tamrel::Patch& patch) { forest.train(patch, label++); });
        classifyAll(forest);
        // What training grew must be a forest file that reads again.
        reread(rewritten(RandomizedForest(forest)));
    }
    return 0;
}
