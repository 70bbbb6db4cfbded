// Fuzzes the model file reader together with everything a model read touches: classification
// of a fixed image of the model's shape as the classify command does it, with and without
// label balancing, checked pixel by pixel against the walk over the trees; writing, reading
// the written text again; and training further, in one sitting and in two with the model
// saved and read back between them, which must give the same model.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>

#include "commands/ImageClassifier.h"
#include "features/IFeatureVector.h"
#include "features/Patch.h"
#include "forest/RandomGenerator.h"
#include "forestfile/ForestFileError.h"
#include "model/ModelFile.h"

namespace {

using tamrel::Model;

// Training grows a path as long as a tree's depth; deeper trees are classified, not trained.
constexpr int maxTrainedDepth = 16;
// Probability planes are asked for only up to the labels a model of the train command has.
constexpr std::uint32_t mostPlanes = 256;

// A fixed image of `channels` channels and varied values, six pixels wider and four higher
// than the patch, so that 7 x 5 of its pixels have patches inside it.
cv::Mat fixedImage(std::uint32_t side, std::uint32_t channels) {
    const int width = static_cast<int>(side) + 6;
    const int height = static_cast<int>(side) + 4;
    cv::Mat image(height, width, CV_8UC(static_cast<int>(channels)));
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < width * static_cast<int>(channels); ++x) {
            image.ptr<unsigned char>(y)[x] =
                static_cast<unsigned char>((x * 37 + y * 11) ^ (x * y));
        }
    }
    return image;
}

// A patch read through the plain interface, so that the forest walks its trees rather than
// its layouts.
class WalkedPatch final : public tamrel::IFeatureVector {
  public:
    explicit WalkedPatch(const tamrel::Patch& patch) : patch(patch) {}
    std::unique_ptr<IFeatureVector> clone() const override {
        return std::make_unique<WalkedPatch>(*this);
    }
    double value(std::uint32_t index) const override { return patch.value(index); }
    std::int32_t size() const override { return patch.size(); }

  private:
    const tamrel::Patch& patch;
};

template <typename Visit>
void forEachInteriorPixel(const cv::Mat& image, std::uint32_t side, Visit&& visit) {
    const int margin = static_cast<int>(side / 2);
    for (int x = margin; x < image.cols - margin; ++x) {
        for (int y = margin; y < image.rows - margin; ++y) {
            visit(x, y);
        }
    }
}

bool sameValue(double walked, float classified) {
    const float expected = static_cast<float>(walked);
    return expected == classified || (std::isnan(expected) && std::isnan(classified));
}

// Classifies the image as the classify command does and checks every interior pixel's label
// and probabilities against the walk over the trees.
void classifyAndCompare(Model& model, const cv::Mat& image, bool balance) {
    const std::uint32_t side = model.getSettings().patchSide;
    const std::uint32_t labels = model.getForest().getLabelCount();
    tamrel::ImageClassifier::Options options;
    options.balanceLabels = balance;
    options.probabilities = labels <= mostPlanes;
    options.uncertainty = true;
    const tamrel::ImageClassifier classifier(model, options);
    const tamrel::Classification result = classifier.classify(image);
    forEachInteriorPixel(image, side, [&](int x, int y) {
        const tamrel::Patch patch(image, x, y, static_cast<int>(side));
        const tamrel::Histogram walked = model.getForest().posterior(WalkedPatch(patch));
        const std::uint32_t label = walked.argmax();
        const std::uint8_t expected =
            label < 256 ? static_cast<std::uint8_t>(label) : tamrel::ImageClassifier::unclassified;
        if (result.labels.at<std::uint8_t>(y, x) != expected) {
            std::abort();
        }
        for (std::uint32_t i = 0; i < result.probabilities.size(); ++i) {
            if (!sameValue(walked.bin(i), result.probabilities[i].at<float>(y, x))) {
                std::abort();
            }
        }
    });
}

std::string written(const Model& model) {
    std::ostringstream text;
    tamrel::ModelFile::write(model, text);
    return text.str();
}

// Reads a text that tamrel wrote; a failure here is a finding, so nothing is caught.
Model reread(const std::string& text) {
    std::istringstream in(text);
    return tamrel::ModelFile::read(in, "rewritten");
}

// Trains on the interior pixels from the one numbered `from` up to the one before `to`.
void train(Model& model, const cv::Mat& image, int from, int to) {
    const std::uint32_t side = model.getSettings().patchSide;
    const std::uint32_t labels = model.getForest().getLabelCount();
    int index = 0;
    forEachInteriorPixel(image, side, [&](int x, int y) {
        if (index >= from && index < to) {
            model.getForest().train(tamrel::Patch(image, x, y, static_cast<int>(side)),
                                    static_cast<std::uint32_t>(index) % labels);
        }
        ++index;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<Model> model;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        model.emplace(tamrel::ModelFile::read(in, "input"));
    } catch (const tamrel::ForestFileError&) {
        return 0;
    }
    const cv::Mat image = fixedImage(model->getSettings().patchSide, model->getSettings().channels);
    const int pixels = 7 * 5;
    for (const bool balance : {false, true}) {
        classifyAndCompare(*model, image, balance);
    }

    // Whatever was read must be written in a form that reads again. The first writing may
    // round values that no writer produces (a fractional count of a million, a threshold of
    // many digits); from then on writing and reading must reproduce the text exactly.
    const std::string once = written(*model);
    const std::string twice = written(reread(once));
    if (written(reread(twice)) != twice) {
        std::abort();
    }

    bool shallow = true;
    for (const auto& tree : model->getForest().getTrees()) {
        shallow = shallow && tree->getDepth() <= maxTrainedDepth;
    }
    if (!shallow) {
        return 0;
    }
    // Trees without streams of their own draw from the process-wide generator.
    tamrel::RandomGenerator::seed(1);
    train(*model, image, 0, pixels);
    classifyAndCompare(*model, image, true);
    const std::string trained = written(reread(written(*model)));
    if (written(reread(trained)) != trained) {
        std::abort();
    }

    // A model trained on half the pixels, saved, read back and trained on the other half is
    // the model trained on all of them: everything training depends on, the trees' stream
    // positions included, is in the text. Both start from the stable text, whose values the
    // reader gives back exactly. Trees without streams draw from the process-wide generator,
    // whose position no model holds.
    if (model->getSettings().seed) {
        Model whole = reread(twice);
        train(whole, image, 0, pixels);
        Model first = reread(twice);
        train(first, image, 0, pixels / 2);
        Model resumed = reread(written(first));
        train(resumed, image, pixels / 2, pixels);
        if (written(resumed) != written(whole)) {
            std::abort();
        }
    }
    return 0;
}
