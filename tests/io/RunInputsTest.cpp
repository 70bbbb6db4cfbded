// Refusing outputs that would replace an input of the run, by any name that leads to it.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "io/FileError.h"
#include "io/RunInputs.h"
#include "support/ScratchDir.h"

namespace tamrel::test {
namespace {

TEST(RunInputs, RefusesAnOutputThatIsAnInputByAnyName) {
    const ScratchDir scratch;
    scratch.writeBytes("input.png", "pixels");
    scratch.writeBytes("other.png", "pixels");
    ASSERT_EQ(::link(scratch.file("input.png").c_str(), scratch.file("hard.png").c_str()), 0);
    ASSERT_EQ(::symlink(scratch.file("input.png").c_str(), scratch.file("soft.png").c_str()), 0);
    const RunInputs inputs({scratch.file("missing.png"), scratch.file("input.png")});
    struct Case {
        std::string output;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"input.png", true},     // the same name
        {"hard.png", true},      // a hard link to it
        {"soft.png", true},      // a symbolic link to it
        {"other.png", false},    // another file with the same bytes
        {"new.png", false},      // not written yet
        {"missing.png", false},  // an input that is not there: its reading says so
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.output);
        const std::string output = scratch.file(each.output);
        if (each.refused) {
            try {
                inputs.refuseAsOutputs({scratch.file("other.png"), output});
                ADD_FAILURE() << "not refused";
            } catch (const FileError& error) {
                EXPECT_EQ(std::string(error.what()),
                          output + ": is an input of this run; refusing to overwrite it");
            }
        } else {
            EXPECT_NO_THROW(inputs.refuseAsOutputs({output}));
        }
    }
}

// The inputs are looked at once, by whichever thread checks first; threads that check at the
// same time all see them (the sanitizer build runs this under ThreadSanitizer).
TEST(RunInputs, ChecksFromManyThreadsAtOnce) {
    const ScratchDir scratch;
    std::vector<std::string> paths;
    for (int i = 0; i < 50; ++i) {
        paths.push_back(scratch.file("in" + std::to_string(i) + ".png"));
        scratch.writeBytes("in" + std::to_string(i) + ".png", "pixels");
    }
    scratch.writeBytes("out.png", "labels");
    const RunInputs inputs(paths);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            try {
                inputs.refuseAsOutputs({scratch.file("out.png"), paths[t * 6]});
            } catch (const FileError&) {
                refused.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(refused.load(), 8);
}

}  // namespace
}  // namespace tamrel::test
