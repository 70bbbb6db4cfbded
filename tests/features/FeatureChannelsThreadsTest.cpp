// The feature channels computed and fitted with threads: the same bytes and maps as without.

#include "features/FeatureChannels.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "features/FeatureChannelsFixtures.h"
#include "parallel/WorkerPool.h"

namespace tamrel {
namespace {

using test::firstDifference;
using test::structuredImage;

// Guards that threads change nothing: maps fitted and bytes computed on pools of 1, 3 and 4
// threads are those of the calling thread alone, for colour, grey and 16-bit four-channel
// images and blocks of whole rows, of part of the image and of all of it.
TEST(FeatureChannelsThreads, AnyThreadCountGivesTheSameMapsAndBytes) {
    const struct {
        int channels;
        int depth;
    } images[] = {{3, CV_8U}, {1, CV_8U}, {4, CV_16U}};
    std::vector<std::unique_ptr<WorkerPool>> pools;
    for (const unsigned threads : {1u, 3u, 4u}) {
        pools.push_back(std::make_unique<WorkerPool>(threads));
    }
    const struct {
        FeatureKind kind;
        LabConversion lab;
    } features[] = {{FeatureKind::multiscale, LabConversion::opencvTables},
                    {FeatureKind::multiscale, LabConversion::formula},
                    {FeatureKind::patch, LabConversion::opencvTables}};
    for (const auto& [kind, lab] : features) {
        for (const auto& described : images) {
            const cv::Mat image =
                structuredImage(260, 200, described.channels, described.depth, 11);
            SCOPED_TRACE(std::string(nameOf(kind)) + ", " + nameOf(lab) + ", " +
                         std::to_string(described.channels) + " channels of depth " +
                         std::to_string(described.depth));
            const FeatureChannels alone = FeatureChannels::fitted(kind, image, nullptr, lab);
            for (const auto& pool : pools) {
                const FeatureChannels shared =
                    FeatureChannels::fitted(kind, image, pool.get(), lab);
                EXPECT_EQ(shared.inputMaps(), alone.inputMaps()) << pool->size() << " threads";
                EXPECT_EQ(shared.featureMaps(), alone.featureMaps()) << pool->size() << " threads";
            }
            for (const cv::Rect& block :
                 {cv::Rect(0, 64, 260, 64), cv::Rect(30, 20, 150, 170), cv::Rect(0, 0, 260, 200)}) {
                const cv::Mat expected = alone.compute(image, block, 6);
                for (const auto& pool : pools) {
                    EXPECT_EQ(firstDifference(alone.compute(image, block, 6, pool.get()), expected),
                              "")
                        << pool->size() << " threads, block at (" << block.x << ", " << block.y
                        << ")";
                }
            }
        }
    }
}

// Guards that a large image, sampled on a coarse grid and in several tiles, is fitted the same
// on any number of threads.
TEST(FeatureChannelsThreads, FittingALargeImageIsTheSameOnAnyThreads) {
    const cv::Mat image = structuredImage(1100, 700, 3, CV_8U, 12);
    const FeatureChannels alone = FeatureChannels::fitted(FeatureKind::multiscale, image);
    WorkerPool pool(4);
    EXPECT_EQ(FeatureChannels::fitted(FeatureKind::multiscale, image, &pool).featureMaps(),
              alone.featureMaps());
}

}  // namespace
}  // namespace tamrel
