// Writes the seed corpus of the model file fuzzer: small models trained as the train command
// trains them, a model without a seed, a forest file of the two-image run, and malformed
// variants, one per kind of fault the reader must reject.
//
//     ModelSeedWriter DIRECTORY

#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "features/FeatureKind.h"
#include "features/Patch.h"
#include "forest/RandomizedForest.h"
#include "model/ModelFile.h"

namespace {

// main fills this positionally, so the order of the fields is part of its use: {3, 1, 3, 2, 4, 1,
// 0, true} means side 3, one channel, three labels, two trees, depth 4, seed 1, ignored label 0,
// trained. The last three fields have defaults and may be left off.
struct Recipe {
    std::uint32_t side;
    std::uint32_t channels;
    std::uint32_t labels;
    std::uint32_t trees;
    std::uint32_t depth;
    std::uint64_t seed;
    // A value of 0 ignores label 0, which differs from std::nullopt, where no label is ignored.
    std::optional<std::uint32_t> ignore;
    bool trained;
    // How the trees grow, and whether the trees read multiscale feature channels of 16-bit
    // images, whose maps the model then records.
    tamrel::GrowthOptions growth = {};
    bool multiscale = false;
    bool sixteenBits = false;
};

// The text of a model trained on every interior pixel of a small image of blocks, repeatable
// for its recipe.
std::string trainedModel(const Recipe& recipe) {
    tamrel::ModelSettings settings;
    settings.program = "tamrel 0.2.0";
    settings.patchSide = recipe.side;
    settings.channels = recipe.channels;
    settings.ignoreValue = recipe.ignore;
    settings.seed = recipe.seed;
    settings.sittings = 1;
    if (recipe.multiscale) {
        settings.features = tamrel::FeatureKind::multiscale;
        // One map per feature channel, not per image channel. Scale and offset are exact in
        // binary: channel 2 gets 0.75 + 2 / 8 = 1.0 and -3.5 * 2 = -7.0.
        for (std::uint32_t c = 0;
             c < tamrel::featureChannelCount(settings.features, recipe.channels); ++c) {
            settings.featureMaps.push_back(tamrel::AffineMap{0.75 + c / 8.0, -3.5 * c});
        }
    }
    if (recipe.sixteenBits) {
        settings.inputBits = 16;
        for (std::uint32_t c = 0; c < recipe.channels; ++c) {
            settings.inputMaps.push_back(tamrel::AffineMap::spanning(100.0 * c, 4000.0 + c));
        }
    }
    // The settings keep the channel count of the image, while the forest and the patches below
    // must both use the feature channel count, or featureCount would not match what a patch holds.
    const std::uint32_t channelCount =
        tamrel::featureChannelCount(settings.features, recipe.channels);
    tamrel::ForestParameters parameters;
    parameters.labelCount = recipe.labels;
    parameters.balanceLabels = true;
    parameters.depth = recipe.depth;
    parameters.treeCount = recipe.trees;
    parameters.featureCount = recipe.side * recipe.side * channelCount;
    auto forest = std::make_unique<tamrel::RandomizedForest>(parameters, recipe.seed);
    forest->setGrowthOptions(recipe.growth);
    // The forest pointer is moved away here, so growth options are set before this line, and
    // training and sample counting go through model from now on.
    tamrel::Model model(settings, std::move(forest));

    const int side = static_cast<int>(recipe.side);
    const int channels = static_cast<int>(channelCount);
    // With an odd side, the margins of side / 2 leave 9 columns by 7 rows of patch centres, 63 in
    // all, whatever the side.
    cv::Mat image(side + 6, side + 8, CV_8UC(channels));
    for (int y = 0; y < image.rows; ++y) {
        // x counts samples rather than pixels, so the channels of one pixel can differ. The cast
        // keeps the low byte: block sum 6 gives 246, and block sum 7 gives 287, stored as 31.
        for (int x = 0; x < image.cols * channels; ++x) {
            image.ptr<unsigned char>(y)[x] = static_cast<unsigned char>((x / 4 + y / 3) * 41);
        }
    }
    // An untrained recipe fails the condition at once, so its model is written without a single
    // training call.
    for (int x = side / 2; recipe.trained && x < image.cols - side / 2; ++x) {
        for (int y = side / 2; y < image.rows - side / 2; ++y) {
            // Here x counts pixels. For three labels, the pixel x = 9, y = 7 has block sum 2 + 2 =
            // 4 and so label 1.
            const auto label = static_cast<std::uint32_t>(x / 4 + y / 3) % recipe.labels;
            // An empty optional compares unequal to every label, so without an ignore value no
            // pixel is skipped. Skipped pixels do not count as samples either.
            if (recipe.ignore != label) {
                model.getForest().train(tamrel::Patch(image, x, y, side), label);
                ++model.getSettings().samples;
            }
        }
    }
    std::ostringstream text;
    tamrel::ModelFile::write(model, text);
    return text.str();
}

// Only the first occurrence is replaced. If `from` does not occur, the text comes back unchanged,
// so the patterns in main must match the written text exactly for a variant to differ from its
// base.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// A model of chosen splits whose first growing leaf is named as its tree's root.
std::string withRootGrowing(std::string text) {
    // Goes to the line after the heading and replaces its second space-separated field, so that a
    // line starting "1 6 2" would start "1 0 2". The text must have that heading and at least one
    // leaf line below it.
    const auto section = text.find("Growing leaves : ");
    const auto line = text.find('\n', section) + 1;
    const auto node = text.find(' ', line) + 1;
    return text.replace(node, text.find(' ', node) - node, "0");
}

// `text` with every line break a CR LF.
std::string withCrLf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: ModelSeedWriter DIRECTORY" << std::endl;
        return 2;
    }
    const std::string directory = argv[1];
    // One tree of depth 1: node 0 has the edges to nodes 1 and 2. Its patch size 507 is 13 * 13 *
    // 3, which is why the seedless settings below say patch 13 and channels 3.
    const std::string forest =
        "depth, nb of trees, size of the patches and nb of classes:\n1 1 507 0 255 2\n\n"
        "Occurence of each label during training\n4 3 \n\n"
        "Tree : depth 1, 2 labels, patch size 507 0 255\n3 Nodes :\n"
        "0 S 507 0 255 12 300 87.3399 0 \n1 L 2 0 \n2 L 1 2 \nEdges :\n0 1 1\n0 2 0\n\n\n";
    // Most malformed variants are edits of this text and search for its values, such as "patch":3,
    // "channels":1 and "seed":1. A change to this recipe needs the same change in those patterns.
    const std::string grey = trainedModel({3, 1, 3, 2, 4, 1, 0, true});
    const std::string colour = trainedModel({5, 3, 4, 2, 3, 2, std::nullopt, true});
    const std::string seedless =
        "tamrel model 1\n{\"channels\":3,\"ignore\":null,\"patch\":13,\"program\":\"\","
        "\"samples\":0,\"seed\":null,\"sittings\":0,\"tree_streams\":[]}\n" +
        forest;
    // Replacing this ending with ",5" put before it adds one number to the list that closes the
    // settings.
    const std::string settingsEnd = "]}\n";
    tamrel::GrowthOptions chosenGrowth;
    chosenGrowth.splitCandidates = 3;
    // The bad-split-after variant searches for this 4.
    chosenGrowth.splitAfter = 4;
    chosenGrowth.bagging = true;
    const std::string chosen = trainedModel({5, 1, 3, 2, 4, 5, std::nullopt, true, chosenGrowth});
    // The empty braces keep the default growth, so that the two flags after it can be given.
    const std::string multiscale =
        trainedModel({3, 1, 2, 2, 3, 6, std::nullopt, true, {}, true, true});
    // Each entry is a file name and its content. A malformed variant changes one place in a valid
    // text, so that the reader gets as far as that fault: bad-feature-count, for example, keeps
    // the patch side odd but raises it from 3 to 5, which no longer fits the forest trained for
    // side 3.
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"valid-grey.model", grey},
        {"valid-colour.model", colour},
        {"valid-four-channels.model", trainedModel({3, 4, 2, 1, 2, 3, 1, true})},
        {"valid-untrained.model", trainedModel({7, 1, 2, 3, 5, 4, std::nullopt, false})},
        {"valid-no-seed.model", seedless},
        {"valid-crlf.model", withCrLf(grey)},
        {"valid-forest-file.rf", forest},
        {"valid-chosen-splits.model", chosen},
        {"valid-multiscale-16-bit.model", multiscale},
        {"bad-growing-root.model", withRootGrowing(chosen)},
        {"bad-split-after.model", replaced(chosen, "\"split_after\":4", "\"split_after\":0")},
        {"bad-feature-maps.model",
         replaced(multiscale, "\"feature_maps\":[", "\"feature_maps\":[1.0,")},
        {"bad-input-bits.model", replaced(multiscale, "\"input_bits\":16", "\"input_bits\":12")},
        {"bad-format.model", replaced(grey, "tamrel model 1", "tamrel model 2")},
        {"bad-magic.model", replaced(grey, "tamrel model 1", "tamrel modelx")},
        {"bad-json.model", replaced(grey, "\"patch\":3,", "\"patch\":3,,")},
        {"bad-not-an-object.model", replaced(seedless, "{\"channels\"", "[{\"channels\"")},
        {"bad-nested-settings.model",
         replaced(grey, "\"patch\":3",
                  "\"patch\":" + std::string(2000, '[') + std::string(2000, ']'))},
        {"bad-patch-type.model", replaced(grey, "\"patch\":3", "\"patch\":\"3\"")},
        {"bad-patch-even.model", replaced(grey, "\"patch\":3", "\"patch\":4")},
        {"bad-channels.model", replaced(grey, "\"channels\":1", "\"channels\":5")},
        {"bad-seed.model", replaced(grey, "\"seed\":1", "\"seed\":-1")},
        {"bad-unknown-setting.model",
         replaced(grey, "{\"channels\"", "{\"colour\":1,\"channels\"")},
        {"bad-setting-twice.model", replaced(grey, "{\"channels\"", "{\"patch\":3,\"channels\"")},
        {"bad-missing-setting.model", replaced(grey, "\"sittings\":1,", "")},
        {"bad-stream-count.model", replaced(grey, settingsEnd, ",5" + settingsEnd)},
        {"bad-streams-without-seed.model", replaced(seedless, "[]}", "[5]}")},
        {"bad-feature-count.model", replaced(grey, "\"patch\":3", "\"patch\":5")},
        {"bad-forest.model", replaced(colour, " Nodes :", " Nodes : x")},
        {"bad-truncated.model", colour.substr(0, colour.size() / 2)},
    };
    for (const auto& [name, text] : seeds) {
        // Binary mode keeps line breaks as they are on platforms that translate them, which the CR
        // LF seed and the plain ones both need. The directory must exist already, as opening a
        // file does not create it.
        std::ofstream out(directory + "/" + name, std::ios::binary);
        out << text;
        // A stream that failed to open stays failed through the write, so this test covers that
        // too. Seeds written before the failure stay on disk.
        if (!out) {
            std::cerr << "ModelSeedWriter: " << directory << "/" << name << ": cannot write"
                      << std::endl;
            return 1;
        }
    }
    return 0;
}
