// The commands grow and read forests from their contents and from per-tree streams alone:
// nothing of theirs draws from, or seeds, the process-wide generator of the two-image run.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/CommandFixtures.h"
#include "commands/CommandLine.h"
#include "forest/RandomGenerator.h"
#include "support/ScratchDir.h"

namespace tamrel {
namespace {

int runInProcess(const std::vector<std::string>& words) {
    std::vector<const char*> argv = {"tamrel"};
    for (const std::string& word : words) {
        argv.push_back(word.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    const int status = runCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
    EXPECT_EQ(status, 0) << err.str();
    return status;
}

// Guards the commands' independence of the process-wide generator: train (new, resumed, in
// parts, of every kind of growth and feature, and resuming a forest file of the two-image run),
// merge, classify, eval and info all leave its state as it was; seeding it from the clock, or
// drawing a placeholder's or a tree's test from it, would move it.
TEST(ProcessGenerator, TheCommandsNeitherSeedNorDrawFromIt) {
    const test::ScratchDir dir;
    test::writeScene(dir, "image.png", "labels.png", test::twoColourScene(40, 32, 17));
    const std::string image = dir.file("image.png");
    const std::string labels = dir.file("labels.png");
    const auto model = [&](const char* name) { return dir.file(name); };
    // A forest file of the two-image run, written by hand: one tree of one test.
    dir.writeBytes("plain.rf",
                   "depth, nb of trees, size of the patches and nb of classes:\n"
                   "1 1 507 0 255 6\n\nOccurence of each label during training\n"
                   "1 1 1 1 1 1 \n\nTree : depth 1, 6 labels, patch size 507 0 255\n"
                   "1 Nodes :\n0 S 507 0 255 10 20 100 0 \nEdges :\n\n\n");
    const std::vector<std::vector<std::string>> runs = {
        {"train", "-q", "--seed", "3", "-o", model("a.model"), image, labels},
        {"train", "-q", "--threads", "3", "--split-candidates", "4", "--split-after", "5",
         "--bagging", "--features", "multiscale", "--patch", "5", "-o", model("b.model"), image,
         labels},
        {"train", "-q", "--resume", model("a.model"), "-o", model("c.model"), image, labels},
        {"train", "-q", "--resume", model("plain.rf"), "-o", model("d.model"), image, labels},
        {"train", "-q", "--seed", "3", "--trees", "4", "--tree-range", "0:2", "-o",
         model("p0.model"), image, labels},
        {"train", "-q", "--seed", "3", "--trees", "4", "--tree-range", "2:4", "-o",
         model("p1.model"), image, labels},
        {"merge", "-q", "-o", model("merged.model"), model("p0.model"), model("p1.model")},
        {"classify", "-q", "-m", model("b.model"), "-o", dir.file("out"), "--probabilities", image},
        {"classify", "-q", "-m", model("plain.rf"), "-o", dir.file("plain"), image},
        {"eval", "-q", "-m", model("c.model"), image, labels},
        {"info", model("b.model")},
    };
    for (const std::vector<std::string>& run : runs) {
        SCOPED_TRACE(run[0] + " " + run.back());
        RandomGenerator::seed(12345);
        const std::uint64_t before = RandomGenerator::state();
        runInProcess(run);
        EXPECT_EQ(RandomGenerator::state(), before);
    }
}

}  // namespace
}  // namespace tamrel
