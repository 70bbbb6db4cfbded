// Fuzzes the model file reader together with everything a model read touches: classification
// of a fixed image of the model's shape and sample depth as the classify command does it, with and
// without label balancing, checked pixel by pixel against the walk over the trees; writing, reading
// the written text again; and training further, in one sitting and in two with the model
// saved and read back between them, which must give the same model.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "commands/ImageClassifier.h"
#include "commands/ModelInput.h"
#include "features/IFeatureVector.h"
#include "features/Patch.h"
#include "forest/LabelCounts.h"
#include "forest/LeafNode.h"
#include "forest/RandomGenerator.h"
#include "forest/TreeEdge.h"
#include "forestfile/ForestFileError.h"
#include "model/ModelFile.h"
#include "parallel/WorkerPool.h"

namespace {

using tamrel::Model;

// Training grows a path as long as a tree's depth; deeper trees are classified, not trained.
constexpr int maxTrainedDepth = 16;
// Probability planes are asked for only up to the labels a model of the train command has.
constexpr std::uint32_t mostPlanes = 256;

// A fixed image of the model's channels and sample depth and of varied values, six pixels
// wider and four higher than the patch, so that 7 x 5 of its pixels have patches inside it.
cv::Mat fixedImage(const tamrel::ModelSettings& settings) {
    const int width = static_cast<int>(settings.patchSide) + 6;
    const int height = static_cast<int>(settings.patchSide) + 4;
    const int channels = static_cast<int>(settings.channels);
    const bool deep = settings.inputBits == 16;
    cv::Mat image(height, width, CV_MAKETYPE(deep ? CV_16U : CV_8U, channels));
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < width * channels; ++x) {
            const int value = (x * 37 + y * 11) ^ (x * y);
            if (deep) {
                image.ptr<std::uint16_t>(y)[x] = static_cast<std::uint16_t>(value * 257);
            } else {
                image.ptr<unsigned char>(y)[x] = static_cast<unsigned char>(value);
            }
        }
    }
    return image;
}

// The bytes the model's forest reads of the image: its own, or the channels computed from it.
cv::Mat forestBytes(const Model& model, const cv::Mat& image) {
    if (tamrel::readsImageBytesAsTheyAre(model.getSettings())) {
        return image;
    }
    return tamrel::featureChannelsOf(model.getSettings())
        .compute(image, cv::Rect(0, 0, image.cols, image.rows), 0);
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
    const cv::Mat bytes = forestBytes(model, image);
    const std::uint32_t side = model.getSettings().patchSide;
    const std::uint32_t labels = model.getForest().getLabelCount();
    tamrel::ImageClassifier::Options options;
    options.balanceLabels = balance;
    options.probabilities = labels <= mostPlanes;
    options.uncertainty = true;
    const tamrel::ImageClassifier classifier(model, options);
    // The classifier balances as its options say, whatever the forest's own switch; the walk
    // it is compared with goes by the forest's.
    model.getForest().setBalanceLabels(balance);
    static tamrel::WorkerPool pool(2);
    const tamrel::Classification result = classifier.classify(image, pool);
    // The classifier gives the most probable label among those that training saw, or among
    // all when it saw none.
    const std::vector<std::uint32_t> trained =
        tamrel::LabelCounts::trainedLabels(model.getForest().getLabelHistogram());
    forEachInteriorPixel(image, side, [&](int x, int y) {
        const tamrel::Patch patch(bytes, x, y, static_cast<int>(side));
        const tamrel::Histogram walked = model.getForest().posterior(WalkedPatch(patch));
        std::uint32_t label = walked.argmax();
        if (!trained.empty()) {
            label = trained.front();
            for (const std::uint32_t candidate : trained) {
                if (walked.bin(candidate) > walked.bin(label)) {
                    label = candidate;
                }
            }
        }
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
    const cv::Mat bytes = forestBytes(model, image);
    int index = 0;
    forEachInteriorPixel(image, side, [&](int x, int y) {
        if (index >= from && index < to) {
            model.getForest().train(tamrel::Patch(bytes, x, y, static_cast<int>(side)),
                                    static_cast<std::uint32_t>(index) % labels);
        }
        ++index;
    });
}

// Whether every count of the model is a whole number, as training makes them: the forest's
// label counts, its leaves', their candidates' and what those have seen. A fraction is
// written to six digits, so that counts grown from one differ by whether they were written
// on the way.
bool wholeCounts(const Model& model) {
    const auto whole = [](double value) { return value == std::floor(value); };
    const auto& forest = model.getForest();
    for (std::uint32_t label = 0; label < forest.getLabelCount(); ++label) {
        if (!whole(forest.getLabelHistogram().bin(label))) {
            return false;
        }
    }
    for (const auto& tree : forest.getTrees()) {
        std::vector<const tamrel::RandomizedTree*> nodes;
        std::vector<tamrel::TreeEdge> edges;
        tree->collectNodes(nodes, edges);
        for (const tamrel::RandomizedTree* node : nodes) {
            if (!node->isLeaf()) {
                continue;
            }
            const auto& leaf = static_cast<const tamrel::LeafNode&>(*node);
            const tamrel::Histogram& counts = *leaf.getHistogram();
            for (std::uint32_t label = 0; label < counts.getSize(); ++label) {
                if (!whole(counts.bin(label))) {
                    return false;
                }
            }
            if (leaf.getCandidates() != nullptr) {
                if (!whole(leaf.getCandidates()->getSeen())) {
                    return false;
                }
                for (const double count : leaf.getCandidates()->getCounts()) {
                    if (!whole(count)) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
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
    const cv::Mat image = fixedImage(model->getSettings());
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
    // whose position no model holds. Counts must be whole, as training leaves them.
    if (model->getSettings().seed && wholeCounts(reread(twice))) {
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
