#include "commands/ImageClassifier.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "commands/ModelInput.h"
#include "commands/PoolStart.h"
#include "features/Patch.h"
#include "forest/LabelCounts.h"
#include "forest/PosteriorBins.h"
#include "histogram/Histogram.h"
#include "parallel/WorkerPool.h"

namespace tamrel {

namespace {

// Rows classified by one task: enough to make a task worth handing out, few enough that the
// threads end a pass close together. At the end of a pass each thread finishes the task it
// holds while those without one wait: on 15 threads, tasks of 16 rows of a 1000-pixel-wide
// picture left a tenth of the pass's processor time idle.
constexpr int rowsPerTask = 4;
// The last rows of a pass, this many for each thread, go one a task, so that the threads wait
// at its end for one row at most (a task of 4 rows of such a picture took a millisecond).
constexpr int singleRowsPerThread = rowsPerTask;

// The rows of task `task` of a pass over rows firstRow to endRow - 1 with `singleRows` of them
// at the end one a task, the others rowsPerTask a task.
std::pair<int, int> rowsOfTask(std::size_t task, int firstRow, int endRow, int singleRows) {
    const int groupedRows = endRow - firstRow - singleRows;
    const int groupedTasks = (groupedRows + rowsPerTask - 1) / rowsPerTask;
    const int index = static_cast<int>(task);
    if (index < groupedTasks) {
        const int first = firstRow + index * rowsPerTask;
        return {first, std::min(first + rowsPerTask, firstRow + groupedRows)};
    }
    const int row = firstRow + groupedRows + (index - groupedTasks);
    return {row, row + 1};
}
// The rows of a band of computed channels are a multiple of these, so that its margins cost
// little beside it.
constexpr int bandRowsStep = 16;

}  // namespace

ImageClassifier::ImageClassifier(const Model& model, const Options& options)
    : ImageClassifier(model, options, TreeTasks{}) {}

ImageClassifier::ImageClassifier(const Model& model, const Options& options, WorkerPool& pool)
    : ImageClassifier(model, options, treeTasksOf(pool)) {}

ImageClassifier::ImageClassifier(const Model& model, const Options& options, const TreeTasks& tasks)
    : options(options),
      labelCount(model.getForest().getLabelCount()),
      patchSide(static_cast<int>(model.getSettings().patchSide)),
      missingChild(model.getSettings().missingChild),
      channels(featureChannelsOf(model.getSettings())),
      readsImageBytes(readsImageBytesAsTheyAre(model.getSettings())) {
    PredictorOptions predicting;
    predicting.balanceLabels = options.balanceLabels;
    predicting.missingChild = model.getSettings().missingChild;
    predictor = model.getForest().makePredictor(model.windowShape(), predicting, tasks);
    // A label that no pixel was trained with, such as the value that scribbles leave
    // unlabelled, is never given.
    trainedLabels = LabelCounts::trainedLabels(model.getForest().getLabelHistogram());
}

std::uint32_t ImageClassifier::labelOf(const double* bins) const {
    if (trainedLabels.empty()) {
        return Histogram::argmaxOf(bins, labelCount);
    }
    // The first of the largest bins among the labels that were trained; a tree that reaches
    // no leaf gives every label some probability, and an untrained label must not win on it.
    std::uint32_t best = trainedLabels.front();
    for (const std::uint32_t label : trainedLabels) {
        if (bins[label] > bins[best]) {
            best = label;
        }
    }
    return best;
}

void ImageClassifier::posterior(const cv::Mat& padded, int x, int y, double* bins) const {
    predictor->posterior(patchWindow(padded, x, y, patchSide), bins);
}

void ImageClassifier::classifyRows(const cv::Mat& image, int firstRow, int endRow,
                                   const Outputs& outputs, Classification& result) const {
    const int margin = patchSide / 2;
    if (options.interiorOnly) {
        // Only pixels whose patch fits are visited: the image serves as its own band.
        classifyBand(image, 0, 0, firstRow, endRow, outputs, result);
        return;
    }
    // The rows with `margin` rows above and below and `margin` columns on either side, so that
    // every pixel of them has a whole patch: the image's own pixels where it has them, and
    // mirrored ones past its edges. The band is made in a buffer each thread keeps, so that
    // tasks do not map and fault in fresh memory, which the threads of one process wait for
    // one another to do. copyMakeBorder takes the image's own rows around a band of them where
    // there are any, and mirrors the image at its edges: the same pixels as a border around
    // the whole.
    thread_local cv::Mat band;
    cv::copyMakeBorder(image.rowRange(firstRow, endRow), band, margin, margin, margin, margin,
                       cv::BORDER_REFLECT_101);
    classifyBand(band, -margin, firstRow - margin, firstRow, endRow, outputs, result);
}

void ImageClassifier::classifyBand(const cv::Mat& band, int bandX, int bandY, int firstRow,
                                   int endRow, const Outputs& outputs,
                                   Classification& result) const {
    const int margin = patchSide / 2;
    const int columns = result.labels.cols;
    // Without a border only the pixels whose patch lies inside the image are visited.
    int firstColumn = 0;
    int endColumn = columns;
    if (options.interiorOnly) {
        firstRow = std::max(firstRow, margin);
        endRow = std::min(endRow, result.labels.rows - margin);
        firstColumn = margin;
        endColumn = columns - margin;
    }
    // The entropy is measured against the uniform distribution over the labels a posterior can
    // give: every label for models whose missing children stand for the uniform distribution,
    // only those that were trained for the others, whose posteriors give the rest nothing.
    const std::size_t possible =
        missingChild == MissingChild::parentCounts && !trainedLabels.empty() ? trainedLabels.size()
                                                                             : labelCount;
    const double logLabels = possible > 1 ? std::log(static_cast<double>(possible)) : 1.0;
    PosteriorBins bins(labelCount);
    for (int y = firstRow; y < endRow; ++y) {
        std::uint8_t* labels = result.labels.ptr<std::uint8_t>(y);
        for (int x = firstColumn; x < endColumn; ++x) {
            posterior(band, x - bandX, y - bandY, bins.data());
            const std::uint32_t label = labelOf(bins.data());
            labels[x] = label < 256 ? static_cast<std::uint8_t>(label) : unclassified;
            for (std::size_t i = 0; i < result.probabilities.size(); ++i) {
                result.probabilities[i].ptr<float>(y)[x] =
                    static_cast<float>(bins[outputs.probabilities[i]]);
            }
            if (outputs.uncertainty) {
                double entropy = 0.0;
                for (std::uint32_t i = 0; i < labelCount; ++i) {
                    if (bins[i] > 0.0) {
                        entropy -= bins[i] * std::log(bins[i]);
                    }
                }
                const double normalized = possible > 1 ? entropy / logLabels : 0.0;
                result.uncertainty.ptr<std::uint8_t>(y)[x] = static_cast<std::uint8_t>(
                    std::lround(std::clamp(normalized, 0.0, 1.0) * 255.0));
            }
        }
    }
}

ImageClassifier::Outputs ImageClassifier::outputsOfOptions() const {
    Outputs outputs;
    if (options.probabilities) {
        for (std::uint32_t label = 0; label < labelCount; ++label) {
            outputs.probabilities.push_back(label);
        }
    }
    outputs.uncertainty = options.uncertainty;
    return outputs;
}

Classification ImageClassifier::classify(const cv::Mat& image, WorkerPool& pool,
                                         std::atomic<std::uint64_t>* progress) const {
    return classifyWith(image, pool, outputsOfOptions(), progress, nullptr, Classification());
}

Classification ImageClassifier::classify(const cv::Mat& image, WorkerPool& pool,
                                         const Outputs& outputs,
                                         std::atomic<std::uint64_t>* progress) const {
    return classifyWith(image, pool, outputs, progress, nullptr, Classification());
}

Classification ImageClassifier::classify(const cv::Mat& image, WorkerPool& pool, Listener& listener,
                                         std::atomic<std::uint64_t>* progress) const {
    return classifyWith(image, pool, outputsOfOptions(), progress, &listener, Classification());
}

Classification ImageClassifier::classify(const cv::Mat& image, WorkerPool& pool,
                                         Classification reused, Listener* listener,
                                         std::atomic<std::uint64_t>* progress) const {
    return classifyWith(image, pool, outputsOfOptions(), progress, listener, std::move(reused));
}

namespace {

// `reused` when it is a whole 8-bit image of rows x columns whose memory nothing else holds,
// else a new one. Its pixels are left as they are.
cv::Mat byteImageOf(cv::Mat reused, int rows, int columns) {
    const bool fits = reused.rows == rows && reused.cols == columns && reused.type() == CV_8UC1 &&
                      reused.isContinuous() && reused.u != nullptr && reused.u->refcount == 1 &&
                      reused.data == reused.datastart;
    if (!fits) {
        reused.release();
        reused.create(rows, columns, CV_8UC1);
    }
    return reused;
}

}  // namespace

Classification ImageClassifier::classifyWith(const cv::Mat& image, WorkerPool& pool,
                                             const Outputs& outputs,
                                             std::atomic<std::uint64_t>* progress,
                                             Listener* listener, Classification reused) const {
    for (const std::uint32_t label : outputs.probabilities) {
        if (label >= labelCount) {
            throw std::invalid_argument("the probability of label " + std::to_string(label) +
                                        " was asked of a model of " + std::to_string(labelCount) +
                                        " labels");
        }
    }
    // Every pixel of each image is written but those left unclassified, which are set first:
    // the images are not filled otherwise, so that their memory is first touched by the
    // threads that classify, not by this one while they wait.
    Classification result;
    result.labels = byteImageOf(std::move(reused.labels), image.rows, image.cols);
    if (options.interiorOnly) {
        result.labels.setTo(cv::Scalar::all(unclassified));
    }
    if (!outputs.probabilities.empty()) {
        // One block, the planes one after another in it; unclassified pixels are 0.
        const int planes = static_cast<int>(outputs.probabilities.size());
        cv::Mat block(planes * image.rows, image.cols, CV_32FC1);
        if (options.interiorOnly) {
            block.setTo(cv::Scalar::all(0));
        }
        for (int plane = 0; plane < planes; ++plane) {
            result.probabilities.push_back(
                block.rowRange(plane * image.rows, (plane + 1) * image.rows));
        }
    }
    if (outputs.uncertainty) {
        result.uncertainty = byteImageOf(std::move(reused.uncertainty), image.rows, image.cols);
        if (options.interiorOnly) {
            result.uncertainty.setTo(cv::Scalar::all(255));
        }
    }
    if (listener != nullptr) {
        listener->started(result);
    }
    // Each task classifies its own rows and writes only them: the result is the same for any
    // number of threads.
    const int threads = static_cast<int>(pool.size());
    const auto forEachTask = [&](int firstRow, int endRow, const auto& classifyTask) {
        const int singleRows =
            threads > 1 ? std::min(endRow - firstRow, threads * singleRowsPerThread) : 0;
        const int groupedRows = endRow - firstRow - singleRows;
        const auto tasks =
            static_cast<std::size_t>((groupedRows + rowsPerTask - 1) / rowsPerTask + singleRows);
        pool.forEach(tasks, [&](std::size_t task) {
            const auto [first, end] = rowsOfTask(task, firstRow, endRow, singleRows);
            classifyTask(first, end);
            if (listener != nullptr) {
                listener->rowsDone(first, end);
            }
            if (progress != nullptr) {
                progress->fetch_add(static_cast<std::uint64_t>(end - first) *
                                        static_cast<std::uint64_t>(image.cols),
                                    std::memory_order_relaxed);
            }
        });
    };
    if (readsImageBytes) {
        forEachTask(0, image.rows,
                    [&](int first, int end) { classifyRows(image, first, end, outputs, result); });
        return result;
    }
    const cv::Rect whole(0, 0, image.cols, image.rows);
    if (channels.halo() == 0) {
        // Channels of each pixel alone, such as the bytes of 16-bit samples: made once for the
        // whole image, no larger than the image.
        const cv::Mat bytes = channels.compute(image, whole, 0, &pool);
        forEachTask(0, image.rows,
                    [&](int first, int end) { classifyRows(bytes, first, end, outputs, result); });
        return result;
    }
    // Channels computed from the pixels around each: a band of rows at a time, with the margin
    // that the patches of its rows reach into, all the threads making it and then classifying
    // its rows.
    const int margin = patchSide / 2;
    const std::size_t rowBytes =
        (static_cast<std::size_t>(image.cols) + 2 * static_cast<std::size_t>(margin)) *
        channels.channelCount();
    const auto rowsThatFit = static_cast<std::ptrdiff_t>(options.bandBytes / rowBytes) - 2 * margin;
    const int bandRows = static_cast<int>(
        std::max<std::ptrdiff_t>(bandRowsStep, rowsThatFit / bandRowsStep * bandRowsStep));
    for (int first = 0; first < image.rows; first += bandRows) {
        const int end = std::min(first + bandRows, image.rows);
        const cv::Mat band =
            channels.compute(image, cv::Rect(0, first, image.cols, end - first), margin, &pool);
        forEachTask(first, end, [&](int firstRow, int endRow) {
            classifyBand(band, -margin, first - margin, firstRow, endRow, outputs, result);
        });
    }
    return result;
}

}  // namespace tamrel
