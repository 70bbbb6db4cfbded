#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "features/FeatureChannels.h"
#include "forest/ForestPredictor.h"
#include "forest/TreeTasks.h"
#include "model/Model.h"

namespace tamrel {

class WorkerPool;

// What classifying one image gives, each the size of the image.
struct Classification {
    // The most probable label of every pixel, 8-bit.
    cv::Mat labels;
    // With probabilities asked for, one 32-bit float plane per label asked for, in that order.
    // The planes lie one after another in one block of memory, each right after the one
    // before it, so that they can also be read as one array of planes.
    std::vector<cv::Mat> probabilities;
    // With uncertainty asked for, the entropy of every pixel's posterior divided by that of the
    // uniform distribution, as 0 (certain) to 255, 8-bit.
    cv::Mat uncertainty;
};

// Classifies every pixel of whole images with a model, as the most probable of the labels that
// training saw: a label no pixel was trained with (the unlabelled value of scribbles, say) is
// never given, although its probability is written. A pixel's patch is centred on it;
// where it reaches past the edge of the image the image is mirrored there (the border pixel
// itself not repeated), so that the border is labelled too. With `interiorOnly` only pixels
// whose patch lies inside the image are classified; the others get the label value 255, the
// probability 0 and the uncertainty 255.
class ImageClassifier {
  public:
    struct Options {
        bool balanceLabels = true;
        bool interiorOnly = false;
        bool probabilities = false;
        bool uncertainty = false;
        // The bytes of computed channels that a band of rows holds at most, its margins
        // included, unless a band of the fewest rows needs more.
        std::size_t bandBytes = std::size_t{16} << 20;
    };

    // What is told of one classification as it goes, from the threads that classify: the
    // result once its images are made, before any pixel is classified, and each run of rows
    // of them once the rows are final, at once for different rows.
    class Listener {
      public:
        virtual ~Listener() = default;
        virtual void started(const Classification& result) = 0;
        virtual void rowsDone(int firstRow, int endRow) = 0;
    };

    // What one call gives besides the labels.
    struct Outputs {
        // The labels whose probability planes it gives, in the order given; none for none.
        std::vector<std::uint32_t> probabilities;
        bool uncertainty = false;
    };

    // Classifies with `model` as it is now, through a predictor made from its forest, with the
    // options' balancing; the classifier keeps what it needs of the model, and the model may
    // go or change afterwards.
    ImageClassifier(const Model& model, const Options& options);
    // The same, with the forest laid out for classifying by the threads of `pool`.
    ImageClassifier(const Model& model, const Options& options, WorkerPool& pool);

    // `image` must have the model's channel count and sample depth. The rows are shared out
    // over the threads of `pool`; the result does not depend on their number. The channels
    // of features that are computed are made a band of rows at a time, so that memory beyond
    // the image does not grow with their number times the image's size.
    // It gives the probability of every label when the options ask for probabilities, and
    // the uncertainty when they ask for it. With `progress`, the pixels of each band of rows
    // classified are added to it as the band is done.
    Classification classify(const cv::Mat& image, WorkerPool& pool,
                            std::atomic<std::uint64_t>* progress = nullptr) const;
    // The same, with the outputs given instead of those of the options.
    Classification classify(const cv::Mat& image, WorkerPool& pool, const Outputs& outputs,
                            std::atomic<std::uint64_t>* progress = nullptr) const;
    // The same, telling `listener` of the result as it goes.
    Classification classify(const cv::Mat& image, WorkerPool& pool, Listener& listener,
                            std::atomic<std::uint64_t>* progress = nullptr) const;
    // The same as the first, telling `listener` when it is not null, and written into the
    // label and uncertainty images of `reused`, an earlier result no longer needed, where they
    // have the size this one needs and nothing else holds them; the others are made anew. A
    // caller that classifies many images of one size gives each the last one's: making an
    // image maps fresh memory, which the threads of a process do one at a time, so that the
    // thread that starts a pass would otherwise wait there for another one letting memory go.
    Classification classify(const cv::Mat& image, WorkerPool& pool, Classification reused,
                            Listener* listener,
                            std::atomic<std::uint64_t>* progress = nullptr) const;

    // The labels that training saw, in order: those that classify gives.
    const std::vector<std::uint32_t>& getTrainedLabels() const { return trainedLabels; }

    // The value that pixels left unclassified get in the label image.
    static constexpr std::uint8_t unclassified = 255;

  private:
    ImageClassifier(const Model& model, const Options& options, const TreeTasks& tasks);
    // The outputs that the options ask for.
    Outputs outputsOfOptions() const;
    Classification classifyWith(const cv::Mat& image, WorkerPool& pool, const Outputs& outputs,
                                std::atomic<std::uint64_t>* progress, Listener* listener,
                                Classification reused) const;

    // Writes the posterior of the window centred on (x, y) of `padded` into `bins`.
    void posterior(const cv::Mat& padded, int x, int y, double* bins) const;
    // The label of a pixel with posterior `bins`: the most probable of the labels that were
    // trained.
    std::uint32_t labelOf(const double* bins) const;
    // Classifies rows firstRow to endRow - 1 of the 8-bit channels `bytes`, the image itself
    // read as it is, into `result`.
    void classifyRows(const cv::Mat& bytes, int firstRow, int endRow, const Outputs& outputs,
                      Classification& result) const;
    // Classifies rows firstRow to endRow - 1 of an image from `band`, the bytes of its
    // channels, in which pixel (x, y) of the image is pixel (x - bandX, y - bandY).
    void classifyBand(const cv::Mat& band, int bandX, int bandY, int firstRow, int endRow,
                      const Outputs& outputs, Classification& result) const;

    Options options;
    std::uint32_t labelCount;
    int patchSide;
    MissingChild missingChild;
    // How the image's samples become the bytes the forest reads, from the model's settings.
    FeatureChannels channels;
    // Whether those are the image's own bytes, read as they are.
    bool readsImageBytes;
    // The forest's classifying copy.
    std::unique_ptr<ForestPredictor> predictor;
    // The labels that training saw, in order; none when the label counts do not tell (the
    // most probable of every label is then given).
    std::vector<std::uint32_t> trainedLabels;
};

}  // namespace tamrel
