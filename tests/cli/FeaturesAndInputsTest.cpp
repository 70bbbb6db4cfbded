// Images of more kinds than 8-bit grey or colour, computed feature channels and the accurate
// preset, from the command line: train, classify, eval and info.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cli/CommandFixtures.h"

namespace tamrel::test {
namespace {

// A picture of `channels` channels of `depth` (CV_8U or CV_16U): left of column 20 a dark
// noisy region of label 1, right of it a bright one of label 3; values span `low` to `high`
// of the depth's range, and a fourth or second channel (alpha) is noise that says nothing.
struct Picture {
    cv::Mat image;
    cv::Mat labels;
};

Picture pictureOf(int depth, int channels, double low, double high, int seed = 1) {
    const int width = 44;
    const int height = 30;
    Picture picture{cv::Mat(height, width, CV_MAKETYPE(depth, channels)),
                    cv::Mat(height, width, CV_8UC1)};
    cv::RNG random(static_cast<std::uint64_t>(seed));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool left = x < 20;
            picture.labels.at<std::uint8_t>(y, x) = left ? 1 : 3;
            for (int c = 0; c < channels; ++c) {
                const bool alpha = (channels == 2 && c == 1) || (channels == 4 && c == 3);
                const double share =
                    alpha ? random.uniform(0.0, 1.0)
                          : (left ? 0.2 : 0.8) + random.uniform(-0.1, 0.1) + 0.05 * c;
                const double value = low + share * (high - low);
                if (depth == CV_16U) {
                    picture.image.ptr<std::uint16_t>(y)[x * channels + c] =
                        cv::saturate_cast<std::uint16_t>(value);
                } else {
                    picture.image.ptr<std::uint8_t>(y)[x * channels + c] =
                        cv::saturate_cast<std::uint8_t>(value);
                }
            }
        }
    }
    return picture;
}

// Writes the picture as `stem`.png and `stem`_truth.png.
void writePicture(const ScratchDir& dir, const std::string& stem, const Picture& picture) {
    if (picture.image.channels() == 2) {
        writeGreyAlphaPng(dir.file(stem + ".png"), picture.image);
    } else {
        dir.writeImage(stem + ".png", picture.image);
    }
    dir.writeImage(stem + "_truth.png", picture.labels);
}

// The pixels at which two label images differ.
int differencesOf(const cv::Mat& got, const cv::Mat& want) {
    if (got.size() != want.size() || got.type() != want.type()) {
        ADD_FAILURE() << "got labels of another size or type";
        return got.rows * got.cols;
    }
    return cv::countNonZero(got != want);
}

// The settings line of a model file, parsed.
nlohmann::json settingsOf(const ScratchDir& dir, const std::string& model) {
    const std::string text = readFile(dir.file(model));
    const auto start = text.find('\n') + 1;
    return nlohmann::json::parse(text.substr(start, text.find('\n', start) - start));
}

// Guards every kind of input in every command: 8- and 16-bit images of one to four channels,
// alpha dropped or kept, with the image's own values or computed channels, are trained on,
// described by info, classified and evaluated, and the scene's two regions come out right.
TEST(FeaturesAndInputs, EveryKindOfImageTrainsAndClassifies) {
    struct Case {
        const char* name;
        int depth;
        int channels;
        bool keepAlpha;
        const char* features;
        // The channels the model is trained on: the alpha channel dropped unless kept.
        int trained;
    };
    const Case cases[] = {
        {"16-bit grey", CV_16U, 1, false, "patch", 1},
        {"16-bit colour, multiscale", CV_16U, 3, false, "multiscale", 3},
        {"8-bit grey and alpha, kept", CV_8U, 2, true, "patch", 2},
        {"16-bit grey and alpha, kept, multiscale", CV_16U, 2, true, "multiscale", 2},
        {"16-bit colour and alpha, kept", CV_16U, 4, true, "patch", 4},
        {"8-bit colour and alpha, dropped, multiscale", CV_8U, 4, false, "multiscale", 3},
        {"8-bit grey, multiscale", CV_8U, 1, false, "multiscale", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchDir dir;
        const double high = c.depth == CV_16U ? 40000.0 : 250.0;
        const Picture picture = pictureOf(c.depth, c.channels, high / 10, high);
        ASSERT_NO_FATAL_FAILURE(writePicture(dir, "a", picture));
        const std::string image = "a.png";
        std::vector<std::string> arguments = {"--patch", "5",          "--trees",
                                              "4",       "--features", c.features};
        if (c.keepAlpha) {
            arguments.push_back("--keep-alpha");
        }
        arguments.insert(arguments.end(), {image, "a_truth.png"});
        ASSERT_NO_FATAL_FAILURE(trainModel(dir, "m.model", arguments));

        const nlohmann::json settings = settingsOf(dir, "m.model");
        EXPECT_EQ(settings["channels"], c.trained);
        EXPECT_EQ(settings.value("input_bits", 8), c.depth == CV_16U ? 16 : 8);
        EXPECT_EQ(settings.value("features", std::string("patch")), c.features);
        EXPECT_EQ(settings.value("keep_alpha", false), c.keepAlpha);
        EXPECT_EQ(settings.contains("input_maps"), c.depth == CV_16U);
        const nlohmann::json info = infoJson(dir, "m.model");
        EXPECT_EQ(info["features"], c.features);
        EXPECT_EQ(info["input_bits"], c.depth == CV_16U ? 16 : 8);

        const RunResult classified =
            runTamrel(dir.path(), {"classify", "--quiet", "-m", "m.model", "-o", "out", image});
        ASSERT_EQ(classified.exitCode, 0) << classified.err;
        const cv::Mat labels = readStored(dir.file("out/a_labels.png"));
        // Only next to the border between the regions may patches be in two minds.
        EXPECT_LE(differencesOf(labels, picture.labels), 2 * labels.rows);

        const RunResult evaluated =
            runTamrel(dir.path(), {"eval", "--json", "-m", "m.model", image, "a_truth.png"});
        ASSERT_EQ(evaluated.exitCode, 0) << evaluated.err;
        EXPECT_GT(nlohmann::json::parse(evaluated.out)["accuracy"].get<double>(), 0.98);
    }
}

// Guards what classify and eval refuse: an image of another sample depth or channel count than
// the model's, in one line naming the file and both.
TEST(FeaturesAndInputs, ImagesUnlikeTheModelsAreRefused) {
    const ScratchDir dir;
    const Picture deep = pictureOf(CV_16U, 3, 4000, 40000);
    ASSERT_NO_FATAL_FAILURE(writePicture(dir, "deep", deep));
    ASSERT_NO_FATAL_FAILURE(writePicture(dir, "shallow", pictureOf(CV_8U, 3, 25, 250)));
    ASSERT_NO_FATAL_FAILURE(writePicture(dir, "grey", pictureOf(CV_16U, 1, 4000, 40000)));
    ASSERT_NO_FATAL_FAILURE(writePicture(dir, "alpha", pictureOf(CV_16U, 4, 4000, 40000)));
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "deep.model",
                                       {"--patch", "5", "--trees", "2", "--features", "multiscale",
                                        "deep.png", "deep_truth.png"}));
    struct Case {
        std::vector<std::string> arguments;
        const char* fragment;
    };
    const Case cases[] = {
        {{"classify", "-m", "deep.model", "shallow.png"},
         "shallow.png: has 8-bit samples, the model was trained on images of 16-bit samples"},
        {{"classify", "-m", "deep.model", "grey.png"},
         "grey.png: has 1 channel (grey), the model was trained on images of 3 channels"},
        {{"eval", "-m", "deep.model", "shallow.png", "shallow_truth.png"}, "8-bit samples"},
        // Alpha is dropped as the model's training dropped it: the colour serves.
        {{"train", "-o", "x.model", "deep.png", "deep_truth.png", "shallow.png",
          "shallow_truth.png"},
         "shallow.png: has 8-bit samples, the images before it 16-bit samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fragment);
        const RunResult result = runTamrel(dir.path(), c.arguments);
        EXPECT_EQ(result.exitCode, 1);
        // The fault, and the command's summary of what failed.
        EXPECT_EQ(linesOf(result.err).size(), 2u) << result.err;
        EXPECT_NE(result.err.find(c.fragment), std::string::npos) << result.err;
    }
    const RunResult alpha = runTamrel(
        dir.path(), {"classify", "--quiet", "-m", "deep.model", "-o", "out", "alpha.png"});
    EXPECT_EQ(alpha.exitCode, 0) << alpha.err;
}

// Guards the map of 16-bit samples to bytes: it spans the first training image's 0.1 and 99.9
// percentiles, and later images go through the same map.
TEST(FeaturesAndInputs, SixteenBitSamplesMapFromTheFirstImagesPercentiles) {
    const ScratchDir dir;
    // One channel of the values 1000 + i for i = 0 .. 1319 in rows, a few far outliers.
    cv::Mat image(30, 44, CV_16UC1);
    for (int i = 0; i < image.rows * image.cols; ++i) {
        image.at<std::uint16_t>(i / image.cols, i % image.cols) =
            static_cast<std::uint16_t>(1000 + i);
    }
    image.at<std::uint16_t>(0, 0) = 0;
    image.at<std::uint16_t>(29, 43) = 65535;
    dir.writeImage("a.png", image);
    cv::Mat labels(image.size(), CV_8UC1, cv::Scalar(0));
    labels(cv::Rect(22, 0, 22, 30)).setTo(1);
    dir.writeImage("a_truth.png", labels);
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "m.model", {"--patch", "3", "a.png", "a_truth.png"}));
    const nlohmann::json maps = settingsOf(dir, "m.model")["input_maps"];
    ASSERT_EQ(maps.size(), 2u);
    const double scale = maps[0].get<double>();
    const double offset = maps[1].get<double>();
    // The 0.1 percentile is near 1001 and the 99.9 near 2318, far from the outliers.
    EXPECT_NEAR(-offset / scale, 1001.0, 3.0);
    EXPECT_NEAR((255.0 - offset) / scale, 2318.0, 3.0);
}

// Guards reproducibility with every new option at once: computed channels, chosen splits and
// bagging give the same model bytes and the same classification for any number of threads.
TEST(FeaturesAndInputs, TheSameModelAndOutputsForAnyNumberOfThreads) {
    const ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(writePicture(dir, "a", pictureOf(CV_16U, 3, 3000, 50000, 4)));
    ASSERT_NO_FATAL_FAILURE(writePicture(dir, "b", pictureOf(CV_16U, 3, 3000, 50000, 5)));
    std::string first;
    std::string firstLabels;
    std::string firstProbabilities;
    for (const char* threads : {"1", "4", "7"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        const std::string model = std::string("m") + threads + ".model";
        const std::string out = std::string("out") + threads;
        ASSERT_NO_FATAL_FAILURE(
            trainModel(dir, model,
                       {"--threads", threads, "--patch", "5", "--trees", "5", "--features",
                        "multiscale", "--split-candidates", "8", "--split-after", "20", "--bagging",
                        "a.png", "a_truth.png", "b.png", "b_truth.png"}));
        const RunResult classified =
            runTamrel(dir.path(), {"classify", "--quiet", "--threads", threads, "--probabilities",
                                   "-m", model, "-o", out, "b.png"});
        ASSERT_EQ(classified.exitCode, 0) << classified.err;
        const std::string text = readFile(dir.file(model));
        const std::string labels = readFile(dir.file(out + "/b_labels.png"));
        const std::string probabilities = readFile(dir.file(out + "/b_probabilities.tif"));
        if (first.empty()) {
            first = text;
            firstLabels = labels;
            firstProbabilities = probabilities;
            EXPECT_NE(text.find("Growing leaves : "), std::string::npos);
            continue;
        }
        EXPECT_EQ(text, first);
        EXPECT_EQ(labels, firstLabels);
        EXPECT_EQ(probabilities, firstProbabilities);
    }
}

// Guards the preset and the options that must agree with a model: --preset accurate stands for
// its options, which may not be given beside it, and a resumed model keeps its features and
// its alpha channel.
TEST(FeaturesAndInputs, ThePresetAndResumingKeepTheirOptions) {
    const ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(writePicture(dir, "a", pictureOf(CV_8U, 3, 25, 250)));
    ASSERT_NO_FATAL_FAILURE(trainModel(
        dir, "accurate.model", {"--preset", "accurate", "--trees", "2", "a.png", "a_truth.png"}));
    const nlohmann::json info = infoJson(dir, "accurate.model");
    EXPECT_EQ(info["features"], "multiscale");
    EXPECT_EQ(info["lab_conversion"], "formula");
    EXPECT_EQ(info["patch"], 3);
    EXPECT_EQ(info["trees"], 2);
    EXPECT_EQ(info["split_candidates"], 24);
    EXPECT_EQ(info["split_after"], 128);
    EXPECT_EQ(info["split_rule"], "expected");
    EXPECT_EQ(info["order"], "shuffled");
    EXPECT_EQ(info["missing_child"], "parent");
    EXPECT_EQ(info["bagging"], true);
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "plain.model", {"--patch", "5", "--trees", "2", "a.png", "a_truth.png"}));
    struct Case {
        std::vector<std::string> options;
        const char* fragment;
    };
    const Case cases[] = {
        {{"--preset", "accurate", "--features", "patch"}, "--features is set by --preset"},
        {{"--preset", "accurate", "--split-candidates", "3"}, "--split-candidates is set by"},
        {{"--preset", "accurate", "--patch", "5"}, "--patch is set by"},
        {{"--preset", "accurate", "--bagging"}, "--bagging is set by"},
        {{"--preset", "fast"}, "--preset must be accurate"},
        {{"--features", "wavelets"}, "--features must be patch or multiscale"},
        {{"--resume", "plain.model", "--features", "multiscale"}, "--features multiscale"},
        {{"--resume", "plain.model", "--keep-alpha"}, "--keep-alpha"},
        {{"--resume", "accurate.model", "--preset", "accurate"}, "--preset is for a new model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fragment);
        std::vector<std::string> arguments = {"train", "-o", "x.model"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.insert(arguments.end(), {"a.png", "a_truth.png"});
        const RunResult result = runTamrel(dir.path(), arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(linesOf(result.err).size(), 1u) << result.err;
        EXPECT_NE(result.err.find(c.fragment), std::string::npos) << result.err;
    }
    // Resuming with the model's own features is no change.
    const RunResult resumed =
        runTamrel(dir.path(), {"train", "--quiet", "--resume", "accurate.model", "--features",
                               "multiscale", "-o", "more.model", "a.png", "a_truth.png"});
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
}

}  // namespace
}  // namespace tamrel::test
