#include "commands/EvalCommand.h"

#include <algorithm>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/ClassifyCommand.h"
#include "commands/ConfusionMatrix.h"
#include "commands/ImageClassifier.h"
#include "commands/ImagePairs.h"
#include "commands/ModelInput.h"
#include "commands/PaintedLabels.h"
#include "commands/PoolStart.h"
#include "commands/ProgressMeter.h"
#include "commands/ReadAhead.h"
#include "images/ImagePages.h"
#include "images/LabelImage.h"
#include "images/PixelImage.h"
#include "io/FileError.h"
#include "model/ModelFile.h"
#include "parallel/WorkerPool.h"

namespace tamrel {

namespace {

std::string fixed(const std::optional<double>& value) {
    if (!value) {
        return "-";
    }
    std::ostringstream text;
    text << std::fixed << std::setprecision(4) << *value;
    return text.str();
}

nlohmann::json orNull(const std::optional<double>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The table of figures; with labels that have names, a column of them after the numbers.
void writeTable(const ConfusionMatrix& matrix, const LabelTable& table, std::ostream& out) {
    const std::uint32_t labels = matrix.getLabelCount();
    std::size_t nameWidth = 0;
    for (std::uint32_t label = 0; label < labels; ++label) {
        nameWidth = std::max(nameWidth, table.nameOf(label).size());
    }
    const auto nameColumn = [&](const std::string& text) {
        if (nameWidth > 0) {
            out << std::left << std::setw(static_cast<int>(std::max<std::size_t>(nameWidth, 4)))
                << text << std::right;
        }
    };
    out << "pixels    " << matrix.total() << "\n";
    out << "accuracy  " << fixed(matrix.accuracy()) << "\n";
    out << "mean IoU  " << fixed(matrix.meanIou()) << "\n\n";
    out << std::left << std::setw(7) << "label";
    nameColumn("name");
    out << std::right << std::setw(11) << "precision" << std::setw(9) << "recall" << std::setw(9)
        << "IoU" << std::setw(13) << "support"
        << "\n";
    for (std::uint32_t label = 0; label < labels; ++label) {
        out << std::left << std::setw(7) << label;
        nameColumn(table.nameOf(label));
        out << std::right << std::setw(11) << fixed(matrix.precision(label)) << std::setw(9)
            << fixed(matrix.recall(label)) << std::setw(9) << fixed(matrix.iou(label))
            << std::setw(13) << matrix.support(label) << "\n";
    }
    // Columns as wide as the largest count.
    std::size_t width = 5;
    for (std::uint32_t truth = 0; truth < labels; ++truth) {
        for (std::uint32_t classified = 0; classified < labels; ++classified) {
            width = std::max(width, std::to_string(matrix.count(truth, classified)).size() + 1);
        }
    }
    out << "\nconfusion (rows: truth, columns: classified)\n" << std::setw(7) << "";
    for (std::uint32_t label = 0; label < labels; ++label) {
        out << std::setw(static_cast<int>(width)) << label;
    }
    out << "\n";
    for (std::uint32_t truth = 0; truth < labels; ++truth) {
        out << std::left << std::setw(7) << truth << std::right;
        for (std::uint32_t classified = 0; classified < labels; ++classified) {
            out << std::setw(static_cast<int>(width)) << matrix.count(truth, classified);
        }
        out << "\n";
    }
}

void writeJson(const ConfusionMatrix& matrix, const LabelTable& table, std::ostream& out) {
    nlohmann::json json;
    json["pixels"] = matrix.total();
    json["accuracy"] = orNull(matrix.accuracy());
    json["mean_iou"] = orNull(matrix.meanIou());
    json["per_label"] = nlohmann::json::array();
    json["confusion"] = nlohmann::json::array();
    for (std::uint32_t label = 0; label < matrix.getLabelCount(); ++label) {
        const std::string& name = table.nameOf(label);
        json["per_label"].push_back(
            {{"label", label},
             {"name", name.empty() ? nlohmann::json(nullptr) : nlohmann::json(name)},
             {"precision", orNull(matrix.precision(label))},
             {"recall", orNull(matrix.recall(label))},
             {"iou", orNull(matrix.iou(label))},
             {"support", matrix.support(label)}});
        nlohmann::json row = nlohmann::json::array();
        for (std::uint32_t classified = 0; classified < matrix.getLabelCount(); ++classified) {
            row.push_back(matrix.count(label, classified));
        }
        json["confusion"].push_back(row);
    }
    out << json.dump() << "\n";
}

// Pairs read ahead of the one classified: with it, three pairs' worth of memory at most beyond
// the model's.
constexpr std::size_t pairsReadAhead = 2;

// Adds the pixels of a page, classified as `classified`, to `matrix`; `truth` may be larger,
// when its top-left part is the page's truth. The threads of the pool count a band of rows each in
// a matrix of their own, and these are added up; the counts are whole numbers, so the sums are
// those of counting on one thread.
template <typename Truth>
void countPageOf(const cv::Mat& truth, const cv::Mat& classified,
                 std::optional<std::uint32_t> ignore, WorkerPool& pool, ConfusionMatrix& matrix) {
    const std::uint32_t labelCount = matrix.getLabelCount();
    const int rows = classified.rows;
    const auto bands = static_cast<std::size_t>(std::clamp(rows, 1, static_cast<int>(pool.size())));
    std::vector<ConfusionMatrix> counted(bands, ConfusionMatrix(labelCount));
    pool.forEach(bands, [&](std::size_t band) {
        const int first = static_cast<int>(static_cast<std::size_t>(rows) * band / bands);
        const int end = static_cast<int>(static_cast<std::size_t>(rows) * (band + 1) / bands);
        ConfusionMatrix& counts = counted[band];
        for (int y = first; y < end; ++y) {
            const Truth* row = truth.ptr<Truth>(y);
            const std::uint8_t* labels = classified.ptr<std::uint8_t>(y);
            for (int x = 0; x < classified.cols; ++x) {
                if (!(ignore && row[x] == *ignore) && labels[x] < labelCount) {
                    counts.add(row[x], labels[x]);
                }
            }
        }
    });
    for (const ConfusionMatrix& counts : counted) {
        matrix.add(counts);
    }
}

// The same, for a truth of 8- or 16-bit values.
void countPage(const cv::Mat& truth, const cv::Mat& classified, std::optional<std::uint32_t> ignore,
               WorkerPool& pool, ConfusionMatrix& matrix) {
    if (truth.depth() == CV_8U) {
        countPageOf<std::uint8_t>(truth, classified, ignore, pool, matrix);
    } else {
        countPageOf<std::uint16_t>(truth, classified, ignore, pool, matrix);
    }
}

}  // namespace

int runEval(const EvalOptions& options, Console& console, std::ostream& out) {
    const std::vector<ImagePair> pairs = imagePairs(options.pairArguments, options.listFile);
    WorkerPool pool(options.threads);
    warnOfThreadsNotStarted(pool, console);
    Model model = ModelFile::read(options.model, treeTasksOf(pool));
    refusePartialModel(model, options.model);
    const std::optional<std::uint32_t> ignore =
        options.ignore ? options.ignore : model.getSettings().ignoreValue;
    const std::uint32_t labelCount = model.getForest().getLabelCount();
    ConfusionMatrix matrix(labelCount);

    // A pair read and checked, every page of it usable.
    struct ReadPair {
        std::vector<PixelImage> images;
        std::vector<cv::Mat> truths;
    };
    // Pairs are read and checked ahead of the one classified, by background tasks of the pool;
    // what reading one throws is said in the order of the pairs.
    const auto readPair = [&](std::size_t i) {
        const ImagePair& pair = pairs[i];
        std::vector<PixelImage> images = readPagesFor(model.getSettings(), pair.image);
        // Truth painted in the colours the model was trained with reads through them.
        const LabelTable& table = model.getSettings().labelTable;
        std::vector<cv::Mat> truths =
            table.paintedInColours() ? readColourLabelPages(pair.labels, options.allowLossyLabels)
                                     : readLabelPages(pair.labels, options.allowLossyLabels);
        checkPageCounts(pair, images.size(), truths.size());
        const std::size_t pages = images.size();
        // Every page must be usable, with labels the model knows, before anything of the
        // pair is counted.
        for (std::size_t page = 0; page < pages; ++page) {
            forPage(page, pages, [&] {
                cv::Mat& truth = truths[page];
                if (table.paintedInColours()) {
                    truth = labelsOfColours(truth, table, pair.labels);
                }
                const cv::Mat& pixels = images[page].pixels;
                checkLabelsCover(truth, pixels, pair.labels, pair.image, options.cropLabels);
                for (int y = 0; y < pixels.rows; ++y) {
                    const std::uint16_t* row = truth.ptr<std::uint16_t>(y);
                    for (int x = 0; x < pixels.cols; ++x) {
                        if (row[x] >= labelCount && !(ignore && row[x] == *ignore)) {
                            throw FileError(pair.labels, "holds label " + std::to_string(row[x]) +
                                                             "; the model knows labels 0 to " +
                                                             std::to_string(labelCount - 1));
                        }
                    }
                }
                // Every value counted fits a byte for models of at most 256 labels: the truth
                // is then held until counted in a byte a pixel, not two.
                if (labelCount <= 256 && (!ignore || *ignore < 256)) {
                    cv::Mat bytes;
                    truth.convertTo(bytes, CV_8U);
                    truth = bytes;
                }
            });
        }
        return ReadPair{std::move(images), std::move(truths)};
    };
    ReadAhead<ReadPair> reader(pool, pairs.size(), pairsReadAhead, readPair);
    reader.start();
    // Made while the first pairs are read, the trees laid out for classifying by the pool's
    // threads: on one, a large forest takes tens of milliseconds.
    const ImageClassifier classifier(model, ImageClassifier::Options{}, pool);
    // The classifier keeps what it needs of the forest, which is let go meanwhile rather than
    // at the end of the run, where the thread freeing its nodes one by one would be the last
    // one busy.
    letGoOnPool(pool, model.releaseForest());

    std::size_t failed = 0;
    ProgressMeter meter(console, "eval");
    // The last page's labels, once counted, which the next page is classified into.
    Classification counted;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        try {
            ReadPair read = [&] {
                const Console::Timed timed(console, "read");
                return reader.take(i);
            }();
            const std::vector<PixelImage>& images = read.images;
            const std::vector<cv::Mat>& truths = read.truths;
            const std::size_t pages = images.size();
            for (std::size_t page = 0; page < pages; ++page) {
                const cv::Mat& pixels = images[page].pixels;
                const cv::Mat& truth = truths[page];
                std::string item =
                    "pair " + std::to_string(i + 1) + " of " + std::to_string(pairs.size());
                if (pages > 1) {
                    item += ", " + pageText(page, pages);
                }
                Classification result = [&] {
                    const Console::Timed timed(console, "classify");
                    return classifier.classify(pixels, pool, std::move(counted), nullptr,
                                               meter.begin(item, pixels.total()));
                }();
                meter.end();
                countPage(truth, result.labels, ignore, pool, matrix);
                counted = std::move(result);
            }
            // What is counted is let go by a thread that is not needed for the next pair.
            letGoOnPool(pool, std::move(read));
        } catch (const FileError& error) {
            meter.abandon();
            console.error(error.what());
            ++failed;
        }
    }
    meter.finish();
    if (failed == pairs.size()) {
        console.error("eval: " + std::to_string(failed) + " of " + std::to_string(pairs.size()) +
                      " pairs could not be used; there are no figures");
        return 1;
    }
    if (options.json) {
        writeJson(matrix, model.getSettings().labelTable, out);
    } else {
        writeTable(matrix, model.getSettings().labelTable, out);
    }
    if (failed > 0) {
        console.error("eval: " + std::to_string(failed) + " of " + std::to_string(pairs.size()) +
                      " pairs could not be used; the figures leave them out");
        return 1;
    }
    return 0;
}

}  // namespace tamrel
