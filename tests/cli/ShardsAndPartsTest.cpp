// The pieces that cluster jobs are made of: classify --shard, train --tree-range and merge.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cli/RunTamrel.h"

namespace tamrel::test {
namespace {

// Runs the program on small generated images and compares what split work leaves on disk with what
// one undivided run leaves. Each test starts from a fixture that writes two image and label pairs
// and trains the nine-tree model whole.rf, the reference for the merge and the classifier for the
// shares. Command lines are built as word lists, run in the scratch directory, and judged by exit
// status, error text and file bytes. Byte comparison only works because images and training are
// seeded, so a run that must match another has to keep its seed, options and list of pairs.
void writePair(const ScratchDir& dir, const std::string& stem, int seed) {
    cv::Mat image(48, 56, CV_8UC3);
    // Resetting the generator's state ties the picture to the seed alone, whatever was drawn
    // before it.
    cv::theRNG().state = static_cast<std::uint64_t>(seed);
    cv::randu(image, 0, 256);
    cv::Mat labels(48, 56, CV_8UC1);
    for (int y = 0; y < labels.rows; ++y) {
        for (int x = 0; x < labels.cols; ++x) {
            // Labels follow the green channel and the column, so there is something to learn:
            // green 130 at x = 45 gives 130 / 64 + 45 / 20 = 2 + 2 = 4, and 4 % 3 is label 1.
            labels.at<unsigned char>(y, x) =
                static_cast<unsigned char>((image.at<cv::Vec3b>(y, x)[1] / 64 + x / 20) % 3);
        }
    }
    dir.writeImage(stem + ".png", image);
    dir.writeImage(stem + "_truth.png", labels);
}

// Passes the directory to the run, so the relative names in the arguments are files the tests
// reach through dir.file. The environment takes NAME=value strings.
RunResult run(const ScratchDir& dir, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment = {}) {
    RunOptions options;
    options.environment = environment;
    return runTamrel(dir.path(), arguments, options);
}

// Each image is followed by its labels.
const std::vector<std::string> pairs = {"a.png", "a_truth.png", "b.png", "b_truth.png"};

// A train of the two pairs, seed 21 and 9 trees unless `extra` gives its own.
std::vector<std::string> trainArguments(const std::vector<std::string>& extra) {
    std::vector<std::string> arguments = {"train", "--quiet"};
    // A default is added only when extra lacks that exact word, so an option is never given twice:
    // with "--seed", "22" in extra, only "--trees", "9" is added.
    for (const char* option : {"--seed", "--trees"}) {
        if (std::find(extra.begin(), extra.end(), option) == extra.end()) {
            arguments.insert(arguments.end(),
                             {option, option == std::string("--seed") ? "21" : "9"});
        }
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.insert(arguments.end(), pairs.begin(), pairs.end());
    return arguments;
}

class ShardsAndParts : public ::testing::Test {
  protected:
    void SetUp() override {
        writePair(dir, "a", 1);
        writePair(dir, "b", 2);
        // A fatal failure here keeps the test body from running without its reference model.
        ASSERT_EQ(run(dir, trainArguments({"-o", "whole.rf"})).exitCode, 0);
    }
    // GoogleTest builds a new fixture object for each test, so each has a ScratchDir and a
    // whole.rf of its own.
    ScratchDir dir;
};

// Guards the parts' promise: trees trained in ranges, on any number of threads, and merged in
// any order, on any number of threads, give the model of one train, byte for byte.
TEST_F(ShardsAndParts, MergedPartsAreTheWholeModel) {
    // A range is first:end with the end left out, so these three cover trees 0 to 8 of the nine.
    // They stand out of order on purpose, and parts keeps that order for the merge.
    const std::vector<std::pair<std::string, std::string>> ranges = {
        {"5:9", "3"}, {"0:2", "1"}, {"2:5", "8"}};
    std::vector<std::string> parts;
    for (const auto& [range, threads] : ranges) {
        // The part is named after its first tree: "5:9" gives part5.rf, and "0:2" gives the
        // part0.rf that classify is refused below.
        const std::string part = "part" + range.substr(0, range.find(':')) + ".rf";
        const RunResult train =
            run(dir, trainArguments({"--tree-range", range, "--threads", threads, "-o", part}));
        ASSERT_EQ(train.exitCode, 0) << train.err;
        parts.push_back(part);
    }
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("merge on ") + threads + " threads");
        std::vector<std::string> merge = {"merge", "--quiet", "--threads",
                                          threads, "-o",      "merged.rf"};
        merge.insert(merge.end(), parts.begin(), parts.end());
        const RunResult merged = run(dir, merge);
        // Both rounds write merged.rf, so the status must be checked before the bytes: after a
        // failed second merge, the first round's file could still be there and match.
        ASSERT_EQ(merged.exitCode, 0) << merged.err;
        EXPECT_EQ(readFile(dir.file("merged.rf")), readFile(dir.file("whole.rf")));
    }
    // A part is not a model to classify with.
    const RunResult classify = run(dir, {"classify", "-m", "part0.rf", "a.png"});
    EXPECT_EQ(classify.exitCode, 1);
    EXPECT_NE(classify.err.find("tamrel merge"), std::string::npos) << classify.err;
}

// Guards what merge refuses: parts that overlap, leave a gap, miss the end, or come from
// another forest or other training; each in one line naming a part, with nothing written.
TEST_F(ShardsAndParts, MergeRefusesPartsThatAreNotOneForest) {
    // Most of the variants differ from p4.rf in one option, so that a refusal has one cause. The
    // multiscale parts also set the patch to 5, which is why patch5.rf exists: beside
    // multiscale0.rf it differs in the features alone.
    const std::map<std::string, std::vector<std::string>> parts = {
        {"p0.rf", {"--tree-range", "0:4"}},
        {"p4.rf", {"--tree-range", "4:9"}},
        {"p3.rf", {"--tree-range", "3:6"}},
        {"p6.rf", {"--tree-range", "6:9"}},
        {"seed.rf", {"--tree-range", "4:9", "--seed", "22"}},
        {"patch.rf", {"--tree-range", "4:9", "--patch", "11"}},
        {"depth.rf", {"--tree-range", "4:9", "--depth", "7"}},
        {"more.rf", {"--tree-range", "4:9", "--trees", "10"}},
        {"chosen.rf", {"--tree-range", "4:9", "--split-candidates", "3"}},
        {"multiscale.rf", {"--tree-range", "4:9", "--features", "multiscale", "--patch", "5"}},
        {"multiscale0.rf", {"--tree-range", "0:4", "--features", "multiscale", "--patch", "5"}},
        {"patch5.rf", {"--tree-range", "4:9", "--patch", "5"}},
    };
    for (const auto& [name, options] : parts) {
        std::vector<std::string> extra = options;
        extra.insert(extra.end(), {"-o", name});
        const RunResult train = run(dir, trainArguments(extra));
        ASSERT_EQ(train.exitCode, 0) << name << ": " << train.err;
    }
    struct Case {
        std::vector<std::string> parts;
        const char* fragment;
    };
    // The ranges decide the first three: 0:4 and 3:6 share tree 3; 0:4 and 6:9 leave out trees 4
    // and 5, which the message counts inclusively; 0:4 alone stops short of tree 8.
    const Case cases[] = {
        {{"p0.rf", "p3.rf", "p6.rf"}, "overlap"},
        {{"p0.rf", "p6.rf"}, "no part holds trees 4 to 5"},
        {{"p0.rf"}, "but the forest has 9 trees"},
        {{"p0.rf", "seed.rf"}, "seed"},
        {{"p0.rf", "patch.rf"}, "patch"},
        {{"p0.rf", "depth.rf"}, "parameters"},
        {{"p0.rf", "more.rf"}, "number of trees"},
        {{"p0.rf", "chosen.rf"}, "growth of trees"},
        {{"multiscale0.rf", "patch5.rf"}, "features"},
        {{"p0.rf", "whole.rf"}, "is a whole model"},
        {{"p0.rf", "missing.rf"}, "missing.rf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fragment);
        std::vector<std::string> merge = {"merge", "-o", "out.rf"};
        merge.insert(merge.end(), c.parts.begin(), c.parts.end());
        const RunResult result = run(dir, merge);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(linesOf(result.err).size(), 1u) << result.err;
        EXPECT_NE(result.err.find(c.fragment), std::string::npos) << result.err;
        // An absent file reads as an empty string here. This has to come before the merge below,
        // which succeeds and does write out.rf.
        EXPECT_EQ(readFile(dir.file("out.rf")), "");
    }
    // Parts of computed channels, with their maps, join as any others.
    const RunResult joined =
        run(dir, {"merge", "--quiet", "-o", "out.rf", "multiscale0.rf", "multiscale.rf"});
    EXPECT_EQ(joined.exitCode, 0) << joined.err;
}

// Guards the shares: N shards of a list classify every image once, with the outputs of one
// classify of the whole list; a Slurm array task takes its share from its environment.
TEST_F(ShardsAndParts, ShardsShareTheListOut) {
    std::vector<std::string> images;
    for (int i = 0; i < 7; ++i) {
        const std::string stem = "img" + std::to_string(i);
        writePair(dir, stem, 10 + i);
        images.push_back(stem + ".png");
    }
    std::vector<std::string> whole = {"classify", "--quiet", "-m", "whole.rf", "-o", "whole"};
    whole.insert(whole.end(), images.begin(), images.end());
    ASSERT_EQ(run(dir, whole).exitCode, 0);
    // The three shares go into one directory, as jobs of a cluster would write them, and together
    // must fill it like the single run. Shares are numbered from 0.
    for (int k = 0; k < 3; ++k) {
        std::vector<std::string> shard = {
            "classify", "--quiet", "-m",      "whole.rf",
            "-o",       "shards",  "--shard", std::to_string(k) + "/3"};
        shard.insert(shard.end(), images.begin(), images.end());
        const RunResult result = run(dir, shard);
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }
    std::vector<std::string> slurm = {"classify", "--quiet", "-m",      "whole.rf",
                                      "-o",       "slurm",   "--shard", "slurm"};
    slurm.insert(slurm.end(), images.begin(), images.end());
    // Task 1 of 3 stands for --shard 1/3.
    const RunResult task = run(dir, slurm, {"SLURM_ARRAY_TASK_ID=1", "SLURM_ARRAY_TASK_COUNT=3"});
    ASSERT_EQ(task.exitCode, 0) << task.err;
    for (int i = 0; i < 7; ++i) {
        for (const char* kind : {"_labels.png", "_colour.png"}) {
            const std::string name = "img" + std::to_string(i) + kind;
            SCOPED_TRACE(name);
            EXPECT_EQ(readFile(dir.file("shards/" + name)), readFile(dir.file("whole/" + name)));
            // Checks both directions: the task must write img1 and img4, where i % 3 is 1, and
            // nothing for the other five images.
            EXPECT_EQ(readFile(dir.file("slurm/" + name)).empty(), i % 3 != 1);
        }
    }
    EXPECT_EQ(readFile(dir.file("shards/legend.png")), readFile(dir.file("whole/legend.png")));
}

// Guards the usage errors of the pieces: a share or a range that does not exist, a range
// without a seed, a Slurm share outside an array task; one line, status 2, nothing written.
TEST_F(ShardsAndParts, ImpossibleSharesAndRangesAreUsageErrors) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        const char* fragment;
    };
    const std::vector<std::string> classify = {"classify", "-m", "whole.rf", "-o", "out", "a.png"};
    // Puts the options right after the command word. The base is taken by value, so the shared
    // classify list stays as it is for the next case.
    const auto with = [](std::vector<std::string> base, std::vector<std::string> extra) {
        base.insert(base.begin() + 1, extra.begin(), extra.end());
        return base;
    };
    // Each case is just outside what is allowed: share 3 of 3 when the last is 2, task 4 of 4 as
    // in an array counted from 1, the empty range 5:5, and 0:10 for nine trees. The case without a
    // seed is spelled out because trainArguments would add one.
    const Case cases[] = {
        {with(classify, {"--shard", "3/3"}), {}, "--shard"},
        {with(classify, {"--shard", "0/0"}), {}, "--shard"},
        {with(classify, {"--shard", "1"}), {}, "--shard"},
        {with(classify, {"--shard", "-1/2"}), {}, "--shard"},
        {with(classify, {"--shard", "slurm"}), {}, "SLURM_ARRAY_TASK_ID"},
        {with(classify, {"--shard", "slurm"}),
         {"SLURM_ARRAY_TASK_ID=4", "SLURM_ARRAY_TASK_COUNT=4"},
         "numbered from 0"},
        {{"train", "--tree-range", "2:5", "-o", "x.rf", "a.png", "a_truth.png"}, {}, "--seed"},
        {trainArguments({"--tree-range", "5:5", "-o", "x.rf"}), {}, "--tree-range"},
        {trainArguments({"--tree-range", "0:10", "-o", "x.rf"}), {}, "--tree-range"},
        {trainArguments({"--tree-range", "a:b", "-o", "x.rf"}), {}, "--tree-range"},
        {trainArguments({"--tree-range", "4", "-o", "x.rf"}), {}, "--tree-range"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& word : c.arguments) {
            shown += word + " ";
        }
        SCOPED_TRACE(shown);
        const RunResult result = run(dir, c.arguments, c.environment);
        // Status 2 marks a command line that is wrong in itself; the refused merges above end with
        // 1.
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(linesOf(result.err).size(), 1u) << result.err;
        EXPECT_NE(result.err.find(c.fragment), std::string::npos) << result.err;
    }
    // All the train cases name x.rf and all the classify cases name out, so one look after the
    // loop covers every case.
    EXPECT_EQ(readFile(dir.file("x.rf")), "");
    EXPECT_EQ(readFile(dir.file("out/a_labels.png")), "");
}

}  // namespace
}  // namespace tamrel::test
