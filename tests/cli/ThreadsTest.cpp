// The commands with any number of threads: the same model and the same outputs, byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cli/RunTamrel.h"

namespace tamrel::test {
namespace {

// A noisy picture and labels that follow its blue channel in bands, big enough that every
// thread gets rows and batches of samples to itself.
void writeScene(const ScratchDir& dir) {
    cv::Mat image(96, 120, CV_8UC3);
    cv::randu(image, 0, 256);
    cv::Mat labels(96, 120, CV_8UC1);
    for (int y = 0; y < labels.rows; ++y) {
        for (int x = 0; x < labels.cols; ++x) {
            labels.at<unsigned char>(y, x) = static_cast<unsigned char>(
                (x / 30 + y / 40 + image.at<cv::Vec3b>(y, x)[0] / 128) % 4);
        }
    }
    dir.writeImage("image.png", image);
    dir.writeImage("labels.png", labels);
}

// Guards reproducibility across thread counts: with a seed, train writes the same model and
// classify and eval the same outputs for 1, 2, 7 and 16 threads.
TEST(Threads, SameModelAndOutputsForAnyNumberOfThreads) {
    const ScratchDir dir;
    writeScene(dir);
    std::string model;
    std::vector<std::string> outputs;
    std::string evaluation;
    for (const char* threads : {"1", "2", "7", "16"}) {
        SCOPED_TRACE(std::string(threads) + " threads");
        const std::string name = std::string("model") + threads + ".rf";
        const RunResult train =
            runTamrel(dir.path(), {"train", "--quiet", "--threads", threads, "--seed", "11",
                                   "--trees", "12", "-o", name, "image.png", "labels.png"});
        ASSERT_EQ(train.exitCode, 0) << train.err;
        const std::string out = std::string("out") + threads;
        const RunResult classify =
            runTamrel(dir.path(), {"classify", "--quiet", "--threads", threads, "-m", name, "-o",
                                   out, "--probabilities", "--uncertainty", "image.png"});
        ASSERT_EQ(classify.exitCode, 0) << classify.err;
        const RunResult eval = runTamrel(dir.path(), {"eval", "--threads", threads, "--json", "-m",
                                                      name, "image.png", "labels.png"});
        ASSERT_EQ(eval.exitCode, 0) << eval.err;

        std::vector<std::string> written;
        for (const char* file : {"image_labels.png", "image_colour.png", "image_probabilities.tif",
                                 "image_uncertainty.png"}) {
            written.push_back(readFile(dir.file(out + "/" + file)));
            ASSERT_FALSE(written.back().empty()) << file;
        }
        if (model.empty()) {
            model = readFile(dir.file(name));
            outputs = written;
            evaluation = eval.out;
            continue;
        }
        EXPECT_EQ(readFile(dir.file(name)), model);
        EXPECT_EQ(written, outputs);
        EXPECT_EQ(eval.out, evaluation);
    }
}

// Guards the routes of batches that threads share: a picture of more training pixels than one
// slice of a batch holds, so that the second slice is routed while the first one grows the
// trees, and the growth lays the whole table out anew in between. Stale routes after that
// would train samples into the wrong leaves; the model must be that of one thread, which
// trains sample by sample, for random tests and for chosen splits with bagging.
TEST(Threads, SlicesRoutedAcrossALayoutAnewTrainAsOneThread) {
    const ScratchDir dir;
    cv::Mat image(300, 320, CV_8UC3);
    cv::randu(image, 0, 256);
    cv::Mat labels(300, 320, CV_8UC1);
    for (int y = 0; y < labels.rows; ++y) {
        for (int x = 0; x < labels.cols; ++x) {
            labels.at<unsigned char>(y, x) =
                static_cast<unsigned char>((x / 50 + image.at<cv::Vec3b>(y, x)[1] / 100) % 5);
        }
    }
    dir.writeImage("large.png", image);
    dir.writeImage("large_labels.png", labels);
    const std::vector<std::vector<std::string>> growths = {
        {}, {"--split-candidates", "6", "--split-after", "30", "--bagging"}};
    for (const std::vector<std::string>& growth : growths) {
        SCOPED_TRACE(growth.empty() ? "random tests" : "chosen splits with bagging");
        std::string model;
        for (const char* threads : {"1", "3", "8"}) {
            SCOPED_TRACE(std::string(threads) + " threads");
            std::vector<std::string> arguments = {
                "train",   "--quiet", "--threads", threads,   "--seed",    "5",
                "--trees", "4",       "-o",        "m.model", "large.png", "large_labels.png"};
            arguments.insert(arguments.end(), growth.begin(), growth.end());
            const RunResult train = runTamrel(dir.path(), arguments);
            ASSERT_EQ(train.exitCode, 0) << train.err;
            if (model.empty()) {
                model = readFile(dir.file("m.model"));
            } else {
                EXPECT_TRUE(readFile(dir.file("m.model")) == model) << "the model differs";
            }
        }
    }
}

// Guards the thread count's range: anything but a whole number from 1 up is a usage error of
// one line, for every command that takes it.
TEST(Threads, CountsThatAreNotAWholeNumberFromOneAreRefused) {
    const ScratchDir dir;
    writeScene(dir);
    const char* const refused[] = {"0", "-1", "-8", "two", "1.5", "", "4x", "100000"};
    const std::vector<std::vector<std::string>> commands = {
        {"train", "-o", "m.rf", "image.png", "labels.png"},
        {"classify", "-m", "m.rf", "image.png"},
        {"eval", "-m", "m.rf", "image.png", "labels.png"},
    };
    for (const auto& command : commands) {
        for (const char* threads : refused) {
            SCOPED_TRACE(command[0] + " --threads '" + threads + "'");
            std::vector<std::string> arguments = command;
            arguments.insert(arguments.begin() + 1, {"--threads", threads});
            const RunResult run = runTamrel(dir.path(), arguments);
            EXPECT_EQ(run.exitCode, 2);
            EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
            EXPECT_NE(run.err.find("--threads"), std::string::npos) << run.err;
        }
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"image.png", "labels.png"}));
}

}  // namespace
}  // namespace tamrel::test
