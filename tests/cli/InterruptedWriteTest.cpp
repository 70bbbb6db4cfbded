// Runs of the tamrel program ended by a signal while they write an output: nothing is left
// under any name, an earlier file of that name stays as it was, and the run ends as the signal
// ends a process.

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cli/RunTamrel.h"

namespace tamrel::test {
namespace {

const std::string earlierForest = "an earlier forest file\n";

void writeNoisyScene(const ScratchDir& dir) {
    cv::Mat image(40, 40, CV_8UC3);
    cv::randu(image, 0, 256);
    cv::Mat truth(40, 40, CV_8UC3);
    cv::randu(truth, 0, 9);
    dir.writeImage("image.png", image);
    dir.writeImage("truth.png", truth);
}

bool hasTemporaryName(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (name.find(".tmp") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The program stops itself once the whole of tamrel.rf is in its temporary file and before it
// moves it into place (the test hook TAMREL_TEST_STOP_WRITING); the test looks at the directory
// then, signals the program and lets it go on. Where O_TMPFILE works (here), the temporary has
// no name at all; the named temporary used elsewhere (forced by TAMREL_TEST_NAMED_TEMPORARY)
// is removed by the signal's handler.
TEST(InterruptedWrite, SignalLeavesNoFileAndTheEarlierOneIntact) {
    struct Case {
        int signal;
        bool namedTemporary;
    };
    const Case cases[] = {
        {SIGTERM, false}, {SIGINT, false}, {SIGHUP, false},
        {SIGTERM, true},  {SIGINT, true},  {SIGHUP, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) +
                     (c.namedTemporary ? ", named temporary" : ", unnamed temporary"));
        const ScratchDir dir;
        writeNoisyScene(dir);
        dir.writeBytes("tamrel.rf", earlierForest);
        RunOptions options;
        options.environment = {"TAMREL_TEST_STOP_WRITING=tamrel.rf"};
        if (c.namedTemporary) {
            options.environment.push_back("TAMREL_TEST_NAMED_TEMPORARY=1");
        }
        int stops = 0;
        std::vector<std::string> whileWriting;
        options.whileStopped = [&](pid_t program) {
            ++stops;
            whileWriting = dir.entries();
            ::kill(program, c.signal);
        };

        const RunResult run = runTamrel(dir.path(), {"image.png", "truth.png"}, options);

        ASSERT_EQ(stops, 1) << "the program did not stop while writing tamrel.rf";
        EXPECT_EQ(hasTemporaryName(whileWriting), c.namedTemporary)
            << "while writing: " << testing::PrintToString(whileWriting);
        EXPECT_EQ(run.signal, c.signal);
        EXPECT_EQ(run.out, "Training...");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"ground_truth.png", "image.png",
                                                           "tamrel.rf", "truth.png"}));
        EXPECT_EQ(readFile(dir.file("tamrel.rf")), earlierForest);
    }
}

}  // namespace
}  // namespace tamrel::test
