// End-to-end runs of `tamrel classify`: the files it writes for each image, the labels of the
// border, and the models it classifies with.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/CommandFixtures.h"
#include "support/LabelColours.h"

namespace tamrel::test {
namespace {

// The pages of a TIFF file as stored.
std::vector<cv::Mat> readPages(const std::string& path) {
    std::vector<cv::Mat> pages;
    if (!cv::imreadmulti(path, pages, cv::IMREAD_UNCHANGED)) {
        ADD_FAILURE() << "cannot read the pages of " << path;
    }
    return pages;
}

// The labels in their colours, as the commands draw them.
cv::Mat expectedColours(const cv::Mat& labels) {
    cv::Mat colours(labels.size(), CV_8UC3);
    for (int y = 0; y < labels.rows; ++y) {
        for (int x = 0; x < labels.cols; ++x) {
            colours.at<cv::Vec3b>(y, x) = expectedCommandColour(labels.at<unsigned char>(y, x));
        }
    }
    return colours;
}

int countColourDifferences(const cv::Mat& got, const cv::Mat& want) {
    if (got.size() != want.size() || got.type() != CV_8UC3) {
        ADD_FAILURE() << "got a " << got.cols << " x " << got.rows << " image of type "
                      << got.type() << ", want " << want.cols << " x " << want.rows << " BGR";
        return -1;
    }
    int differences = 0;
    for (int y = 0; y < want.rows; ++y) {
        for (int x = 0; x < want.cols; ++x) {
            if (got.at<cv::Vec3b>(y, x) != want.at<cv::Vec3b>(y, x) && ++differences <= 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": got " << got.at<cv::Vec3b>(y, x)
                              << ", want " << want.at<cv::Vec3b>(y, x);
            }
        }
    }
    return differences;
}

// Whether `image` has a pixel of `colour`.
bool holdsColour(const cv::Mat& image, const cv::Vec3b& colour) {
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            if (image.at<cv::Vec3b>(y, x) == colour) {
                return true;
            }
        }
    }
    return false;
}

// Guards the main path, for a colour and a grey model: trained on one picture, classify labels
// another into DIR, creating it: every pixel, the border too, gets its true label; the colour
// rendering draws them in the commands' colours; the legend shows the trained labels' colours;
// the probabilities are one 32-bit float page per label that sum to 1 and peak at the label;
// the uncertainty is their normalized entropy in 8 bits.
TEST(ClassifyCommand, WritesEveryOutputAndLabelsTheBorderToo) {
    for (const bool grey : {false, true}) {
        SCOPED_TRACE(grey ? "grey" : "colour");
        const ScratchDir dir;
        Scene training = twoColourScene(40, 30, 20);
        Scene other = twoColourScene(36, 28, 15);
        if (grey) {
            cv::cvtColor(training.image, training.image, cv::COLOR_BGR2GRAY);
            cv::cvtColor(other.image, other.image, cv::COLOR_BGR2GRAY);
        }
        writeScene(dir, "training.png", "training_labels.png", training);
        dir.writeImage("other.png", other.image);
        ASSERT_NO_FATAL_FAILURE(
            trainModel(dir, "m.model", {"training.png", "training_labels.png"}));
        const std::vector<std::string> before = dir.entries();

        const RunResult run =
            runTamrel(dir.path(), {"classify", "-m", "m.model", "-o", "results", "--probabilities",
                                   "--uncertainty", "other.png"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        std::vector<std::string> after = before;
        after.insert(std::lower_bound(after.begin(), after.end(), "results"), "results");
        EXPECT_EQ(dir.entries(), after);
        const std::string results = dir.file("results/");

        const cv::Mat labels = readStored(results + "other_labels.png");
        EXPECT_EQ(labels.type(), CV_8UC1);
        EXPECT_EQ(countDifferences(labels, other.labels), 0);
        EXPECT_EQ(countColourDifferences(readStored(results + "other_colour.png"),
                                         expectedColours(other.labels)),
                  0);

        // The labels trained, 2 and 5, a row each; none of the untrained labels 0, 1, 3 and 4.
        const cv::Mat legend = readStored(results + "legend.png");
        ASSERT_EQ(legend.type(), CV_8UC3);
        EXPECT_EQ(legend.rows, 2 * 22 + 4);
        for (std::uint32_t label = 0; label < 6; ++label) {
            EXPECT_EQ(holdsColour(legend, expectedCommandColour(label)), label == 2 || label == 5)
                << "label " << label;
        }

        const std::vector<cv::Mat> pages = readPages(results + "other_probabilities.tif");
        ASSERT_EQ(pages.size(), 6u);
        const cv::Mat uncertainty = readStored(results + "other_uncertainty.png");
        ASSERT_EQ(uncertainty.type(), CV_8UC1);
        ASSERT_EQ(uncertainty.size(), other.labels.size());
        for (const cv::Mat& page : pages) {
            ASSERT_EQ(page.type(), CV_32FC1);
            ASSERT_EQ(page.size(), other.labels.size());
        }
        int wrong = 0;
        for (int y = 0; y < labels.rows; ++y) {
            for (int x = 0; x < labels.cols; ++x) {
                double sum = 0.0;
                double entropy = 0.0;
                int best = 0;
                for (int label = 0; label < 6; ++label) {
                    const double p = pages[label].at<float>(y, x);
                    sum += p;
                    entropy -= p > 0.0 ? p * std::log(p) : 0.0;
                    best = p > pages[best].at<float>(y, x) ? label : best;
                }
                // Only labels 2 and 5 were trained: the others get nothing, and the
                // uncertainty is the entropy over the two.
                for (const int untrained : {0, 1, 3, 4}) {
                    sum += pages[untrained].at<float>(y, x) != 0.0f ? 1.0 : 0.0;
                }
                const double expected = 255.0 * entropy / std::log(2.0);
                const bool right = std::abs(sum - 1.0) < 1e-5 &&
                                   best == labels.at<unsigned char>(y, x) &&
                                   std::abs(uncertainty.at<unsigned char>(y, x) - expected) <= 1.0;
                if (!right && ++wrong <= 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << ": probabilities sum to " << sum
                                  << " and peak at " << best << ", uncertainty "
                                  << int{uncertainty.at<unsigned char>(y, x)} << " for entropy "
                                  << expected;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// Guards the output directory: -o a/b/c makes every directory that is missing, and the
// results there are those written into the working directory.
TEST(ClassifyCommand, MakesTheMissingDirectoriesOfItsOutput) {
    const ScratchDir dir;
    writeScene(dir, "image.png", "labels.png", twoColourScene(30, 24, 14));
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "m.model", {"--trees", "2", "image.png", "labels.png"}));
    for (const std::string output : {".", "a/b/c/"}) {
        SCOPED_TRACE(output);
        const RunResult run =
            runTamrel(dir.path(), {"classify", "-m", "m.model", "-o", output, "image.png"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    for (const std::string name : {"image_labels.png", "image_colour.png", "legend.png"}) {
        EXPECT_TRUE(readFile(dir.file("a/b/c/" + name)) == readFile(dir.file(name))) << name;
    }
}

// Guards --list: the images of a list, relative to the list's directory, are classified after
// those of the command line, each to the files that naming it on the command line writes.
TEST(ClassifyCommand, ClassifiesTheImagesOfAList) {
    const ScratchDir dir;
    writeScene(dir, "image.png", "labels.png", twoColourScene(30, 24, 14));
    writeScene(dir, "second.png", "second_labels.png", twoColourScene(26, 20, 9));
    dir.makeDirectory("lists");
    dir.writeBytes("lists/images.txt", "# the pictures\n../image.png\n\n");
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "m.model", {"--trees", "2", "image.png", "labels.png"}));
    const RunResult listed = runTamrel(dir.path(), {"classify", "-m", "m.model", "-o", "listed",
                                                    "--list", "lists/images.txt", "second.png"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const RunResult named = runTamrel(
        dir.path(), {"classify", "-m", "m.model", "-o", "named", "second.png", "image.png"});
    ASSERT_EQ(named.exitCode, 0) << named.err;
    for (const std::string name : {"image_labels.png", "image_colour.png", "second_labels.png",
                                   "second_colour.png", "legend.png"}) {
        EXPECT_TRUE(readFile(dir.file("listed/" + name)) == readFile(dir.file("named/" + name)))
            << name;
    }
}

// Guards --interior-only: the pixels whose patch leaves the image keep the old frame, label
// 255, black, probability 0 and uncertainty 255; the others are labelled as without it.
TEST(ClassifyCommand, InteriorOnlyLeavesTheFrameUnclassified) {
    const ScratchDir dir;
    const Scene scene = twoColourScene(36, 28, 15);
    writeScene(dir, "image.png", "labels.png", scene);
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "m.model", {"image.png", "labels.png"}));
    const RunResult run = runTamrel(dir.path(), {"classify", "-m", "m.model", "--interior-only",
                                                 "--probabilities", "--uncertainty", "image.png"});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    cv::Mat expected(scene.labels.size(), CV_8UC1, cv::Scalar(255));
    const cv::Rect interior(6, 6, scene.labels.cols - 12, scene.labels.rows - 12);
    scene.labels(interior).copyTo(expected(interior));
    EXPECT_EQ(countDifferences(readStored(dir.file("image_labels.png")), expected), 0);
    cv::Mat colours(scene.labels.size(), CV_8UC3, cv::Scalar::all(0));
    expectedColours(scene.labels)(interior).copyTo(colours(interior));
    EXPECT_EQ(countColourDifferences(readStored(dir.file("image_colour.png")), colours), 0);

    cv::Mat frame(scene.labels.size(), CV_8UC1, cv::Scalar(255));
    frame(interior).setTo(0);
    const cv::Mat uncertainty = readStored(dir.file("image_uncertainty.png"));
    ASSERT_EQ(uncertainty.size(), frame.size());
    EXPECT_EQ(cv::countNonZero((uncertainty != 255) & frame), 0);
    for (const cv::Mat& page : readPages(dir.file("image_probabilities.tif"))) {
        ASSERT_EQ(page.size(), frame.size());
        EXPECT_EQ(cv::countNonZero((page != 0.0f) & frame), 0);
    }
}

// Guards --probabilities-format: uint16 and uint8 pages hold round(p × 65535) and round(p × 255)
// of the float32 pages, the default, which the option names too; the other outputs do not
// change; a format without --probabilities, or another name, is a usage error.
TEST(ClassifyCommand, ProbabilitiesAreWrittenInTheFormatAsked) {
    const ScratchDir dir;
    const Scene scene = imbalancedScene();
    writeScene(dir, "image.png", "labels.png", scene);
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "m.model", {"image.png", "labels.png"}));
    struct Format {
        const char* name;
        int depth;
        double largest;
    };
    const Format formats[] = {
        {"float32", CV_32F, 1.0}, {"uint16", CV_16U, 65535.0}, {"uint8", CV_8U, 255.0}};
    std::vector<cv::Mat> floats;
    for (const Format& format : formats) {
        SCOPED_TRACE(format.name);
        const std::string out = std::string("out-") + format.name;
        const RunResult run =
            runTamrel(dir.path(), {"classify", "-m", "m.model", "-o", out, "--probabilities",
                                   "--probabilities-format", format.name, "image.png"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(readFile(dir.file(out + "/image_labels.png")),
                  readFile(dir.file("out-float32/image_labels.png")));
        const std::vector<cv::Mat> pages = readPages(dir.file(out + "/image_probabilities.tif"));
        if (floats.empty()) {
            floats = pages;
        }
        ASSERT_EQ(pages.size(), floats.size());
        for (std::size_t label = 0; label < pages.size(); ++label) {
            ASSERT_EQ(pages[label].depth(), format.depth);
            for (int y = 0; y < pages[label].rows; ++y) {
                for (int x = 0; x < pages[label].cols; ++x) {
                    const double p = floats[label].at<float>(y, x);
                    const double stored =
                        format.depth == CV_8U    ? pages[label].at<std::uint8_t>(y, x)
                        : format.depth == CV_16U ? pages[label].at<std::uint16_t>(y, x)
                                                 : pages[label].at<float>(y, x);
                    ASSERT_EQ(stored, format.depth == CV_32F ? p : std::round(p * format.largest))
                        << "label " << label << " at " << x << "," << y;
                }
            }
        }
    }
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"--probabilities-format", "uint8"},
          std::vector<std::string>{"--probabilities", "--probabilities-format", "float16"}}) {
        std::vector<std::string> arguments = {"classify", "-m", "m.model", "-o", "wrong"};
        arguments.insert(arguments.end(), wrong.begin(), wrong.end());
        arguments.push_back("image.png");
        const RunResult run = runTamrel(dir.path(), arguments);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
    }
}

// Guards reading the two-image run's forest file as a model: tamrel.rf classifies as a model
// of 13 x 13 colour patches, the border too.
TEST(ClassifyCommand, ClassifiesWithTheTwoImageRunsForestFile) {
    const ScratchDir dir;
    const Scene scene = twoColourScene(40, 30, 20);
    writeScene(dir, "image.png", "labels.png", scene);
    const RunResult trained = runTamrel(dir.path(), {"image.png", "labels.png"});
    ASSERT_EQ(trained.exitCode, 0) << trained.err;
    const Scene other = twoColourScene(36, 28, 15);
    dir.writeImage("other.png", other.image);

    const RunResult run = runTamrel(dir.path(), {"classify", "-m", "tamrel.rf", "other.png"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The forest's trees drew from a generator seeded by the clock, so a pixel whose patch
    // holds both colours may go either way; every other pixel must have its colour's label.
    const cv::Mat labels = readStored(dir.file("other_labels.png"));
    ASSERT_FALSE(labels.empty());
    for (const cv::Rect& plain : {cv::Rect(0, 0, 15 - 6, 28), cv::Rect(15 + 6, 0, 36 - 21, 28)}) {
        EXPECT_EQ(countDifferences(labels(plain), other.labels(plain)), 0);
    }
    // The two-image run's forests have nine labels, 0 to 8; the legend lists the two that the
    // picture was trained with, 2 and 5, in the commands' colours.
    const cv::Mat legend = readStored(dir.file("legend.png"));
    EXPECT_EQ(legend.rows, 2 * 22 + 4);
    for (const std::uint32_t label : {2u, 5u}) {
        EXPECT_TRUE(holdsColour(legend, expectedCommandColour(label))) << "label " << label;
    }
}

// Guards --no-balance on a scene where balancing decides: the dark region, where label 1 is
// rare overall, is label 1 with balancing and label 2 without.
TEST(ClassifyCommand, NoBalanceChangesTheLabelOfARareLabelsRegion) {
    const ScratchDir dir;
    writeScene(dir, "image.png", "labels.png", imbalancedScene());
    ASSERT_NO_FATAL_FAILURE(trainModel(dir, "m.model", {"image.png", "labels.png"}));
    const RunResult balanced = runTamrel(dir.path(), {"classify", "-m", "m.model", "image.png"});
    ASSERT_EQ(balanced.exitCode, 0) << balanced.err;
    const cv::Mat withBalance = readStored(dir.file("image_labels.png"));
    const RunResult unbalanced =
        runTamrel(dir.path(), {"classify", "-m", "m.model", "--no-balance", "image.png"});
    ASSERT_EQ(unbalanced.exitCode, 0) << unbalanced.err;
    const cv::Mat withoutBalance = readStored(dir.file("image_labels.png"));
    ASSERT_FALSE(withBalance.empty());
    ASSERT_FALSE(withoutBalance.empty());

    // The dark region, left of column 30, less the pixels whose patch reaches the bright one.
    const cv::Rect dark(0, 0, 24, 40);
    EXPECT_EQ(cv::countNonZero(withBalance(dark) == 1), dark.area());
    EXPECT_EQ(cv::countNonZero(withoutBalance(dark) == 2), dark.area());
    const cv::Rect bright(36, 0, 24, 40);
    EXPECT_EQ(cv::countNonZero(withBalance(bright) == 2), bright.area());
    EXPECT_EQ(cv::countNonZero(withoutBalance(bright) == 2), bright.area());
}

// Guards the colour of label 255, the largest a model takes: drawn in the colour that info
// and the legend give it, not in the black of the frame that --interior-only leaves.
TEST(ClassifyCommand, LargestLabelIsDrawnInItsOwnColour) {
    const ScratchDir dir;
    Scene scene = twoColourScene(30, 24, 14);
    scene.labels.setTo(255, scene.labels == 5);
    writeScene(dir, "image.png", "labels.png", scene);
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "m.model", {"--trees", "3", "image.png", "labels.png"}));
    const nlohmann::json info = infoJson(dir, "m.model");
    ASSERT_EQ(info["labels"].size(), 256u);
    const std::string hex = info["labels"][255]["colour"];
    ASSERT_EQ(hex.size(), 7u);
    const auto channel = [&hex](int at) {
        return static_cast<unsigned char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    };
    const cv::Vec3b colour(channel(5), channel(3), channel(1));
    ASSERT_NE(colour, cv::Vec3b(0, 0, 0));

    const RunResult run = runTamrel(dir.path(), {"classify", "-m", "m.model", "image.png"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(countDifferences(readStored(dir.file("image_labels.png")), scene.labels), 0);
    const cv::Mat rendering = readStored(dir.file("image_colour.png"));
    ASSERT_EQ(rendering.type(), CV_8UC3);
    EXPECT_EQ(rendering.at<cv::Vec3b>(12, 25), colour);
    EXPECT_EQ(rendering.at<cv::Vec3b>(12, 2), expectedCommandColour(2));
    EXPECT_TRUE(holdsColour(readStored(dir.file("legend.png")), colour));
}

}  // namespace
}  // namespace tamrel::test
