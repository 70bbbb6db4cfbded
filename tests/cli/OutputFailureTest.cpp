// Runs of the tamrel program whose outputs cannot be written: each ends with one line naming
// the file, a non-zero status, no temporary file left and an earlier forest file intact.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cli/RunTamrel.h"

namespace tamrel::test {
namespace {

const std::string earlierForest = "an earlier forest file\n";

// A noisy scene, whose forest file takes a few hundred kilobytes.
void writeNoisyScene(const ScratchDir& dir) {
    cv::Mat image(60, 60, CV_8UC3);
    cv::randu(image, 0, 256);
    cv::Mat truth(60, 60, CV_8UC3);
    cv::randu(truth, 0, 9);
    dir.writeImage("image.png", image);
    dir.writeImage("truth.png", truth);
}

// A file size limit fails the write of each output in turn with EFBIG, as a full disk would.
// The limit is set as `ulimit -f` sets it, SIGXFSZ at its default action, so the program itself
// must keep that signal from ending it.
TEST(OutputFailure, WriteFailsPartWay) {
    struct Case {
        long fileSizeLimit;
        const char* failingFile;
        const char* stdoutBefore;
        std::vector<std::string> filesAfter;
    };
    // ground_truth.png takes about 2 kB here, tamrel.rf far more; classification.png cannot
    // fail alone this way, since the forest file is written before it.
    const Case cases[] = {
        {500, "ground_truth.png", "Training...", {"image.png", "tamrel.rf", "truth.png"}},
        {20000,
         "tamrel.rf",
         "Training...",
         {"ground_truth.png", "image.png", "tamrel.rf", "truth.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingFile);
        const ScratchDir dir;
        writeNoisyScene(dir);
        dir.writeBytes("tamrel.rf", earlierForest);
        const RunResult run =
            runTamrel(dir.path(), {"image.png", "truth.png"}, 120, c.fileSizeLimit);
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, c.stdoutBefore);
        EXPECT_EQ(run.err,
                  std::string("tamrel: ") + c.failingFile + ": cannot write (File too large)\n");
        EXPECT_EQ(readFile(dir.file("tamrel.rf")), earlierForest);
        EXPECT_EQ(dir.entries(), c.filesAfter);
    }
}

// The probabilities' file, written in pieces by the threads, fails part way as any file does:
// one line with the reason, no temporary file, the earlier file intact, in every format.
TEST(OutputFailure, ProbabilitiesWriteFailsPartWay) {
    const ScratchDir dir;
    writeNoisyScene(dir);
    cv::Mat labels(60, 60, CV_8UC1);
    cv::randu(labels, 0, 6);
    dir.writeImage("labels.png", labels);
    const RunResult train =
        runTamrel(dir.path(), {"train", "--quiet", "-o", "m.model", "image.png", "labels.png"});
    ASSERT_EQ(train.exitCode, 0) << train.err;
    for (const char* format : {"float32", "uint16", "uint8"}) {
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(format) + ", " + threads + " threads");
            std::filesystem::remove_all(dir.file("out"));
            dir.makeDirectory("out");
            dir.writeBytes("out/image_probabilities.tif", earlierForest);
            // The PNG files take a few kilobytes, the probabilities tens of them.
            const RunResult run =
                runTamrel(dir.path(),
                          {"classify", "--quiet", "--threads", threads, "-m", "m.model", "-o",
                           "out", "--probabilities", "--probabilities-format", format, "image.png"},
                          120, 12000);
            EXPECT_EQ(run.signal, 0);
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.err,
                      "tamrel: out/image_probabilities.tif: cannot write (File too large)\n"
                      "tamrel: classify: 1 of 1 images could not be classified\n");
            EXPECT_EQ(readFile(dir.file("out/image_probabilities.tif")), earlierForest);
            for (const auto& entry : std::filesystem::directory_iterator(dir.file("out"))) {
                const std::string name = entry.path().filename().string();
                EXPECT_EQ(name.find(".tmp"), std::string::npos) << "left behind: " << name;
            }
        }
    }
}

// A directory in the way of an output makes its final rename fail; what was written before stays.
TEST(OutputFailure, DirectoryInTheWay) {
    for (const char* blocked : {"ground_truth.png", "tamrel.rf", "classification.png"}) {
        SCOPED_TRACE(blocked);
        const ScratchDir dir;
        writeNoisyScene(dir);
        dir.makeDirectory(blocked);
        const RunResult run = runTamrel(dir.path(), {"image.png", "truth.png"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, std::string("tamrel: ") + blocked +
                               ": cannot replace the file (Is a directory)\n");
        EXPECT_EQ(run.out.find("Testing...OK!"), std::string::npos) << run.out;
        for (const std::string& name : dir.entries()) {
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << "left behind: " << name;
        }
    }
}

// A working directory that no longer exists takes no file at all.
TEST(OutputFailure, WorkingDirectoryRemoved) {
    const ScratchDir dir;
    writeNoisyScene(dir);
    dir.makeDirectory("gone");
    const RunResult run = runCommand(
        dir.file("gone"), {"/bin/sh", "-c", "rmdir \"$PWD\" && exec \"$0\" \"$1\" \"$2\"",
                           tamrelPath(), dir.file("image.png"), dir.file("truth.png")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err,
              "tamrel: ground_truth.png: cannot create file (No such file or directory)\n");
}

// A standard output that takes nothing fails the run once its files are written, as standard
// tools do: full (/dev/full) or closed, when no file opened by the run may take its place.
TEST(OutputFailure, StandardOutputCannotBeWritten) {
    for (const char* redirection : {">/dev/full", ">&-"}) {
        SCOPED_TRACE(redirection);
        const ScratchDir dir;
        writeNoisyScene(dir);
        const RunResult run =
            runCommand(dir.path(), {"/bin/sh", "-c",
                                    std::string("exec \"$0\" image.png truth.png ") + redirection,
                                    tamrelPath()});
        EXPECT_EQ(run.exitCode, 1);
        const std::vector<std::string> lines = linesOf(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_EQ(lines[0].rfind("tamrel: standard output: cannot write", 0), 0u) << lines[0];
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"classification.png", "ground_truth.png",
                                                           "image.png", "tamrel.rf", "truth.png"}));
        const std::string forest = readFile(dir.file("tamrel.rf"));
        EXPECT_EQ(forest.find("OK!"), std::string::npos) << "the progress went into tamrel.rf";
        EXPECT_EQ(forest.substr(forest.size() - 2), "\n\n");
    }
}

// A really full file system: the run happens in a small memory file system of its own, mounted
// in a private namespace where the machine allows one; the test is skipped elsewhere.
TEST(OutputFailure, FileSystemFull) {
    if (runCommand("/", {"unshare", "-rm", "true"}).exitCode != 0) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    const ScratchDir dir;
    writeNoisyScene(dir);
    dir.makeDirectory("small");
    // Inside the namespace: mount 64 KiB over "small", leave an earlier forest file there, run
    // the program and report what it left, each part after a marker line.
    const std::string script =
        "mount -t tmpfs -o size=64k tamrel-test \"$1\" && cd \"$1\" && printf '" + earlierForest +
        "' > tamrel.rf && \"$0\" \"$2\" \"$3\"; echo \"== status $?\"; echo '== tamrel.rf';"
        " cat tamrel.rf; echo '== files'; ls -A";
    const RunResult run =
        runCommand(dir.path(), {"unshare", "-rm", "/bin/sh", "-c", script, tamrelPath(),
                                dir.file("small"), dir.file("image.png"), dir.file("truth.png")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "tamrel: tamrel.rf: cannot write (No space left on device)\n");
    EXPECT_EQ(run.out, "Training...== status 1\n== tamrel.rf\n" + earlierForest +
                           "== files\nground_truth.png\ntamrel.rf\n");
}

}  // namespace
}  // namespace tamrel::test
