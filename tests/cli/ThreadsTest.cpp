// The commands with any number of threads: the same model and the same outputs, byte for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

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

// The files of a directory and their bytes, by name.
std::map<std::string, std::string> filesIn(const std::string& directory) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        files[entry.path().filename().string()] =
            entry.is_regular_file() ? readFile(entry.path().string()) : std::string("(directory)");
    }
    return files;
}

// Guards the pipeline over a batch, whose images are read ahead and written behind on the
// pool's threads: whatever the threads, classify writes the same files and says the same lines
// in the same order, for a batch with an image that cannot be read, one of another channel
// count, one whose file cannot be written (a directory in its way) and a stack among good
// ones; eval prints the same figures and lines, and train over many pairs writes the same model,
// or with a bad pair in the middle the same lines and no model.
TEST(Threads, BatchesGiveTheSameFilesAndLinesForAnyNumberOfThreads) {
    const ScratchDir dir;
    writeScene(dir);
    cv::Mat image = cv::imread(dir.file("image.png"), cv::IMREAD_UNCHANGED);
    cv::Mat labels = cv::imread(dir.file("labels.png"), cv::IMREAD_UNCHANGED);
    std::vector<std::string> pairs;
    std::vector<std::string> images;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "p" + std::to_string(i);
        cv::Mat shifted;
        cv::Mat shiftedLabels;
        const int by = 9 * (i + 1);
        cv::hconcat(image.colRange(by, image.cols), image.colRange(0, by), shifted);
        cv::hconcat(labels.colRange(by, labels.cols), labels.colRange(0, by), shiftedLabels);
        dir.writeImage(name + ".png", shifted);
        dir.writeImage(name + "_labels.png", shiftedLabels);
        pairs.insert(pairs.end(), {name + ".png", name + "_labels.png"});
        images.push_back(name + ".png");
    }
    cv::Mat grey;
    cv::extractChannel(image, grey, 0);
    dir.writeImage("grey.png", grey);
    dir.writeBytes("notes.png", "not an image\n");
    ASSERT_TRUE(cv::imwritemulti(dir.file("stack.tif"), std::vector<cv::Mat>{image, image, image}));
    const RunResult trained = runTamrel(dir.path(), {"train", "-q", "--seed", "3", "--trees", "6",
                                                     "-o", "m.model", "image.png", "labels.png"});
    ASSERT_EQ(trained.exitCode, 0) << trained.err;
    const std::vector<std::string> batch = {"p0.png", "notes.png", "p1.png", "p2.png", "grey.png",
                                            "p3.png", "stack.tif", "p4.png", "p5.png"};
    std::vector<std::string> evalPairs = pairs;
    evalPairs.insert(evalPairs.begin() + 4, {"grey.png", "p0_labels.png"});
    evalPairs.insert(evalPairs.begin() + 2, {"notes.png", "p0_labels.png"});
    std::vector<std::string> badPairs = pairs;
    badPairs.insert(badPairs.begin() + 6, {"p0.png", "notes.png"});

    struct Run {
        RunResult classify;
        std::map<std::string, std::string> files;
        RunResult eval;
        RunResult train;
        std::string model;
        RunResult badTrain;
    };
    std::optional<Run> first;
    for (const char* threads : {"1", "3", "16"}) {
        SCOPED_TRACE(std::string(threads) + " threads");
        Run run;
        // The same names for every count, so that the lines that name them are the same.
        const std::string out = "out";
        std::filesystem::remove_all(dir.file(out));
        dir.makeDirectory(out);
        // p2's colour image cannot be written: a directory is in its way.
        dir.makeDirectory(out + "/p2_colour.png");
        std::vector<std::string> classify = {"classify", "--threads",       threads,
                                             "-m",       "m.model",         "-o",
                                             out,        "--probabilities", "--uncertainty"};
        classify.insert(classify.end(), batch.begin(), batch.end());
        run.classify = runTamrel(dir.path(), classify);
        EXPECT_EQ(run.classify.exitCode, 1);
        run.files = filesIn(dir.file(out));
        std::vector<std::string> eval = {"eval", "--threads", threads, "-m", "m.model"};
        eval.insert(eval.end(), evalPairs.begin(), evalPairs.end());
        run.eval = runTamrel(dir.path(), eval);
        EXPECT_EQ(run.eval.exitCode, 1);
        const std::string model = "many.model";
        std::vector<std::string> train = {"train",   "--threads", threads, "--seed", "4",
                                          "--trees", "5",         "-o",    model};
        std::vector<std::string> badTrain = train;
        train.insert(train.end(), pairs.begin(), pairs.end());
        badTrain.insert(badTrain.end(), badPairs.begin(), badPairs.end());
        run.train = runTamrel(dir.path(), train);
        EXPECT_EQ(run.train.exitCode, 0) << run.train.err;
        run.model = readFile(dir.file(model));
        std::filesystem::remove(dir.file(model));
        run.badTrain = runTamrel(dir.path(), badTrain);
        EXPECT_EQ(run.badTrain.exitCode, 1);
        EXPECT_FALSE(std::filesystem::exists(dir.file(model)));
        if (!first) {
            EXPECT_EQ(linesOf(run.classify.err),
                      (std::vector<std::string>{
                          "tamrel: notes.png: is not an image tamrel can read, or is damaged",
                          "tamrel: out/p2_colour.png: cannot replace the file (Is a directory)",
                          "tamrel: grey.png: has 1 channel (grey), the model was trained on "
                          "images of 3 channels (colour)",
                          "tamrel: classify: 3 of 9 images could not be classified"}));
            EXPECT_EQ(run.files.count("p5_probabilities.tif"), 1u);
            EXPECT_EQ(run.files.count("stack_page3_labels.png"), 1u);
            first = std::move(run);
            continue;
        }
        EXPECT_EQ(linesOf(run.classify.err), linesOf(first->classify.err));
        EXPECT_EQ(run.files.size(), first->files.size());
        for (const auto& [name, bytes] : first->files) {
            EXPECT_TRUE(run.files[name] == bytes) << name << " differs";
        }
        EXPECT_EQ(run.eval.out, first->eval.out);
        EXPECT_EQ(run.eval.err, first->eval.err);
        EXPECT_EQ(run.train.err, first->train.err);
        EXPECT_TRUE(run.model == first->model) << "the models differ";
        EXPECT_EQ(run.badTrain.err, first->badTrain.err);
    }
}

}  // namespace
}  // namespace tamrel::test
