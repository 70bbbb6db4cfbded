// The feature channels of images: bytes that do not depend on the block they are computed in,
// the features they are documented to be, maps fitted to an image, memory and refusals.

#include "features/FeatureChannels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "features/FeatureChannelsFixtures.h"
#include "support/AllocationBudget.h"

namespace tamrel {
namespace {

using test::firstDifference;
using test::structuredImage;

std::string describe(FeatureKind kind, const cv::Mat& image) {
    return std::string(nameOf(kind)) + ", " + std::to_string(image.cols) + " x " +
           std::to_string(image.rows) + ", " + std::to_string(image.channels()) + " channels of " +
           (image.depth() == CV_8U ? "8" : "16") + " bits";
}

std::string describe(cv::Rect block, int margin) {
    return "block at (" + std::to_string(block.x) + ", " + std::to_string(block.y) + ") of " +
           std::to_string(block.width) + " x " + std::to_string(block.height) + ", margin " +
           std::to_string(margin);
}

// Blocks at the corners, along the edges, inside, of one pixel, whole rows and columns and the
// whole image, clipped to an image of `size`.
std::vector<cv::Rect> blocksOf(cv::Size size) {
    const int w = size.width;
    const int h = size.height;
    const cv::Rect candidates[] = {
        {0, 0, 1, 1},         {w - 1, h - 1, 1, 1}, {w / 2, h / 2, 1, 1},
        {0, 0, w, h},         {w - 7, 0, 7, 5},     {0, h - 4, 9, 4},
        {w / 3, 0, w / 3, 6}, {0, h / 3, 5, h / 3}, {w / 4, h / 4, w / 2, h / 2},
        {0, h / 2, w, 8},     {w / 2, 0, 13, h},    {w - 1, h / 2, 1, h - h / 2},
    };
    std::vector<cv::Rect> blocks;
    for (const cv::Rect& candidate : candidates) {
        const cv::Rect block = candidate & cv::Rect(0, 0, w, h);
        if (!block.empty() && std::find(blocks.begin(), blocks.end(), block) == blocks.end()) {
            blocks.push_back(block);
        }
    }
    return blocks;
}

// Checks every block of blocksOf() with margins 0 and 6 against the whole image's channels,
// bordered by copyMakeBorder.
void expectBlocksMatchWholeImage(const FeatureChannels& channels, const cv::Mat& image) {
    const cv::Rect all(0, 0, image.cols, image.rows);
    const cv::Mat whole = channels.compute(image, all, 0);
    ASSERT_EQ(whole.type(), CV_8UC(static_cast<int>(channels.channelCount())));
    ASSERT_EQ(whole.size(), image.size());
    for (const int margin : {0, 6}) {
        cv::Mat bordered;
        cv::copyMakeBorder(whole, bordered, margin, margin, margin, margin, cv::BORDER_REFLECT_101);
        for (const cv::Rect& block : blocksOf(image.size())) {
            const cv::Mat expected = bordered(
                cv::Rect(block.x, block.y, block.width + 2 * margin, block.height + 2 * margin));
            const std::string difference =
                firstDifference(channels.compute(image, block, margin), expected);
            ASSERT_EQ(difference, "") << describe(block, margin);
        }
    }
}

// The number of channels of `bytes` that take at least `values` different values.
int channelsWithSpread(const cv::Mat& bytes, int values) {
    const int channels = bytes.channels();
    std::vector<std::set<int>> seen(static_cast<std::size_t>(channels));
    for (int y = 0; y < bytes.rows; ++y) {
        const std::uint8_t* row = bytes.ptr<std::uint8_t>(y);
        for (int i = 0; i < bytes.cols * channels; ++i) {
            seen[i % channels].insert(row[i]);
        }
    }
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](const std::set<int>& s) {
        return static_cast<int>(s.size()) >= values;
    }));
}

// Guards that counts follow the kind and the image's channels, and what the filters reach.
TEST(FeatureChannels, ChannelCountsAndHalo) {
    for (int inputs = 1; inputs <= 4; ++inputs) {
        EXPECT_EQ(FeatureChannels::channelCountFor(FeatureKind::patch, inputs),
                  static_cast<std::uint32_t>(inputs));
        EXPECT_EQ(FeatureChannels::channelCountFor(FeatureKind::multiscale, inputs),
                  static_cast<std::uint32_t>(24 * inputs));
    }
    const FeatureChannels patch(FeatureKind::patch, 3, CV_8U, std::vector<AffineMap>(3), {});
    EXPECT_EQ(patch.channelCount(), 3u);
    EXPECT_EQ(patch.halo(), 0);
    const FeatureChannels multiscale(FeatureKind::multiscale, 2, CV_16U, std::vector<AffineMap>(2),
                                     std::vector<AffineMap>(48));
    EXPECT_EQ(multiscale.channelCount(), 48u);
    // The widest kernel, sigma 16 cut at 3 sigma, and one pixel more for the derivatives.
    EXPECT_EQ(multiscale.halo(), 49);
    EXPECT_EQ(multiscale.kind(), FeatureKind::multiscale);
    EXPECT_EQ(multiscale.inputChannels(), 2);
    EXPECT_EQ(multiscale.inputDepth(), CV_16U);
    EXPECT_EQ(multiscale.inputMaps().size(), 2u);
    EXPECT_EQ(multiscale.featureMaps().size(), 48u);
}

// Guards the key property of multiscale channels: any block, widened by any margin, holds the
// bytes of the whole image's channels, mirrored where it leaves the image. Images of one to
// four channels in 8 and 16 bits, colours converted either way, one large enough that the filters
// of inner blocks stay clear of its edges, and small ones, narrower than the filters' reach.
TEST(FeatureChannels, MultiscaleBlocksMatchTheWholeImage) {
    const cv::Size sizes[] = {{150, 130}, {5, 3}, {1, 1}, {2, 9}, {67, 4}};
    std::uint64_t seed = 1;
    for (const int depth : {CV_8U, CV_16U}) {
        for (int inputs = 1; inputs <= 4; ++inputs) {
            for (const cv::Size& size : sizes) {
                const cv::Mat image =
                    structuredImage(size.width, size.height, inputs, depth, seed++);
                for (const LabConversion lab :
                     {LabConversion::opencvTables, LabConversion::formula}) {
                    if (inputs < 3 && lab == LabConversion::formula) {
                        continue;
                    }
                    SCOPED_TRACE(describe(FeatureKind::multiscale, image) + ", " + nameOf(lab));
                    const FeatureChannels channels =
                        FeatureChannels::fitted(FeatureKind::multiscale, image, nullptr, lab);
                    expectBlocksMatchWholeImage(channels, image);
                    if (size.area() > 10000) {
                        // Bytes that vary, so that matching them means something.
                        const cv::Mat whole =
                            channels.compute(image, cv::Rect(0, 0, size.width, size.height), 0);
                        EXPECT_EQ(channelsWithSpread(whole, 20), 24 * inputs);
                    }
                }
            }
        }
    }
}

// Guards the same property for patch channels, whose blocks only copy and mirror.
TEST(FeatureChannels, PatchBlocksMatchTheWholeImage) {
    std::uint64_t seed = 100;
    for (const int depth : {CV_8U, CV_16U}) {
        for (int inputs = 1; inputs <= 4; ++inputs) {
            for (const cv::Size& size : {cv::Size(40, 31), cv::Size(5, 3), cv::Size(1, 1)}) {
                const cv::Mat image =
                    structuredImage(size.width, size.height, inputs, depth, seed++);
                SCOPED_TRACE(describe(FeatureKind::patch, image));
                expectBlocksMatchWholeImage(FeatureChannels::fitted(FeatureKind::patch, image),
                                            image);
            }
        }
    }
}

// Guards that patch channels of an 8-bit image through identity maps are the image's bytes.
TEST(FeatureChannels, PatchOfAnEightBitImageIsTheImage) {
    for (int inputs = 1; inputs <= 4; ++inputs) {
        const cv::Mat image = structuredImage(37, 23, inputs, CV_8U, 7 + inputs);
        const FeatureChannels channels = FeatureChannels::fitted(FeatureKind::patch, image);
        EXPECT_EQ(channels.inputMaps(), std::vector<AffineMap>(inputs, AffineMap::identity()));
        EXPECT_TRUE(channels.featureMaps().empty());
        for (const cv::Rect& block : {cv::Rect(0, 0, 37, 23), cv::Rect(5, 3, 20, 11)}) {
            EXPECT_EQ(firstDifference(channels.compute(image, block, 0), image(block)), "")
                << inputs << " channels, " << describe(block, 0);
        }
    }
}

// Guards patch channels of 16-bit images: each value through its channel's input map,
// rounded.
TEST(FeatureChannels, PatchOfASixteenBitImageRoundsThroughTheInputMaps) {
    const cv::Mat image = structuredImage(31, 17, 3, CV_16U, 3);
    const std::vector<AffineMap> maps = {{0.01, -20.0}, {1.0 / 257.0, 0.0}, {-0.004, 200.0}};
    const FeatureChannels channels(FeatureKind::patch, 3, CV_16U, maps, {});
    const cv::Mat bytes = channels.compute(image, cv::Rect(0, 0, 31, 17), 0);
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(bytes.ptr<std::uint8_t>(y)[x * 3 + c],
                          maps[c].byteOf(image.ptr<std::uint16_t>(y)[x * 3 + c]))
                    << "pixel (" << x << ", " << y << ") channel " << c;
            }
        }
    }
}

// Guards that rows are found through the image's row stride: a view into a larger image gives
// the channels of its own pixels, as a copy of them does.
TEST(FeatureChannels, ReadsImageViewsThroughTheirRowStride) {
    for (const FeatureKind kind : {FeatureKind::patch, FeatureKind::multiscale}) {
        const cv::Mat larger = structuredImage(90, 70, 3, CV_16U, 21);
        const cv::Mat view = larger(cv::Rect(13, 9, 61, 47));
        ASSERT_FALSE(view.isContinuous());
        const cv::Mat copy = view.clone();
        const FeatureChannels channels = FeatureChannels::fitted(kind, view);
        EXPECT_EQ(channels.featureMaps(), FeatureChannels::fitted(kind, copy).featureMaps());
        EXPECT_EQ(channels.inputMaps(), FeatureChannels::fitted(kind, copy).inputMaps());
        const cv::Rect block(5, 4, 30, 20);
        EXPECT_EQ(
            firstDifference(channels.compute(view, block, 6), channels.compute(copy, block, 6)), "")
            << nameOf(kind);
    }
}

// L*a*b* of a BGR image of floats of 0..1 by the textbook formulas, with the library's powers
// and roots, in doubles.
cv::Mat labByTextbook(const cv::Mat& bgr) {
    cv::Mat lab(bgr.size(), CV_64FC3);
    const auto linear = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    const auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
    for (int y = 0; y < bgr.rows; ++y) {
        for (int x = 0; x < bgr.cols; ++x) {
            const cv::Vec3f& pixel = bgr.at<cv::Vec3f>(y, x);
            const double b = linear(pixel[0]);
            const double g = linear(pixel[1]);
            const double r = linear(pixel[2]);
            const double fx = f((0.412453 * r + 0.357580 * g + 0.180423 * b) / 0.950456);
            const double fy = f(0.212671 * r + 0.715160 * g + 0.072169 * b);
            const double fz = f((0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.088754);
            lab.at<cv::Vec3d>(y, x) =
                cv::Vec3d(116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz));
        }
    }
    return lab;
}

// The multiscale features of a whole 8-bit image computed another way, in doubles, with
// OpenCV's Gaussian filter: features[channel] for the documented channel order.
std::vector<cv::Mat> referenceFeatures(const cv::Mat& image, LabConversion conversion) {
    std::vector<cv::Mat> inputs;
    cv::split(image, inputs);
    std::vector<cv::Mat> bases;
    if (image.channels() >= 3) {
        cv::Mat bgr;
        cv::merge(std::vector<cv::Mat>(inputs.begin(), inputs.begin() + 3), bgr);
        bgr.convertTo(bgr, CV_32F, 1.0 / 255.0);
        cv::Mat lab;
        if (conversion == LabConversion::formula) {
            lab = labByTextbook(bgr);
        } else {
            cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
        }
        cv::split(lab, bases);
        if (image.channels() == 4) {
            bases.push_back(inputs[3]);
        }
    } else {
        bases = inputs;
    }
    std::vector<cv::Mat> features;
    for (cv::Mat& base : bases) {
        base.convertTo(base, CV_64F);
        for (const double sigma : FeatureChannels::scales) {
            const int radius = static_cast<int>(std::ceil(3 * sigma));
            cv::Mat smooth;
            cv::GaussianBlur(base, smooth, cv::Size(2 * radius + 1, 2 * radius + 1), sigma, sigma,
                             cv::BORDER_REFLECT_101);
            cv::Mat s;
            cv::copyMakeBorder(smooth, s, 1, 1, 1, 1, cv::BORDER_REFLECT_101);
            cv::Mat gradient(image.size(), CV_64F);
            cv::Mat larger(image.size(), CV_64F);
            cv::Mat smaller(image.size(), CV_64F);
            for (int y = 0; y < image.rows; ++y) {
                for (int x = 0; x < image.cols; ++x) {
                    const auto at = [&](int dx, int dy) {
                        return s.at<double>(y + 1 + dy, x + 1 + dx);
                    };
                    const double gx = (at(1, 0) - at(-1, 0)) / 2;
                    const double gy = (at(0, 1) - at(0, -1)) / 2;
                    const double gxx = at(1, 0) - 2 * at(0, 0) + at(-1, 0);
                    const double gyy = at(0, 1) - 2 * at(0, 0) + at(0, -1);
                    const double gxy = (at(1, 1) - at(-1, 1) - at(1, -1) + at(-1, -1)) / 4;
                    const double root = std::hypot((gxx - gyy) / 2, gxy);
                    gradient.at<double>(y, x) = std::hypot(gx, gy) * sigma;
                    larger.at<double>(y, x) = ((gxx + gyy) / 2 + root) * sigma * sigma;
                    smaller.at<double>(y, x) = ((gxx + gyy) / 2 - root) * sigma * sigma;
                }
            }
            features.insert(features.end(), {smooth, gradient, larger, smaller});
        }
    }
    return features;
}

// Guards what the channels are: the documented smoothings, gradients and Hessian eigenvalues
// of the documented base channels, in the documented order. Float sums against double ones
// may round a byte either way, no further.
TEST(FeatureChannels, MultiscaleChannelsAreTheDocumentedFeatures) {
    const struct {
        int inputs;
        LabConversion lab;
    } cases[] = {{1, LabConversion::opencvTables},
                 {3, LabConversion::opencvTables},
                 {4, LabConversion::opencvTables},
                 {3, LabConversion::formula},
                 {4, LabConversion::formula}};
    for (const auto& [inputs, lab] : cases) {
        const cv::Mat image = structuredImage(90, 70, inputs, CV_8U, 40 + inputs);
        SCOPED_TRACE(describe(FeatureKind::multiscale, image) + ", " + nameOf(lab));
        const FeatureChannels channels =
            FeatureChannels::fitted(FeatureKind::multiscale, image, nullptr, lab);
        const cv::Mat bytes = channels.compute(image, cv::Rect(0, 0, 90, 70), 0);
        const std::vector<cv::Mat> reference = referenceFeatures(image, lab);
        ASSERT_EQ(reference.size(), channels.channelCount());
        for (std::size_t channel = 0; channel < reference.size(); ++channel) {
            const AffineMap& map = channels.featureMaps()[channel];
            int worst = 0;
            for (int y = 0; y < image.rows; ++y) {
                for (int x = 0; x < image.cols; ++x) {
                    const int actual = bytes.ptr<std::uint8_t>(y)[x * reference.size() + channel];
                    const int expected = map.byteOf(reference[channel].at<double>(y, x));
                    worst = std::max(worst, std::abs(actual - expected));
                }
            }
            EXPECT_LE(worst, 1) << "channel " << channel << " (base " << channel / 24 << ", scale "
                                << channel % 24 / 4 << ", feature " << channel % 4 << ")";
        }
    }
}

// The value at the nearest rank of a percentile among every value of one channel.
double exactPercentile(const cv::Mat& image, int channel, double fraction) {
    std::vector<std::uint16_t> values;
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            values.push_back(image.ptr<std::uint16_t>(y)[x * image.channels() + channel]);
        }
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(std::llround(fraction * (values.size() - 1)))];
}

// Guards the input maps fitted to 16-bit images: each channel's exact 0.1 and 99.9 percentiles
// go to 0 and 255, the outliers beyond them saturating; 8-bit images keep the identity.
TEST(FeatureChannels, FittedSixteenBitMapsSpanTheExactPercentiles) {
    for (const FeatureKind kind : {FeatureKind::patch, FeatureKind::multiscale}) {
        for (const int inputs : {1, 3}) {
            const cv::Mat image = structuredImage(83, 61, inputs, CV_16U, 60 + inputs);
            SCOPED_TRACE(describe(kind, image));
            const FeatureChannels channels = FeatureChannels::fitted(kind, image);
            ASSERT_EQ(channels.inputMaps().size(), static_cast<std::size_t>(inputs));
            for (int c = 0; c < inputs; ++c) {
                const double low = exactPercentile(image, c, 0.001);
                const double high = exactPercentile(image, c, 0.999);
                // The outliers lie beyond the percentiles.
                ASSERT_GT(low, 0.0);
                ASSERT_LT(high, 65535.0);
                const AffineMap& map = channels.inputMaps()[c];
                EXPECT_EQ(map, AffineMap::spanning(low, high)) << "channel " << c;
                EXPECT_EQ(map.mapped(low), 0.0) << "channel " << c;
                EXPECT_EQ(map.byteOf(high), 255) << "channel " << c;
                EXPECT_EQ(map.byteOf(0.0), 0) << "channel " << c;
                EXPECT_EQ(map.byteOf(65535.0), 255) << "channel " << c;
            }
            const cv::Mat eightBits = structuredImage(20, 20, inputs, CV_8U, 1);
            EXPECT_EQ(FeatureChannels::fitted(kind, eightBits).inputMaps(),
                      std::vector<AffineMap>(inputs, AffineMap::identity()));
        }
    }
}

// Guards the feature maps fitted to an image they sample whole: every channel reaches 0 and
// 255, and few pixels are clipped there.
TEST(FeatureChannels, FittedFeatureMapsSpanEachChannel) {
    for (const int depth : {CV_8U, CV_16U}) {
        const cv::Mat image = structuredImage(120, 100, 3, depth, 9);
        SCOPED_TRACE(describe(FeatureKind::multiscale, image));
        const FeatureChannels channels = FeatureChannels::fitted(FeatureKind::multiscale, image);
        const cv::Mat bytes = channels.compute(image, cv::Rect(0, 0, 120, 100), 0);
        const int count = bytes.channels();
        for (int channel = 0; channel < count; ++channel) {
            int zeros = 0;
            int full = 0;
            for (int y = 0; y < bytes.rows; ++y) {
                for (int x = 0; x < bytes.cols; ++x) {
                    const int value = bytes.ptr<std::uint8_t>(y)[x * count + channel];
                    zeros += value == 0;
                    full += value == 255;
                }
            }
            EXPECT_GT(zeros, 0) << "channel " << channel;
            EXPECT_GT(full, 0) << "channel " << channel;
            // 0.1% of the pixels lie beyond each percentile, and a few more round to it.
            EXPECT_LE(zeros, 120) << "channel " << channel;
            EXPECT_LE(full, 120) << "channel " << channel;
        }
    }
}

// Guards constant images: no map divides by zero, and every channel reads 0.
TEST(FeatureChannels, ConstantImagesGiveFiniteMapsAndZeros) {
    for (const int depth : {CV_8U, CV_16U}) {
        const cv::Mat image(30, 40, CV_MAKETYPE(depth, 3), cv::Scalar(77, 77, 77));
        const FeatureChannels channels = FeatureChannels::fitted(FeatureKind::multiscale, image);
        for (const auto* maps : {&channels.inputMaps(), &channels.featureMaps()}) {
            for (const AffineMap& map : *maps) {
                EXPECT_TRUE(std::isfinite(map.scale) && std::isfinite(map.offset));
            }
        }
        const cv::Mat bytes = channels.compute(image, cv::Rect(3, 4, 20, 10), 6);
        EXPECT_EQ(cv::countNonZero(bytes.reshape(1)), 0) << "depth " << depth;
    }
}

// Guards a grey picture stored in colour, under the formula: its a* and b* are exactly 0, so
// their channels read 0 everywhere rather than rounding noise stretched to 0..255 by maps
// fitted to it, while its L* channels vary.
TEST(FeatureChannels, AGreyColourPictureHasNoColourChannels) {
    for (const int depth : {CV_8U, CV_16U}) {
        cv::Mat grey = structuredImage(120, 90, 1, depth, 9);
        cv::Mat image;
        cv::merge(std::vector<cv::Mat>{grey, grey, grey}, image);
        const FeatureChannels channels = FeatureChannels::fitted(FeatureKind::multiscale, image,
                                                                 nullptr, LabConversion::formula);
        const cv::Mat bytes = channels.compute(image, cv::Rect(0, 0, 120, 90), 6);
        std::vector<cv::Mat> planes;
        cv::split(bytes, planes);
        for (int channel = 0; channel < 72; ++channel) {
            const int nonZero = cv::countNonZero(planes[channel]);
            if (channel < 24) {
                EXPECT_GT(nonZero, 0) << "L* channel " << channel << ", depth " << depth;
            } else {
                EXPECT_EQ(nonZero, 0) << "colour channel " << channel << ", depth " << depth;
            }
        }
    }
}

// Guards memory: a small block of a large image is computed on floats in proportion to the
// block widened by its margin and the halo, not on the image's 5.4 million values.
TEST(FeatureChannels, SmallBlocksOfLargeImagesTakeMemoryInProportion) {
    const cv::Mat image = structuredImage(1500, 1200, 3, CV_8U, 5);
    const FeatureChannels channels(FeatureKind::multiscale, 3, CV_8U, std::vector<AffineMap>(3),
                                   std::vector<AffineMap>(72, AffineMap::spanning(-50, 150)));
    const int margin = 6;
    const int side = 8 + 2 * (margin + channels.halo());
    const std::size_t planes = std::size_t{3} * side * side * sizeof(float);
    // A first block sets up what lasts: the kernels and the colour conversion's tables.
    channels.compute(image, cv::Rect(0, 0, 1, 1), 0);
    const test::AllocationBudget budget;
    const cv::Mat bytes = channels.compute(image, cv::Rect(700, 600, 8, 8), margin);
    EXPECT_EQ(bytes.cols, 20);
    EXPECT_LE(budget.peakBytes(), 2 * planes) << budget.peakBytes();
}

// Guards memory while fitting: a large image is sampled tile by tile, holding the samples and
// a tile's planes, never planes of the whole image.
TEST(FeatureChannels, FittingALargeImageTakesBoundedMemory) {
    const cv::Mat image = structuredImage(1100, 1000, 1, CV_8U, 6);
    const std::size_t samples = std::size_t{24} * 100000 * sizeof(float);
    const std::size_t tile = std::size_t{610} * 610 * sizeof(float);
    FeatureChannels::fitted(FeatureKind::multiscale, structuredImage(8, 8, 1, CV_8U, 6));
    const test::AllocationBudget budget;
    const FeatureChannels channels = FeatureChannels::fitted(FeatureKind::multiscale, image);
    EXPECT_LE(budget.peakBytes(), samples + 2 * tile) << budget.peakBytes();
    EXPECT_EQ(channels.featureMaps().size(), 24u);
}

// Guards construction: counts of channels, depths and maps that do not fit are refused.
TEST(FeatureChannels, RefusesShapesAndMapsThatDoNotFit) {
    const struct {
        FeatureKind kind;
        int inputs;
        int depth;
        std::size_t inputMaps;
        std::size_t featureMaps;
        const char* what;
    } cases[] = {
        {FeatureKind::patch, 0, CV_8U, 0, 0, "no channel"},
        {FeatureKind::patch, 5, CV_8U, 5, 0, "five channels"},
        {FeatureKind::multiscale, 5, CV_8U, 5, 120, "five channels"},
        {FeatureKind::patch, 1, CV_32F, 1, 0, "float depth"},
        {FeatureKind::multiscale, 1, CV_8S, 1, 24, "signed depth"},
        {FeatureKind::patch, 3, CV_8U, 1, 0, "too few input maps"},
        {FeatureKind::multiscale, 2, CV_16U, 3, 48, "too many input maps"},
        {FeatureKind::patch, 3, CV_8U, 3, 3, "feature maps for patch"},
        {FeatureKind::multiscale, 3, CV_8U, 3, 24, "too few feature maps"},
        {FeatureKind::multiscale, 1, CV_8U, 1, 25, "too many feature maps"},
        {FeatureKind::multiscale, 1, CV_8U, 1, 0, "no feature maps"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(FeatureChannels(c.kind, c.inputs, c.depth, std::vector<AffineMap>(c.inputMaps),
                                     std::vector<AffineMap>(c.featureMaps)),
                     std::invalid_argument)
            << c.what;
    }
    EXPECT_THROW(FeatureChannels::channelCountFor(FeatureKind::multiscale, 0),
                 std::invalid_argument);
    EXPECT_THROW(FeatureChannels::channelCountFor(FeatureKind::patch, 5), std::invalid_argument);
}

// Guards compute's checks: an image of other channels or depth, and blocks or margins that do
// not fit it, are refused.
TEST(FeatureChannels, ComputeRefusesImagesAndBlocksThatDoNotFit) {
    for (const FeatureKind kind : {FeatureKind::patch, FeatureKind::multiscale}) {
        SCOPED_TRACE(nameOf(kind));
        const FeatureChannels channels =
            FeatureChannels::fitted(kind, structuredImage(20, 10, 3, CV_8U, 2));
        const cv::Mat image = structuredImage(20, 10, 3, CV_8U, 3);
        const cv::Rect block(2, 2, 5, 5);
        EXPECT_NO_THROW(channels.compute(image, block, 3));
        EXPECT_THROW(channels.compute(structuredImage(20, 10, 4, CV_8U, 3), block, 0),
                     std::invalid_argument);
        EXPECT_THROW(channels.compute(structuredImage(20, 10, 1, CV_8U, 3), block, 0),
                     std::invalid_argument);
        EXPECT_THROW(channels.compute(structuredImage(20, 10, 3, CV_16U, 3), block, 0),
                     std::invalid_argument);
        cv::Mat floats;
        image.convertTo(floats, CV_32F);
        EXPECT_THROW(channels.compute(floats, block, 0), std::invalid_argument);
        EXPECT_THROW(channels.compute(cv::Mat(), block, 0), std::invalid_argument);
        for (const cv::Rect& outside :
             {cv::Rect(2, 2, 0, 5), cv::Rect(2, 2, 5, 0), cv::Rect(-1, 2, 5, 5),
              cv::Rect(2, -1, 5, 5), cv::Rect(16, 2, 5, 5), cv::Rect(2, 6, 5, 5),
              cv::Rect(30, 30, 2, 2)}) {
            EXPECT_THROW(channels.compute(image, outside, 0), std::invalid_argument)
                << describe(outside, 0);
        }
        EXPECT_THROW(channels.compute(image, block, -1), std::invalid_argument);
    }
}

// Guards fitting's checks: images it cannot take are refused.
TEST(FeatureChannels, FittedRefusesImagesItCannotTake) {
    for (const FeatureKind kind : {FeatureKind::patch, FeatureKind::multiscale}) {
        EXPECT_THROW(FeatureChannels::fitted(kind, cv::Mat()), std::invalid_argument);
        EXPECT_THROW(FeatureChannels::fitted(kind, cv::Mat::zeros(4, 4, CV_8UC(5))),
                     std::invalid_argument);
        EXPECT_THROW(FeatureChannels::fitted(kind, cv::Mat::zeros(4, 4, CV_32FC1)),
                     std::invalid_argument);
    }
}

}  // namespace
}  // namespace tamrel
