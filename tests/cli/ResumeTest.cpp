// Training a saved model further: `train --resume`.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cli/RunTamrel.h"

namespace tamrel::test {
namespace {

// A noisy picture whose labels follow its green channel in bands; `offset` shifts the labels
// so that later pairs can hold labels that earlier ones do not.
void writePair(const ScratchDir& dir, const std::string& stem, int seed, int labels, int offset) {
    cv::Mat image(40, 52, CV_8UC3);
    cv::theRNG().state = static_cast<std::uint64_t>(seed);
    cv::randu(image, 0, 256);
    cv::Mat truth(40, 52, CV_8UC1);
    for (int y = 0; y < truth.rows; ++y) {
        for (int x = 0; x < truth.cols; ++x) {
            truth.at<unsigned char>(y, x) = static_cast<unsigned char>(
                offset + (image.at<cv::Vec3b>(y, x)[1] / 64 + x / 13) % labels);
        }
    }
    dir.writeImage(stem + ".png", image);
    dir.writeImage(stem + "_truth.png", truth);
}

// The model file without the count of the runs that trained it, which is all that tells one
// train of A and B from a train of A resumed with B.
std::string withoutSittings(std::string text) {
    const auto at = text.find("\"sittings\":");
    if (at == std::string::npos) {
        return text;
    }
    const auto end = text.find_first_of(",}", at);
    return text.erase(at, end - at);
}

class Resume : public ::testing::Test {
  protected:
    void SetUp() override {
        writePair(dir, "a1", 1, 3, 0);
        writePair(dir, "a2", 2, 3, 0);
        writePair(dir, "b1", 3, 3, 0);
        writePair(dir, "b2", 4, 4, 2);  // labels 2 to 5: beyond those of the A pairs
    }
    RunResult run(std::vector<std::string> arguments) const {
        return runTamrel(dir.path(), arguments);
    }
    ScratchDir dir;
};

// Guards the promise of resuming: A, then B resumed, with any number of threads each, is the
// model of one train of A followed by B, byte for byte but the count of runs; the label count
// grows where B holds larger labels. Trees that choose their splits and bag their samples, whose
// leaves still growing keep their candidates' counts in the model, visit the samples of all the
// pairs of one train in one shuffled order, so A then B is not one train of both; it is the same
// model for any numbers of threads.
TEST_F(Resume, AThenBIsOneTrainOfAAndB) {
    const std::vector<std::vector<std::string>> growths = {
        {}, {"--split-candidates", "4", "--split-after", "30", "--bagging"}};
    for (const std::vector<std::string>& growth : growths) {
        SCOPED_TRACE(growth.empty() ? "random tests" : "chosen splits and bagging");
        std::vector<std::string> wholeRun = {"train", "--quiet", "--seed", "5", "--threads", "3"};
        wholeRun.insert(wholeRun.end(), growth.begin(), growth.end());
        wholeRun.insert(wholeRun.end(),
                        {"-o", "ab.model", "a1.png", "a1_truth.png", "a2.png", "a2_truth.png",
                         "b1.png", "b1_truth.png", "b2.png", "b2_truth.png"});
        ASSERT_EQ(run(wholeRun).exitCode, 0);
        const std::string whole = readFile(dir.file("ab.model"));
        EXPECT_EQ(whole.find("Growing leaves") != std::string::npos, !growth.empty());
        std::string resumedBefore;
        for (const auto& [first, second] :
             {std::pair{"1", "1"}, std::pair{"1", "7"}, std::pair{"16", "2"}}) {
            SCOPED_TRACE(std::string("threads ") + first + " then " + second);
            std::vector<std::string> firstRun = {"train", "--quiet",   "--seed",
                                                 "5",     "--threads", first};
            firstRun.insert(firstRun.end(), growth.begin(), growth.end());
            firstRun.insert(firstRun.end(),
                            {"-o", "a.model", "a1.png", "a1_truth.png", "a2.png", "a2_truth.png"});
            ASSERT_EQ(run(firstRun).exitCode, 0);
            const RunResult resumed =
                run({"train", "--quiet", "--threads", second, "--resume", "a.model", "-o",
                     "a_b.model", "b1.png", "b1_truth.png", "b2.png", "b2_truth.png"});
            ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
            const std::string text = readFile(dir.file("a_b.model"));
            if (growth.empty()) {
                EXPECT_EQ(withoutSittings(text), withoutSittings(whole));
            } else if (resumedBefore.empty()) {
                resumedBefore = text;
            } else {
                EXPECT_TRUE(text == resumedBefore) << "a resumed model differs with the threads";
            }
            EXPECT_NE(text.find("\"sittings\":2"), std::string::npos);
            EXPECT_NE(whole.find("\"sittings\":1"), std::string::npos);
        }
    }
    const RunResult info = run({"info", "a_b.model"});
    EXPECT_NE(info.out.find("trained    2 times"), std::string::npos) << info.out;
}

// Guards --labels on resuming: a larger count gives every histogram zero bins for the new
// labels; the trees keep what they learnt, so classifying keeps its labels.
TEST_F(Resume, MoreLabelsKeepWhatWasLearnt) {
    ASSERT_EQ(run({"train", "--quiet", "--seed", "6", "-o", "a.model", "a1.png", "a1_truth.png"})
                  .exitCode,
              0);
    ASSERT_EQ(run({"train", "--quiet", "--resume", "a.model", "--labels", "9", "-o", "more.model",
                   "b1.png", "b1_truth.png"})
                  .exitCode,
              0);
    ASSERT_EQ(run({"train", "--quiet", "--seed", "6", "--labels", "9", "-o", "nine.model", "a1.png",
                   "a1_truth.png", "b1.png", "b1_truth.png"})
                  .exitCode,
              0);
    EXPECT_EQ(withoutSittings(readFile(dir.file("more.model"))),
              withoutSittings(readFile(dir.file("nine.model"))));
    const RunResult info = run({"info", "--json", "more.model"});
    EXPECT_NE(info.out.find("{\"colour\":\"#332288\",\"label\":8,\"name\":null,\"trained\":0.0}"),
              std::string::npos)
        << info.out;
}

// Guards what resuming refuses: options that would change the model's shape or streams, a
// label count that would drop labels, an output that is the model without --in-place, and a
// model that is missing or malformed; each in one line, the model as it was.
TEST_F(Resume, RefusesWhatWouldNotGoOnTraining) {
    ASSERT_EQ(run({"train", "--quiet", "--seed", "7", "-o", "a.model", "a1.png", "a1_truth.png"})
                  .exitCode,
              0);
    dir.writeBytes("broken.model", "tamrel model 1\n{\"patch\":13}\n");
    const std::string before = readFile(dir.file("a.model"));
    struct Case {
        std::vector<std::string> options;
        int status;
        const char* fragment;
    };
    const Case cases[] = {
        {{"--resume", "a.model", "--trees", "11", "-o", "x.model"}, 2, "--trees"},
        {{"--resume", "a.model", "--depth", "8", "-o", "x.model"}, 2, "--depth"},
        {{"--resume", "a.model", "--patch", "11", "-o", "x.model"}, 2, "--patch"},
        {{"--resume", "a.model", "--seed", "8", "-o", "x.model"}, 2, "--seed"},
        {{"--resume", "a.model", "--labels", "2", "-o", "x.model"}, 2, "--labels"},
        {{"--resume", "a.model", "--tree-range", "0:5", "-o", "x.model"}, 2, "--tree-range"},
        {{"--resume", "a.model", "--split-candidates", "4", "-o", "x.model"},
         2,
         "--split-candidates"},
        {{"--resume", "a.model", "--split-after", "10", "-o", "x.model"}, 2, "--split-after"},
        {{"--resume", "a.model", "--bagging", "-o", "x.model"}, 2, "--bagging"},
        {{"--split-after", "10", "-o", "x.model"}, 2, "--split-candidates 2 or more"},
        {{"--resume", "a.model", "-o", "a.model"}, 2, "--in-place"},
        {{"--resume", "a.model", "--in-place", "-o", "x.model"}, 2, "--in-place"},
        {{"--in-place", "-o", "x.model"}, 2, "--resume"},
        {{"--resume", "missing.model", "-o", "x.model"}, 1, "missing.model"},
        {{"--resume", "broken.model", "-o", "x.model"}, 1, "broken.model:2"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"train"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.insert(arguments.end(), {"b1.png", "b1_truth.png"});
        SCOPED_TRACE(c.fragment);
        const RunResult result = run(arguments);
        EXPECT_EQ(result.exitCode, c.status);
        EXPECT_EQ(linesOf(result.err).size(), 1u) << result.err;
        EXPECT_NE(result.err.find(c.fragment), std::string::npos) << result.err;
    }
    EXPECT_EQ(readFile(dir.file("a.model")), before);
    EXPECT_EQ(readFile(dir.file("x.model")), "");
}

// Guards --in-place: the model is replaced by the one trained further, and kept as it was when
// anything fails.
TEST_F(Resume, InPlaceReplacesTheModelOnlyWhenTrainingSucceeds) {
    ASSERT_EQ(run({"train", "--quiet", "--seed", "8", "-o", "a.model", "a1.png", "a1_truth.png"})
                  .exitCode,
              0);
    const std::string before = readFile(dir.file("a.model"));
    dir.writeBytes("bad.png", "not an image");
    const RunResult failed = run({"train", "--quiet", "--resume", "a.model", "--in-place", "-o",
                                  "a.model", "b1.png", "b1_truth.png", "bad.png", "b1_truth.png"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(readFile(dir.file("a.model")), before);
    const RunResult done = run({"train", "--quiet", "--resume", "a.model", "--in-place", "-o",
                                "a.model", "b1.png", "b1_truth.png"});
    ASSERT_EQ(done.exitCode, 0) << done.err;
    EXPECT_NE(readFile(dir.file("a.model")), before);
    EXPECT_NE(readFile(dir.file("a.model")).find("\"sittings\":2"), std::string::npos);
}

// Guards the ignored value across a resume: a model trained with --ignore 0 and resumed
// without it goes on ignoring 0, as one train of both pairs with --ignore 0 does; label 0,
// which both pairs hold, is never trained.
TEST_F(Resume, AResumedModelKeepsIgnoringItsValue) {
    ASSERT_EQ(run({"train", "--quiet", "--seed", "4", "--ignore", "0", "-o", "a.model", "a1.png",
                   "a1_truth.png"})
                  .exitCode,
              0);
    const RunResult resumed = run(
        {"train", "--quiet", "--resume", "a.model", "-o", "ab.model", "b1.png", "b1_truth.png"});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
    ASSERT_EQ(run({"train", "--quiet", "--seed", "4", "--ignore", "0", "-o", "once.model", "a1.png",
                   "a1_truth.png", "b1.png", "b1_truth.png"})
                  .exitCode,
              0);
    const std::string model = readFile(dir.file("ab.model"));
    EXPECT_NE(model.find("\"ignore\":0"), std::string::npos);
    EXPECT_EQ(withoutSittings(model), withoutSittings(readFile(dir.file("once.model"))));
}

// Guards --in-place on a private model reached through a symbolic link: the model the link
// names is replaced and keeps its mode, and the link stays a link.
TEST_F(Resume, InPlaceReplacesTheModelALinkNamesAndKeepsItsMode) {
    ASSERT_EQ(run({"train", "--quiet", "--seed", "8", "-o", "a.model", "a1.png", "a1_truth.png"})
                  .exitCode,
              0);
    const std::string before = readFile(dir.file("a.model"));
    ASSERT_EQ(::chmod(dir.file("a.model").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("a.model", dir.file("link.model").c_str()), 0);
    const RunResult done = run({"train", "--resume", "link.model", "--in-place", "-o", "link.model",
                                "b1.png", "b1_truth.png"});
    ASSERT_EQ(done.exitCode, 0) << done.err;
    EXPECT_NE(done.err.find("wrote link.model"), std::string::npos) << done.err;
    EXPECT_NE(readFile(dir.file("a.model")), before);
    EXPECT_NE(readFile(dir.file("a.model")).find("\"sittings\":2"), std::string::npos);
    struct stat status {};
    ASSERT_EQ(::lstat(dir.file("link.model").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    ASSERT_EQ(::stat(dir.file("a.model").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// Guards the fallback for a forest file of the two-image run, which records no random
// streams: its trees go on from the streams of the seed given, 0 without one, so resuming it
// is reproducible.
TEST_F(Resume, AForestFileOfTheTwoImageRunResumesReproducibly) {
    cv::Mat image(30, 30, CV_8UC3);
    cv::randu(image, 0, 256);
    cv::Mat truth(30, 30, CV_8UC3, cv::Scalar::all(0));
    truth(cv::Rect(15, 0, 15, 30)).setTo(cv::Scalar::all(2));
    dir.writeImage("scene.png", image);
    dir.writeImage("scene_truth.png", truth);
    ASSERT_EQ(run({"scene.png", "scene_truth.png"}).exitCode, 0);
    std::vector<std::string> models;
    for (const char* seed : {"", "", "3"}) {
        const std::string name = std::string("resumed") + std::to_string(models.size()) + ".model";
        std::vector<std::string> arguments = {"train", "--quiet", "--resume", "tamrel.rf",
                                              "-o",    name,      "a1.png",   "a1_truth.png"};
        if (*seed != '\0') {
            arguments.insert(arguments.begin() + 1, {"--seed", seed});
        }
        const RunResult result = run(arguments);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        models.push_back(readFile(dir.file(name)));
    }
    EXPECT_EQ(models[0], models[1]);
    EXPECT_NE(models[0], models[2]);
    EXPECT_NE(models[0].find("\"seed\":0"), std::string::npos);
}

}  // namespace
}  // namespace tamrel::test
