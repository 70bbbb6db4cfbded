#include <gtest/gtest.h>

#include <sstream>

#include <opencv2/core.hpp>

#include "features/Patch.h"
#include "forest/FakeFeatureVectors.h"
#include "forest/RandomGenerator.h"
#include "forestfile/ForestFixtures.h"

namespace tamrel {
namespace {

using test::ScratchDir;
using test::textOf;

// Forests trained on random images, saved and loaded, give every pixel exactly the posterior
// they gave before, and the loaded forest saves to the same text.
TEST(ForestRoundTrip, LoadedForestsClassifyExactlyAsSaved) {
    ScratchDir directory;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const cv::Mat image = randomImage(44, 38, seed);
        const cv::Mat labels = randomImage(44, 38, seed + 100);
        RandomizedForest trained(9, true, 12, 10, 507, 0.0, 255.0);
        for (int x = 6; x < image.cols - 6; ++x) {
            for (int y = 6; y < image.rows - 6; ++y) {
                // Few labels over regions of the image, so that leaves count several samples.
                trained.train(Patch(image, x, y, 13), labels.at<cv::Vec3b>(y / 8, x / 8)[0] % 9);
            }
        }
        trained.save(directory.file("trained"));
        RandomizedForest loaded(2, false, 10, 10, 15, 0.0, 255.0);
        loaded.load(directory.file("trained.rf"));
        for (const bool balance : {true, false}) {
            trained.setBalanceLabels(balance);
            loaded.setBalanceLabels(balance);
            for (int x = 6; x < image.cols - 6; ++x) {
                for (int y = 6; y < image.rows - 6; ++y) {
                    const Patch patch(image, x, y, 13);
                    const Histogram expected = trained.posterior(patch);
                    const Histogram actual = loaded.posterior(patch);
                    ASSERT_EQ(actual.getSize(), expected.getSize());
                    for (std::uint32_t i = 0; i < expected.getSize(); ++i) {
                        ASSERT_EQ(actual.bin(i), expected.bin(i)) << x << "," << y << " bin " << i;
                    }
                    ASSERT_EQ(loaded.classify(patch), trained.classify(patch));
                }
            }
        }
        EXPECT_EQ(textOf(loaded), test::readFile(directory.file("trained.rf")));
    }
}

// A threshold test read back from its text sends every whole-number value from 0 to 255 the
// same way as before, however close its threshold lies to a whole number.
TEST(ForestRoundTrip, ThresholdTestsKeepTheirOutcomeOnWholeNumbers) {
    for (int whole = 0; whole <= 255; ++whole) {
        for (const double offset : {0.0, 1e-9, 1e-7, 4e-4, 5e-4, 0.25, 0.5, 0.99995, 0.9999999}) {
            const SplitTest test(507, 0.0, 255.0, 0, 1, whole + offset, 0);
            std::stringstream text;
            text << test;
            SplitTest read;
            text >> read;
            ASSERT_TRUE(text) << text.str();
            for (int value = 0; value <= 255; ++value) {
                const VectorFeatures vector({static_cast<double>(value), 0.0});
                ASSERT_EQ(read.evaluate(vector), test.evaluate(vector))
                    << "threshold " << whole << " + " << offset << " written as " << text.str()
                    << ", value " << value;
            }
        }
    }
}

// Counts of a million and more come back exactly.
TEST(ForestRoundTrip, LargeCountsReadBackExactly) {
    ScratchDir directory;
    auto forest = test::exampleForest();
    const VectorFeatures low(std::vector<double>(507, 0.0));
    RandomizedTree tree(forest->getTree(0));
    LeafNode* leaf = tree.findLeaf(low);
    ASSERT_NE(leaf, nullptr);
    leaf->bin(0) = 1234567;
    leaf->bin(1) = 98765432109.0;
    forest->replaceTree(0, tree);
    forest->save(directory.file("large"));
    RandomizedForest loaded(2, false, 1, 1, 5, 0.0, 255.0);
    loaded.load(directory.file("large.rf"));
    const LeafNode* read = loaded.getTrees()[0]->findLeaf(low);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->bin(0), 1234567.0);
    EXPECT_EQ(read->bin(1), 98765432109.0);
}

}  // namespace
}  // namespace tamrel
