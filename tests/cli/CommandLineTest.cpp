// End-to-end runs of the command line around the commands: help, the version, and how a run
// is told from the two-image run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/CommandFixtures.h"

namespace tamrel::test {
namespace {

// Guards help and the version: each exits 0 with its text on standard output alone, and each
// command's help lists that command's own options.
TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
    struct Case {
        std::vector<std::string> arguments;
        std::string fragment;
    };
    const Case cases[] = {
        {{"--help"}, "classify"},
        {{"-h"}, "eval"},
        {{"train", "--help"}, "--allow-lossy-labels"},
        {{"classify", "--help"}, "--interior-only"},
        {{"eval", "--help"}, "--ignore"},
        {{"info", "-h"}, "--json"},
        {{"--version"}, "tamrel"},
    };
    const ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
        const RunResult run = runTamrel(dir.path(), c.arguments);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_NE(run.out.find(c.fragment), std::string::npos) << run.out;
    }
    EXPECT_EQ(runTamrel(dir.path(), {"--version"}).out,
              std::string("tamrel ") + TAMREL_VERSION + "\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// Guards the way to the two-image run for an image named like a command: ./train is the image
// and gives the two-image run, output and forest file as ever; train itself is the command.
TEST(CommandLine, ImageNamedLikeACommandIsPassedAsDotSlash) {
    const ScratchDir dir;
    const Scene scene = twoColourScene(30, 24, 14);
    dir.writeBytes("train", encodeImage(".png", scene.image));
    dir.writeImage("labels.png", scene.labels);

    const RunResult run = runTamrel(dir.path(), {"./train", "labels.png"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Training...OK!\nTesting...OK!\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"classification.png", "ground_truth.png",
                                                       "labels.png", "tamrel.rf", "train"}));
    EXPECT_EQ(readFile(dir.file("tamrel.rf")).rfind("depth, nb of trees", 0), 0u);

    const RunResult command = runTamrel(dir.path(), {"train", "labels.png"});
    EXPECT_EQ(command.exitCode, 2);
    EXPECT_NE(command.err.find("train"), std::string::npos) << command.err;
    EXPECT_EQ(command.out, "");
}

}  // namespace
}  // namespace tamrel::test
