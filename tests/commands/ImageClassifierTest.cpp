#include "commands/ImageClassifier.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "features/FeatureChannels.h"
#include "features/Patch.h"
#include "forest/FakeFeatureVectors.h"
#include "parallel/WorkerPool.h"

namespace tamrel {
namespace {

Model modelOf(const std::string& forestText) {
    auto forest = std::make_unique<RandomizedForest>(ForestParameters{});
    std::istringstream in(forestText);
    forest->load(in, "forest.rf");
    ModelSettings settings;
    settings.patchSide = 13;
    settings.channels = 3;
    return Model(settings, std::move(forest));
}

// A forest of `parameters`, its trees' streams from `seed`, trained on the 13 x 13 patch of
// every pixel of `image` whose patch fits, with the label `labelOf(x, y)`.
template <typename LabelOf>
std::unique_ptr<RandomizedForest> patchForestOf(const cv::Mat& image,
                                                const ForestParameters& parameters,
                                                std::uint64_t seed, const LabelOf& labelOf) {
    auto forest = std::make_unique<RandomizedForest>(parameters, seed);
    for (int x = 6; x < image.cols - 6; ++x) {
        for (int y = 6; y < image.rows - 6; ++y) {
            forest->train(Patch(image, x, y, 13), labelOf(x, y));
        }
    }
    return forest;
}

// Smooth 16-bit grey noise.
cv::Mat smoothGrey(int rows, int cols, std::uint64_t seed) {
    cv::Mat image(rows, cols, CV_16UC1);
    cv::RNG(seed).fill(image, cv::RNG::UNIFORM, 0, 65536);
    cv::GaussianBlur(image, image, cv::Size(7, 7), 2.0);
    return image;
}

// A model of 16-bit grey pictures through computed channels of `kind` fitted to `image`, with
// a 5 x 5 patch, trained on every window of the image's channels, and those channels.
struct ComputedModel {
    Model model;
    cv::Mat whole;
};

ComputedModel computedModelOf(const cv::Mat& image, FeatureKind kind) {
    const FeatureChannels channels = FeatureChannels::fitted(kind, image);
    ModelSettings settings;
    settings.patchSide = 5;
    settings.channels = 1;
    settings.inputBits = 16;
    settings.features = kind;
    settings.inputMaps = channels.inputMaps();
    settings.featureMaps = channels.featureMaps();
    cv::Mat whole = channels.compute(image, cv::Rect(0, 0, image.cols, image.rows), 2);
    auto forest = std::make_unique<RandomizedForest>(
        ForestParameters{3, true, 7, 4, 25 * channels.channelCount(), 0.0, 255.0}, 5);
    for (int x = 2; x < image.cols - 2; ++x) {
        for (int y = 2; y < image.rows - 2; ++y) {
            forest->train(Patch(whole, x + 2, y + 2, 5),
                          static_cast<std::uint32_t>((x / 9 + y / 7) % 3));
        }
    }
    return {Model(settings, std::move(forest)), whole};
}

// Guards the labels given: a label that training never saw is not given even where every tree
// ends at a missing child and so gives every label the same probability, which would make the
// first label, here the untrained 0, win.
TEST(ImageClassifier, NeverGivesALabelThatWasNotTrained) {
    // One tree: dark centres go left to a leaf of labels 1 and 2, bright ones right, to nothing.
    Model model = modelOf(
        "depth, nb of trees, size of the patches and nb of classes:\n1 1 507 0 255 3\n\n"
        "Occurence of each label during training\n1 6 3 \n\n"
        "Tree : depth 1, 3 labels, patch size 507 0 255\n2 Nodes :\n0 S 507 0 255 84 0 128 0 \n"
        "1 L 0 5 2 \nEdges :\n0 1 1\n\n\n");
    ImageClassifier::Options options;
    options.probabilities = true;
    const ImageClassifier classifier(model, options);
    cv::Mat image(20, 20, CV_8UC3, cv::Scalar::all(200));
    image(cv::Rect(10, 0, 10, 20)).setTo(cv::Scalar::all(50));
    WorkerPool pool(2);
    const Classification result = classifier.classify(image, pool);
    EXPECT_EQ(result.labels.at<std::uint8_t>(10, 2), 1) << "bright, every label as likely";
    EXPECT_FLOAT_EQ(result.probabilities[0].at<float>(10, 2), 1.0f / 3);
    EXPECT_EQ(result.labels.at<std::uint8_t>(10, 17), 1) << "dark, the leaf's label";
}

// Guards the border: classifying in bands of rows, each mirrored at the image's edges on its
// own, gives every pixel the posterior of its patch in the image with a mirrored border all
// round, for any number of threads.
TEST(ImageClassifier, BandsGiveThePosteriorsOfAMirroredImage) {
    const cv::Mat image = randomImage(23, 41, 5);
    auto forest =
        patchForestOf(image, ForestParameters{4, true, 8, 6, 507, 0.0, 255.0}, 3,
                      [](int x, int y) { return static_cast<std::uint32_t>((x * y) % 4); });
    ModelSettings settings;
    Model model(settings, std::move(forest));
    ImageClassifier::Options options;
    options.probabilities = true;
    cv::Mat padded;
    cv::copyMakeBorder(image, padded, 6, 6, 6, 6, cv::BORDER_REFLECT_101);
    for (const unsigned threads : {1u, 3u}) {
        WorkerPool pool(threads);
        // Its forest laid out by the pool's threads, from a copy of the model that is gone
        // before it classifies: the classifier keeps what it needs.
        auto copy = std::make_unique<Model>(settings,
                                            std::make_unique<RandomizedForest>(model.getForest()));
        const ImageClassifier classifier(*copy, options, pool);
        copy.reset();
        const Classification result = classifier.classify(image, pool);
        for (int y = 0; y < image.rows; ++y) {
            for (int x = 0; x < image.cols; ++x) {
                const Histogram expected =
                    model.getForest().posterior(Patch(padded, x + 6, y + 6, 13));
                for (std::uint32_t label = 0; label < 4; ++label) {
                    ASSERT_EQ(result.probabilities[label].at<float>(y, x),
                              static_cast<float>(expected.bin(label)))
                        << "pixel " << x << "," << y << " label " << label;
                }
            }
        }
    }
}

// Guards computed channels: classifying in bands of rows, each band's channels computed on its
// own, with every option, gives each pixel the posterior of its window in the channels of the
// whole image, mirrored at its edges; and 16-bit samples go through the model's maps. The
// smallest bands of 16 rows and one band for the image give the same bytes.
TEST(ImageClassifier, BandsOfComputedChannelsGiveThoseOfTheWholeImage) {
    const cv::Mat image = smoothGrey(53, 37, 3);
    for (const FeatureKind kind : {FeatureKind::multiscale, FeatureKind::patch}) {
        SCOPED_TRACE(nameOf(kind));
        const ComputedModel computed = computedModelOf(image, kind);
        const Model& model = computed.model;
        const cv::Mat& whole = computed.whole;
        for (const bool interiorOnly : {false, true}) {
            ImageClassifier::Options options;
            options.probabilities = true;
            options.uncertainty = true;
            options.interiorOnly = interiorOnly;
            WorkerPool pool(3);
            options.bandBytes = 1;
            const Classification banded = ImageClassifier(model, options).classify(image, pool);
            options.bandBytes = std::size_t{1} << 30;
            const Classification once = ImageClassifier(model, options).classify(image, pool);
            EXPECT_EQ(cv::countNonZero(banded.labels != once.labels), 0);
            EXPECT_EQ(cv::countNonZero(banded.uncertainty != once.uncertainty), 0);
            const int margin = interiorOnly ? 2 : 0;
            for (int y = margin; y < image.rows - margin; ++y) {
                for (int x = margin; x < image.cols - margin; ++x) {
                    const Histogram expected =
                        model.getForest().posterior(Patch(whole, x + 2, y + 2, 5));
                    for (std::uint32_t label = 0; label < 3; ++label) {
                        ASSERT_EQ(banded.probabilities[label].at<float>(y, x),
                                  static_cast<float>(expected.bin(label)))
                            << "pixel " << x << "," << y << " label " << label;
                    }
                }
            }
        }
    }
}

// Guards the outputs chosen per call: the planes of the labels asked for, in the order asked,
// are those that the options' probabilities give for those labels, one after another in one
// block; uncertainty only when asked for, the same as the options'; the labels the same; and a
// label the model does not have is refused. The model's trained labels are the ones it gives.
TEST(ImageClassifier, GivesTheOutputsAskedOfEachCall) {
    const cv::Mat image = randomImage(31, 29, 8);
    // Labels 1, 3 and 4; 0 and 2 are never trained.
    auto forest =
        patchForestOf(image, ForestParameters{5, true, 8, 4, 507, 0.0, 255.0}, 3, [](int x, int y) {
            const std::uint32_t labels[] = {1, 3, 4};
            return labels[(x + 2 * y) % 3];
        });
    Model model(ModelSettings{}, std::move(forest));
    ImageClassifier::Options options;
    options.probabilities = true;
    options.uncertainty = true;
    const ImageClassifier classifier(model, options);
    EXPECT_EQ(classifier.getTrainedLabels(), (std::vector<std::uint32_t>{1, 3, 4}));
    WorkerPool pool(2);
    const Classification all = classifier.classify(image, pool);
    ASSERT_EQ(all.probabilities.size(), 5u);
    ImageClassifier::Outputs outputs;
    outputs.probabilities = {4, 1, 3};
    const Classification some = classifier.classify(image, pool, outputs);
    EXPECT_EQ(cv::countNonZero(some.labels != all.labels), 0);
    EXPECT_TRUE(some.uncertainty.empty());
    ASSERT_EQ(some.probabilities.size(), 3u);
    const std::size_t planeBytes = image.total() * sizeof(float);
    for (std::size_t i = 0; i < 3; ++i) {
        const cv::Mat& plane = some.probabilities[i];
        EXPECT_EQ(cv::countNonZero(plane != all.probabilities[outputs.probabilities[i]]), 0)
            << "plane " << i;
        EXPECT_TRUE(plane.isContinuous());
        EXPECT_EQ(plane.data, some.probabilities[0].data + i * planeBytes) << "plane " << i;
    }
    outputs.probabilities.clear();
    outputs.uncertainty = true;
    const Classification uncertain = classifier.classify(image, pool, outputs);
    EXPECT_TRUE(uncertain.probabilities.empty());
    EXPECT_EQ(cv::countNonZero(uncertain.uncertainty != all.uncertainty), 0);
    outputs.probabilities = {5};
    EXPECT_THROW(classifier.classify(image, pool, outputs), std::invalid_argument);
}

// Guards classifying into an earlier result: its label and uncertainty images are written
// again, every pixel of them, when they have the size needed and nothing else holds them, and
// left alone otherwise; the result is always that of a classification into new images.
TEST(ImageClassifier, ClassifiesIntoTheImagesOfAnEarlierResult) {
    const cv::Mat image = randomImage(27, 33, 9);
    auto forest =
        patchForestOf(image, ForestParameters{4, true, 8, 4, 507, 0.0, 255.0}, 3,
                      [](int x, int y) { return static_cast<std::uint32_t>((x + y) % 3); });
    const Model model(ModelSettings{}, std::move(forest));
    WorkerPool pool(3);
    // A result whose images are all 7, as a stale one would be.
    const auto stale = [](int rows, int cols) {
        Classification result;
        result.labels = cv::Mat(rows, cols, CV_8UC1, cv::Scalar::all(7));
        result.uncertainty = cv::Mat(rows, cols, CV_8UC1, cv::Scalar::all(7));
        return result;
    };
    for (const bool interiorOnly : {false, true}) {
        SCOPED_TRACE(interiorOnly ? "interior only" : "whole image");
        ImageClassifier::Options options;
        options.uncertainty = true;
        options.interiorOnly = interiorOnly;
        const ImageClassifier classifier(model, options, pool);
        const Classification fresh = classifier.classify(image, pool);
        const struct {
            const char* name;
            int rows;
            int cols;
            bool held;
            bool reused;
        } cases[] = {
            {"same size", image.rows, image.cols, false, true},
            {"labels held elsewhere", image.rows, image.cols, true, false},
            {"another size", image.rows + 1, image.cols, false, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Classification reused = stale(c.rows, c.cols);
            const cv::Mat holder = c.held ? reused.labels : cv::Mat();
            const unsigned char* const labels = reused.labels.data;
            const unsigned char* const uncertainty = reused.uncertainty.data;
            const Classification result =
                classifier.classify(image, pool, std::move(reused), nullptr);
            EXPECT_EQ(result.labels.data == labels, c.reused);
            // The uncertainty image is nobody else's in any case of the same size.
            EXPECT_EQ(result.uncertainty.data == uncertainty, c.rows == image.rows);
            EXPECT_EQ(cv::countNonZero(result.labels != fresh.labels), 0);
            EXPECT_EQ(cv::countNonZero(result.uncertainty != fresh.uncertainty), 0);
            if (c.held) {
                EXPECT_EQ(cv::countNonZero(holder != 7), 0);
            }
        }
    }
}

// Keeps a copy of each run of rows as it is reported final, and counts the reports of each row.
class RowsCopier : public ImageClassifier::Listener {
  public:
    void started(const Classification& result) override {
        ++starts;
        planes = result.probabilities;
        labels = result.labels;
        copies.assign(planes.size() + 1, cv::Mat());
        for (std::size_t i = 0; i < planes.size(); ++i) {
            copies[i] = cv::Mat(planes[i].size(), planes[i].type(), cv::Scalar::all(-1));
        }
        copies.back() = cv::Mat(labels.size(), labels.type(), cv::Scalar::all(77));
        reports.assign(static_cast<std::size_t>(labels.rows), 0);
    }
    void rowsDone(int firstRow, int endRow) override {
        const std::lock_guard<std::mutex> lock(mutex);
        for (int y = firstRow; y < endRow; ++y) {
            ++reports[static_cast<std::size_t>(y)];
            for (std::size_t i = 0; i < planes.size(); ++i) {
                planes[i].row(y).copyTo(copies[i].row(y));
            }
            labels.row(y).copyTo(copies.back().row(y));
        }
    }

    int starts = 0;
    std::vector<cv::Mat> planes;
    cv::Mat labels;
    // The copies of the planes, then of the labels.
    std::vector<cv::Mat> copies;
    std::vector<int> reports;
    std::mutex mutex;
};

// Guards what a listener is told: the result's images before any pixel, then every row once,
// when it is final, so that what is read of a row as it is reported is what the classification
// gives; for images read as they are and for computed channels made in many bands.
TEST(ImageClassifier, TellsEachRowOnceWhenItIsFinal) {
    const cv::Mat grey = smoothGrey(53, 37, 4);
    ComputedModel computed = computedModelOf(grey, FeatureKind::multiscale);
    const cv::Mat colour = randomImage(45, 39, 6);
    auto patchForest =
        patchForestOf(colour, ForestParameters{4, true, 8, 5, 507, 0.0, 255.0}, 2,
                      [](int x, int y) { return static_cast<std::uint32_t>((x * y) % 4); });
    ModelSettings patch;
    patch.patchSide = 13;
    patch.channels = 3;
    const Model models[] = {Model(patch, std::move(patchForest)), std::move(computed.model)};
    const cv::Mat images[] = {colour, grey};
    WorkerPool pool(3);
    for (int kind = 0; kind < 2; ++kind) {
        for (const bool interiorOnly : {false, true}) {
            SCOPED_TRACE(std::string(kind == 0 ? "image bytes" : "computed channels") +
                         (interiorOnly ? ", interior only" : ""));
            ImageClassifier::Options options;
            options.probabilities = true;
            options.interiorOnly = interiorOnly;
            options.bandBytes = 1;
            const ImageClassifier classifier(models[kind], options, pool);
            RowsCopier copier;
            const Classification result = classifier.classify(images[kind], pool, copier);
            EXPECT_EQ(copier.starts, 1);
            EXPECT_EQ(copier.reports,
                      std::vector<int>(static_cast<std::size_t>(result.labels.rows), 1));
            ASSERT_EQ(copier.copies.size(), result.probabilities.size() + 1);
            for (std::size_t i = 0; i < result.probabilities.size(); ++i) {
                EXPECT_EQ(cv::norm(copier.copies[i], result.probabilities[i], cv::NORM_INF), 0.0)
                    << "plane " << i;
            }
            EXPECT_EQ(cv::countNonZero(copier.copies.back() != result.labels), 0);
            const Classification plain = classifier.classify(images[kind], pool);
            for (std::size_t i = 0; i < plain.probabilities.size(); ++i) {
                EXPECT_EQ(cv::norm(plain.probabilities[i], result.probabilities[i], cv::NORM_INF),
                          0.0);
            }
        }
    }
}

}  // namespace
}  // namespace tamrel
