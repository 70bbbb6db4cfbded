// Pins the results of the whole pipeline on a fixed scene and seed, so that no change made for
// speed can change a result: the forest file's text, the classification rendering and every bit
// of every posterior must stay as recorded.
//
// After a deliberate change of results, rerun with TAMREL_UPDATE_REFERENCE=1: it records the
// new rendering in tests/data/ and prints the new hashes to put below; say why in the commit.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "driver/CompleteRun.h"
#include "driver/Passes.h"
#include "forest/RandomizedForest.h"
#include "support/ScratchDir.h"
#include "tools/scene/SceneGenerator.h"

#ifndef TAMREL_TEST_DATA
#error "TAMREL_TEST_DATA must name the tests' data directory"
#endif

namespace tamrel::test {
namespace {

const std::string referenceRendering = std::string(TAMREL_TEST_DATA) + "/regression.png";

bool updating() {
    return std::getenv("TAMREL_UPDATE_REFERENCE") != nullptr;
}

// 64-bit FNV-1a.
class Hash {
  public:
    void add(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            value = (value ^ bytes[i]) * 1099511628211ULL;
        }
    }
    std::uint64_t get() const { return value; }

  private:
    std::uint64_t value = 1469598103934665603ULL;
};

// A hash over the bits of every posterior bin of every interior pixel.
std::uint64_t posteriorHash(const cv::Mat& image, const IClassifier& forest) {
    Hash hash;
    scanInterior(image.cols, image.rows, [&](int x, int y) {
        const Histogram posterior = forest.posterior(Patch(image, x, y, patchSize));
        for (std::uint32_t i = 0; i < posterior.getSize(); ++i) {
            hash.add(&posterior.bin(i), sizeof(double));
        }
    });
    return hash.get();
}

std::uint64_t textHash(const std::string& text) {
    Hash hash;
    hash.add(text.data(), text.size());
    return hash.get();
}

// The recorded hashes of the forest file and of the posteriors for the scene below.
constexpr std::uint64_t referenceForestHash = 5214594214757652276ULL;
constexpr std::uint64_t referencePosteriorHash = 15779817824939751726ULL;

TEST(RegressionGuard, PipelineResultsStayAsRecorded) {
    const SceneGenerator::Scene scene = SceneGenerator::generate(44, 36, 5);
    const ScratchDir dir;
    dir.writeImage("image.png", scene.image);
    dir.writeImage("truth.png", scene.groundTruth);
    CompleteRunOptions options;
    options.directory = dir.path();
    options.seed = 20261222;
    std::ostringstream console;
    runComplete(dir.file("image.png"), dir.file("truth.png"), console, console, options);
    EXPECT_EQ(console.str(), "Training...OK!\nTesting...OK!\n");

    const cv::Mat classification = cv::imread(dir.file("classification.png"), cv::IMREAD_UNCHANGED);
    RandomizedForest loaded(placeholderForestParameters());
    loaded.load(dir.file("tamrel.rf"));
    loaded.setBalanceLabels(true);
    const std::uint64_t forestHash = textHash(readFile(dir.file("tamrel.rf")));
    const std::uint64_t hash = posteriorHash(scene.image, loaded);

    if (updating()) {
        ASSERT_TRUE(cv::imwrite(referenceRendering, classification));
        std::cout << "forest file hash: " << forestHash << "ULL\nposterior hash: " << hash << "ULL"
                  << std::endl;
        GTEST_SKIP() << "rendering recorded; put the hashes into this test";
    }
    EXPECT_EQ(forestHash, referenceForestHash) << "the forest file changed";
    const cv::Mat expected = cv::imread(referenceRendering, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(expected.size(), classification.size());
    const cv::Mat differing = expected != classification;
    EXPECT_EQ(cv::countNonZero(differing.reshape(1)), 0)
        << "the classification differs from " << referenceRendering;
    EXPECT_EQ(hash, referencePosteriorHash);
}

}  // namespace
}  // namespace tamrel::test
