// The model file: what it keeps of a model, how it reads the forest files of the two-image run,
// how the two-image run's reader refuses it, its exact text, and that a model read back trains
// on as if it had never been saved.
//
// The faults of malformed model files are in the malformed-file suite
// (tests/forestfile/MalformedForestFileTest.cpp), beside those of forest files.

#include "model/ModelFile.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <locale>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "driver/CompleteRun.h"
#include "features/Patch.h"
#include "forest/RandomStream.h"
#include "forestfile/ForestFileError.h"
#include "forestfile/ForestFixtures.h"
#include "io/FileError.h"
#include "parallel/WorkerPool.h"
#include "support/ScratchDir.h"

namespace tamrel {
namespace {

using test::ScratchDir;
using test::textOf;

std::string written(const Model& model) {
    std::ostringstream out;
    ModelFile::write(model, out);
    return out.str();
}

// The text as the train command writes it, its trees formatted on the threads of a pool.
std::string writtenOnThreads(const Model& model, unsigned threads) {
    WorkerPool pool(threads);
    std::ostringstream out;
    out.imbue(std::locale::classic());
    ModelFile::write(model, out,
                     [&pool](std::size_t count, const std::function<void(std::size_t)>& task) {
                         pool.forEach(count, task);
                     });
    return out.str();
}

Model readText(const std::string& text, const std::string& name = "text.model") {
    std::istringstream in(text);
    return ModelFile::read(in, name);
}

// A picture of `channels` 8-bit channels whose labels follow its values in blocks, so that the
// trees grow several levels and keep growing as more pixels come.
struct Scene {
    cv::Mat image;
    cv::Mat labels;
};

Scene sceneOf(int width, int height, int channels, std::uint32_t labelCount) {
    Scene scene{cv::Mat(height, width, CV_8UC(channels)), cv::Mat(height, width, CV_8UC1)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int block = (x / 5) * 7 + (y / 4) * 3;
            for (int c = 0; c < channels; ++c) {
                scene.image.ptr<std::uint8_t>(y)[x * channels + c] =
                    static_cast<std::uint8_t>((block * 53 + c * 91 + (x * y) % 17) & 0xFF);
            }
            scene.labels.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(block % labelCount);
        }
    }
    return scene;
}

// What a model is trained with, as the train command takes it.
struct Recipe {
    std::uint32_t side = 5;
    std::uint32_t channels = 3;
    std::uint32_t labels = 4;
    std::uint32_t trees = 3;
    std::uint32_t depth = 6;
    std::uint64_t seed = 77;
    std::optional<std::uint32_t> ignore;
    // How many of the scene's interior pixels it is trained on, in column order.
    std::size_t pixels = std::size_t{1} << 30;
    GrowthOptions growth;
    // The settings of how the model was trained and how it answers where a tree has no child.
    MissingChild missingChild = MissingChild::uniform;
    bool shuffledOrder = false;
};

// Trees that choose their splits from a few candidates and count samples a Poisson number of
// times: their model holds the growing leaves' candidates too.
Recipe chosenRecipe() {
    Recipe chosen;
    chosen.growth.splitCandidates = 3;
    chosen.growth.splitAfter = 20;
    chosen.growth.bagging = true;
    return chosen;
}

// A fresh model as the train command starts one: settings recorded, trees seeded.
Model freshModel(const Recipe& recipe) {
    ModelSettings settings;
    settings.program = "tamrel 0.2.0";
    settings.patchSide = recipe.side;
    settings.channels = recipe.channels;
    settings.ignoreValue = recipe.ignore;
    settings.seed = recipe.seed;
    settings.sittings = 1;
    settings.missingChild = recipe.missingChild;
    settings.shuffledOrder = recipe.shuffledOrder;
    ForestParameters parameters;
    parameters.labelCount = recipe.labels;
    parameters.balanceLabels = true;
    parameters.depth = recipe.depth;
    parameters.treeCount = recipe.trees;
    parameters.featureCount = recipe.side * recipe.side * recipe.channels;
    auto forest = std::make_unique<RandomizedForest>(parameters, recipe.seed);
    forest->setGrowthOptions(recipe.growth);
    return Model(settings, std::move(forest));
}

// Trains `model` on the interior pixels of `scene` in column order, from the pixel numbered
// `from` up to the one before `to`, skipping the ignored label, as the train command does.
void train(Model& model, const Scene& scene, std::size_t from, std::size_t to) {
    const int side = static_cast<int>(model.getSettings().patchSide);
    const int margin = side / 2;
    std::size_t index = 0;
    for (int x = margin; x < scene.image.cols - margin; ++x) {
        for (int y = margin; y < scene.image.rows - margin; ++y, ++index) {
            const std::uint32_t label = scene.labels.at<std::uint8_t>(y, x);
            if (index < from || index >= to || model.getSettings().ignoreValue == label) {
                continue;
            }
            model.getForest().train(Patch(scene.image, x, y, side), label);
            ++model.getSettings().samples;
        }
    }
}

Model trainedModel(const Recipe& recipe, const Scene& scene) {
    Model model = freshModel(recipe);
    train(model, scene, 0, recipe.pixels);
    return model;
}

void expectSameSettings(const ModelSettings& actual, const ModelSettings& expected) {
    EXPECT_EQ(actual.program, expected.program);
    EXPECT_EQ(actual.patchSide, expected.patchSide);
    EXPECT_EQ(actual.channels, expected.channels);
    EXPECT_EQ(actual.ignoreValue, expected.ignoreValue);
    EXPECT_EQ(actual.seed, expected.seed);
    EXPECT_EQ(actual.sittings, expected.sittings);
    EXPECT_EQ(actual.samples, expected.samples);
    EXPECT_EQ(actual.plainForestFile, expected.plainForestFile);
    EXPECT_EQ(actual.missingChild, expected.missingChild);
    EXPECT_EQ(actual.shuffledOrder, expected.shuffledOrder);
}

// Models of every kind the train command makes, written and read back: the settings, the forest
// and the trees' stream positions come back, and the model read writes the same bytes again, as
// does the model formatted on threads.
TEST(ModelFile, AModelReadBackWritesTheSameBytes) {
    Recipe grey;
    grey.side = 3;
    grey.channels = 1;
    grey.ignore = 0;
    Recipe colour;
    colour.ignore = 65535;
    colour.seed = 18446744073709551615u;
    Recipe fourChannels;
    fourChannels.side = 7;
    fourChannels.channels = 4;
    fourChannels.trees = 1;
    fourChannels.seed = 0;
    Recipe untrained;
    untrained.trees = 2;
    untrained.pixels = 0;
    // As train makes models now: answering with the counts above a missing child, shuffled
    // over every pair, leaves waiting for what their level can expect.
    Recipe current = chosenRecipe();
    current.missingChild = MissingChild::parentCounts;
    current.shuffledOrder = true;
    current.growth.splitRule = GrowthOptions::SplitRule::expected;
    for (const Recipe& recipe : {grey, colour, fourChannels, untrained, chosenRecipe(), current}) {
        SCOPED_TRACE(::testing::Message() << recipe.side << " x " << recipe.side << " x "
                                          << recipe.channels << ", seed " << recipe.seed);
        const Scene scene = sceneOf(30, 24, static_cast<int>(recipe.channels), recipe.labels);
        const Model model = trainedModel(recipe, scene);
        const std::string text = written(model);
        const Model read = readText(text);
        expectSameSettings(read.getSettings(), model.getSettings());
        EXPECT_EQ(read.getForest().treeStreamStates(), model.getForest().treeStreamStates());
        EXPECT_EQ(read.getForest().getSeed(), recipe.seed);
        EXPECT_EQ(textOf(read.getForest()), textOf(model.getForest()));
        EXPECT_TRUE(read.getForest().getGrowthOptions() == recipe.growth);
        if (recipe.growth.chosenSplits()) {
            EXPECT_NE(text.find("\nGrowing leaves : "), std::string::npos);
            EXPECT_EQ(text.find("\nGrowing leaves : 0\n"), std::string::npos)
                << "no leaf was still growing, so their candidates went untested";
        }
        EXPECT_EQ(written(read), text);
        for (const unsigned threads : {2u, 5u}) {
            EXPECT_EQ(writtenOnThreads(model, threads), text) << threads << " threads";
        }
    }
}

// The maps of 16-bit samples and of computed channels to bytes come back exactly, to the last
// bit of every double, with the features, the sample depth and the alpha switch: classifying
// with a model read back must give the bytes that training gave.
TEST(ModelFile, TheMapsOfValuesToBytesComeBackExactly) {
    Recipe recipe;
    recipe.side = 3;
    recipe.channels = 2;
    recipe.pixels = 0;
    Model model = freshModel(recipe);
    ModelSettings& settings = model.getSettings();
    settings.features = FeatureKind::multiscale;
    settings.inputBits = 16;
    settings.keepAlpha = true;
    settings.inputMaps = {AffineMap::spanning(1001.0, 2318.0), AffineMap{-0.0, 1e-300}};
    for (std::uint32_t c = 0; c < featureChannelCount(settings.features, 2); ++c) {
        settings.featureMaps.push_back(AffineMap{1.0 / (3.0 + c), -std::ldexp(0.1, -c * 40)});
    }
    // The forest reads the 48 computed channels of 3 x 3 windows.
    ForestParameters parameters;
    parameters.labelCount = 2;
    parameters.depth = 3;
    parameters.treeCount = 1;
    parameters.featureCount = 3 * 3 * 48;
    Model wide(settings, std::make_unique<RandomizedForest>(parameters, 3));
    const std::string text = written(wide);
    const Model read = readText(text);
    EXPECT_EQ(read.getSettings().features, FeatureKind::multiscale);
    EXPECT_EQ(read.getSettings().inputBits, 16u);
    EXPECT_TRUE(read.getSettings().keepAlpha);
    ASSERT_EQ(read.getSettings().inputMaps.size(), 2u);
    ASSERT_EQ(read.getSettings().featureMaps.size(), 48u);
    const auto sameBits = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(sameBits(read.getSettings().inputMaps[i].scale, settings.inputMaps[i].scale));
        EXPECT_TRUE(sameBits(read.getSettings().inputMaps[i].offset, settings.inputMaps[i].offset));
    }
    for (std::size_t i = 0; i < 48; ++i) {
        EXPECT_TRUE(
            sameBits(read.getSettings().featureMaps[i].scale, settings.featureMaps[i].scale))
            << i;
        EXPECT_TRUE(
            sameBits(read.getSettings().featureMaps[i].offset, settings.featureMaps[i].offset))
            << i;
    }
    EXPECT_EQ(read.windowShape(), (WindowShape{3, 48}));
    EXPECT_EQ(written(read), text);
}

// A model without a seed, as read from a forest file of the two-image run, is written with a
// null seed and no tree streams, and reads back as it was, but as a model file.
TEST(ModelFile, AModelWithoutASeedReadBackWritesTheSameBytes) {
    const Model plain = readText(test::exampleText());
    const std::string text = written(plain);
    EXPECT_EQ(text.substr(0, text.find("depth, nb")),
              "tamrel model 1\n{\"channels\":3,\"ignore\":null,\"patch\":13,\"program\":\"\","
              "\"samples\":0,\"seed\":null,\"sittings\":0,\"tree_streams\":[]}\n");
    const Model read = readText(text);
    ModelSettings expected = plain.getSettings();
    expected.plainForestFile = false;
    expectSameSettings(read.getSettings(), expected);
    EXPECT_FALSE(read.getForest().hasTreeStreams());
    EXPECT_EQ(textOf(read.getForest()), test::exampleText());
    EXPECT_EQ(written(read), text);
}

// The forest file of a real two-image run reads as a model of 13 x 13 patches of three
// channels without a seed, its forest exactly the file's.
TEST(ModelFile, AForestFileOfTheTwoImageRunReadsAsAModel) {
    const ScratchDir directory;
    const Scene scene = sceneOf(34, 28, 3, 9);
    cv::Mat truth;
    cv::merge(std::vector<cv::Mat>{scene.labels, scene.labels, scene.labels}, truth);
    directory.writeImage("image.png", scene.image);
    directory.writeImage("truth.png", truth);
    CompleteRunOptions options;
    options.directory = directory.path();
    options.seed = 3;
    std::ostringstream console;
    runComplete(directory.file("image.png"), directory.file("truth.png"), console, console,
                options);
    const std::string path = directory.file(forestFile);

    const Model model = ModelFile::read(path);
    const ModelSettings& settings = model.getSettings();
    EXPECT_TRUE(settings.plainForestFile);
    EXPECT_EQ(settings.patchSide, 13u);
    EXPECT_EQ(settings.channels, 3u);
    EXPECT_EQ(settings.seed, std::nullopt);
    EXPECT_EQ(settings.ignoreValue, std::nullopt);
    EXPECT_FALSE(model.getForest().hasTreeStreams());
    EXPECT_EQ(model.windowShape(), (WindowShape{13, 3}));
    EXPECT_EQ(textOf(model.getForest()), test::readFile(path));
}

// Guards the settings read ahead of the forest, with which classify starts reading images: a
// model's are those the whole read gives, also when its forest is cut off (the whole read then
// says so); a file whose settings do not read gives none, so that the whole read says why, and
// so does a forest file of the two-image run, which has no settings line.
TEST(ModelFile, TheSettingsAloneAreTheModelsOwn) {
    const ScratchDir directory;
    Recipe recipe;
    recipe.side = 7;
    recipe.channels = 4;
    const std::string path = directory.file("trained.model");
    ModelFile::write(trainedModel(recipe, sceneOf(20, 20, 4, 4)), path);
    const std::string text = test::readFile(path);
    const std::size_t settingsEnd = text.find('\n', text.find('\n') + 1) + 1;
    directory.writeBytes("cut.model", text.substr(0, settingsEnd + 40));
    directory.writeBytes("settings.model",
                         text.substr(0, text.find('\n') + 1) + "{\"channels\":\n");
    directory.writeBytes("forest.rf", textOf(*test::exampleForest()));

    const std::optional<ModelSettings> early = ModelFile::settingsOf(path);
    ASSERT_TRUE(early.has_value());
    expectSameSettings(*early, ModelFile::read(path).getSettings());
    const std::optional<ModelSettings> cut = ModelFile::settingsOf(directory.file("cut.model"));
    ASSERT_TRUE(cut.has_value());
    expectSameSettings(*cut, *early);
    EXPECT_THROW(ModelFile::read(directory.file("cut.model")), ForestFileError);
    for (const char* none : {"settings.model", "missing.model"}) {
        SCOPED_TRACE(none);
        EXPECT_FALSE(ModelFile::settingsOf(directory.file(none)).has_value());
        EXPECT_THROW(ModelFile::read(directory.file(none)), ForestFileError);
    }
    // A forest file of the two-image run has no settings line: it is read whole at once.
    EXPECT_FALSE(ModelFile::settingsOf(directory.file("forest.rf")).has_value());
    EXPECT_NO_THROW(ModelFile::read(directory.file("forest.rf")));
}

// The two-image run's reader refuses a model file at its first line, saying what it is, and
// keeps the forest it held.
TEST(ModelFile, TheTwoImageRunsReaderRefusesAModelAtItsFirstLine) {
    const ScratchDir directory;
    const std::string path = directory.file("trained.model");
    Recipe recipe;
    ModelFile::write(trainedModel(recipe, sceneOf(20, 20, 3, 4)), path);

    const auto forest = test::exampleForest();
    try {
        forest->load(path);
        FAIL() << "read a model file as a forest file";
    } catch (const ForestFileError& error) {
        EXPECT_EQ(error.getLine(), 1);
        EXPECT_EQ(std::string(error.what()),
                  path +
                      ":1: is a model file written by tamrel train, not a forest file; read "
                      "it with tamrel classify, eval or info");
    }
    EXPECT_EQ(textOf(*forest), test::exampleText());
}

// The exact text of a small model built by hand, so that the format cannot change unnoticed:
// a model file written by an earlier tamrel must still read, and the same way.
TEST(ModelFile, TheTextOfAHandBuiltModelIsPinned) {
    const char* const pinned =
        "tamrel model 1\n"
        "{\"channels\":1,\"ignore\":0,\"patch\":3,\"program\":\"tamrel 0.2.0\",\"samples\":5,"
        "\"seed\":42,\"sittings\":1,\"tree_streams\":[18446744073709551615,7]}\n"
        "depth, nb of trees, size of the patches and nb of classes:\n"
        "1 2 9 0 255 2\n"
        "\n"
        "Occurence of each label during training\n"
        "4 3 \n"
        "\n"
        "Tree : depth 1, 2 labels, patch size 9 0 255\n"
        "3 Nodes :\n"
        "0 S 9 0 255 4 8 87.3399 0 \n"
        "1 L 2 0 \n"
        "2 L 1 2 \n"
        "Edges :\n"
        "0 1 1\n"
        "0 2 0\n"
        "Tree : depth 1, 2 labels, patch size 9 0 255\n"
        "3 Nodes :\n"
        "0 S 9 0 255 0 0 12.5 2 \n"
        "1 L 0 3 \n"
        "2 L 3 0 \n"
        "Edges :\n"
        "0 1 1\n"
        "0 2 0\n"
        "\n"
        "\n";

    ForestParameters parameters;
    parameters.labelCount = 2;
    parameters.depth = 1;
    parameters.treeCount = 2;
    parameters.featureCount = 9;
    auto forest = std::make_unique<RandomizedForest>(parameters, 42);
    const VectorFeatures anything(std::vector<double>(9, 0.0));
    for (const std::uint32_t label : {0u, 0u, 0u, 1u, 1u}) {
        forest->train(anything, label);
    }
    RandomizedTree first(1, 2, SplitTest(9, 0.0, 255.0, 4, 8, 87.3398541215247, 0));
    first.setLeft(test::leafWith({2, 0}));
    first.setRight(test::leafWith({1, 2}));
    forest->replaceTree(0, first);
    RandomizedTree second(1, 2, SplitTest(9, 0.0, 255.0, 0, 0, 12.5, 2));
    second.setLeft(test::leafWith({0, 3}));
    second.setRight(test::leafWith({3, 0}));
    forest->replaceTree(1, second);
    forest->setTreeStreams(42, {18446744073709551615u, 7});
    ModelSettings settings;
    settings.program = "tamrel 0.2.0";
    settings.patchSide = 3;
    settings.channels = 1;
    settings.ignoreValue = 0;
    settings.seed = 42;
    settings.sittings = 1;
    settings.samples = 5;
    const Model model(settings, std::move(forest));

    EXPECT_EQ(written(model), pinned);
    const Model read = readText(pinned);
    expectSameSettings(read.getSettings(), settings);
    EXPECT_EQ(read.getForest().treeStreamStates(),
              (std::vector<std::uint64_t>{18446744073709551615u, 7}));
    EXPECT_EQ(written(read), pinned);
}

// A model trained on half the pixels, saved, read back and trained on the other half is the
// model trained on all of them at once, byte for byte: the saved stream positions make the
// trees draw on where they stopped.
TEST(ModelFile, AResumedModelEqualsOneTrainedWithoutTheStop) {
    Recipe grey;
    grey.side = 5;
    grey.channels = 1;
    grey.ignore = 2;
    for (const Recipe& recipe : {Recipe{}, grey, chosenRecipe()}) {
        SCOPED_TRACE(::testing::Message() << recipe.channels << " channels, "
                                          << recipe.growth.splitCandidates << " candidates");
        const Scene scene = sceneOf(40, 32, static_cast<int>(recipe.channels), recipe.labels);
        const Model whole = trainedModel(recipe, scene);
        const std::size_t half = whole.getSettings().samples / 2;

        Model first = freshModel(recipe);
        train(first, scene, 0, half);
        const std::vector<std::uint64_t> stopped = first.getForest().treeStreamStates();
        Model resumed = readText(written(first));
        train(resumed, scene, half, recipe.pixels);
        EXPECT_EQ(written(resumed), written(whole));
        // The second half draws new tests, so the test would see streams that started again.
        EXPECT_NE(resumed.getForest().treeStreamStates(), stopped);

        Model restarted = readText(written(first));
        std::vector<std::uint64_t> starts;
        for (std::uint32_t t = 0; t < recipe.trees; ++t) {
            starts.push_back(RandomStream::forTree(recipe.seed, t).state());
        }
        restarted.getForest().setTreeStreams(recipe.seed, starts);
        train(restarted, scene, half, recipe.pixels);
        EXPECT_NE(textOf(restarted.getForest()), textOf(whole.getForest()))
            << "streams started again from the seed grow the same trees";
    }
}

// A missing file, a directory and a device are refused with their name and no line.
TEST(ModelFile, PathsThatAreNoFileToRead) {
    const ScratchDir directory;
    for (const auto& [path, message] :
         {std::pair{directory.file("missing.model"), ": cannot open (No such file or directory)"},
          std::pair{directory.path(), ": is a directory, not a model"},
          std::pair{std::string("/dev/zero"), ": is not a regular file"}}) {
        try {
            ModelFile::read(path);
            ADD_FAILURE() << "read " << path;
        } catch (const ForestFileError& error) {
            EXPECT_EQ(error.what(), path + message);
            EXPECT_EQ(error.getLine(), 0);
        }
    }
}

// A stream over a string that cannot go back, as a pipe cannot.
class ForwardOnly : public std::streambuf {
  public:
    explicit ForwardOnly(std::string text) : text(std::move(text)) {
        setg(this->text.data(), this->text.data(), this->text.data() + this->text.size());
    }

  protected:
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override {
        return pos_type(off_type(-1));
    }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(off_type(-1)); }

  private:
    std::string text;
};

// Guards what is plainly no model: a file whose first line is not text, or starts as an image
// does, is said to be neither a model nor a forest file, naming it alone; a file of text keeps
// the message of the line where it goes wrong, and a forest whose first line is any text, UTF-8
// included, still reads, from a file and from a stream that cannot go back alike.
TEST(ModelFile, WhatIsPlainlyNoModelIsSaidToBeNone) {
    using namespace std::string_literals;
    const std::string forestLines =
        std::string(test::exampleText()).substr(std::string(test::exampleText()).find('\n'));
    struct Case {
        const char* name;
        std::string text;
        // What reading says after the file's name.
        std::string message;
    };
    const std::string none = ": not a tamrel model or forest file";
    const Case cases[] = {
        {"PNG", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, none},
        {"JPEG", "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s, none},
        {"TIFF, little-endian", "II*\0\x08\0\0\0"s, none},
        {"TIFF, big-endian", "MM\0*\0\0\0\x08"s, none},
        {"BMP", "BM\x36\x00\x0c\x00\x00\x00\x00\x00\x36\x00"s, none},
        {"GIF", "GIF89a", none},
        {"PNM", "P6\n3 2\n255\n" + std::string(18, 'x'), none},
        {"WebP", "RIFFabcdWEBPVP8 \n", none},
        {"a zero byte in the first line", "depth, nb\0 of trees\n"s + forestLines, none},
        {"a control character in it", "depth\x1b[31m\n" + forestLines, none},
        {"a byte that is not UTF-8", "depth \xC3\x28\n" + forestLines, none},
        {"binary past the bytes looked at", std::string(600, '\xFF'), none},
        {"text that is no forest", "hello\n", ":1: expected the forest's depth, got end of file"},
        {"a later model format", "tamrel model 7\n{}\n",
         ":1: expected model format 1, got format 7: the model was written by another version "
         "of tamrel"},
        {"an image after a text line", "notes\n\x89PNG\r\n\x1a\n"s,
         ":2: expected the forest's depth, got '?PNG'"},
    };
    const ScratchDir directory;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        directory.writeBytes("file", c.text);
        for (const bool fromFile : {true, false}) {
            ForwardOnly forward(c.text);
            std::istream stream(&forward);
            try {
                fromFile ? ModelFile::read(directory.file("file"))
                         : ModelFile::read(stream, directory.file("file"));
                ADD_FAILURE() << "read it as a model";
            } catch (const ForestFileError& error) {
                EXPECT_EQ(error.what(), directory.file("file") + c.message);
            }
        }
    }

    const std::string textForest = "Tiefe, Anzahl der Bäume\r\n" + forestLines;
    directory.writeBytes("forest.rf", textForest);
    EXPECT_EQ(textOf(ModelFile::read(directory.file("forest.rf")).getForest()),
              test::exampleText());
    ForwardOnly forward(textForest);
    std::istream stream(&forward);
    EXPECT_EQ(textOf(ModelFile::read(stream, "forest.rf").getForest()), test::exampleText());
    const Model model = readText(written(readText(test::exampleText())));
    ForwardOnly again(written(model));
    std::istream modelStream(&again);
    EXPECT_EQ(written(ModelFile::read(modelStream, "text.model")), written(model));
}

// Sets a file size limit as `ulimit -f` does, with SIGXFSZ ignored so that a write beyond it
// fails with EFBIG, as on a full disk; both are restored at the end.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before);
        rlimit limited = before;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, previousHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit before{};
    void (*previousHandler)(int) = nullptr;
};

// A save replaces the file only once the new one is complete: one that fails part way keeps
// the earlier model as it was and leaves nothing else behind.
TEST(ModelFile, AFailedSaveKeepsTheEarlierModel) {
    const ScratchDir directory;
    const std::string path = directory.file("trained.model");
    Recipe small;
    small.trees = 1;
    small.depth = 2;
    ModelFile::write(freshModel(small), path);
    const std::string earlier = test::readFile(path);

    Recipe large;
    large.trees = 40;
    const Model bigger = trainedModel(large, sceneOf(40, 32, 3, 4));
    ASSERT_GT(written(bigger).size(), 4 * earlier.size());
    {
        const FileSizeLimit limit(2 * earlier.size());
        try {
            ModelFile::write(bigger, path);
            ADD_FAILURE() << "wrote beyond the file size limit";
        } catch (const FileError& error) {
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(test::readFile(path), earlier);
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"trained.model"});

    ModelFile::write(bigger, path);
    EXPECT_EQ(test::readFile(path), written(bigger));
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"trained.model"});
}

}  // namespace
}  // namespace tamrel
