#include "commands/ClassifyCommand.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "commands/ImageClassifier.h"
#include "commands/ImageList.h"
#include "commands/LabelColours.h"
#include "commands/ModelInput.h"
#include "commands/PoolStart.h"
#include "commands/ProgressMeter.h"
#include "commands/ReadAhead.h"
#include "commands/UsageError.h"
#include "images/ForFile.h"
#include "images/ImageFiles.h"
#include "images/ImagePages.h"
#include "images/PixelImage.h"
#include "images/PngCodec.h"
#include "images/TiffWriter.h"
#include "io/FileError.h"
#include "io/OutputPaths.h"
#include "io/RunInputs.h"
#include "model/ModelFile.h"
#include "parallel/WorkerPool.h"

namespace tamrel {

namespace {

// The name of a path without its directory and its last extension.
std::string stemOf(const std::string& path) {
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        name.erase(dot);
    }
    return name;
}

std::string inDirectory(const std::string& directory, const std::string& name) {
    return directory == "." ? name : directory + "/" + name;
}

// The files that one image, or one page of a stack, writes: those of its stem in the output
// directory, `base`; the probabilities and the uncertainty only when asked for (empty otherwise).
struct Outputs {
    std::string labels;
    std::string colour;
    std::string probabilities;
    std::string uncertainty;

    std::vector<std::string> all() const {
        std::vector<std::string> paths;
        for (const std::string* path : {&labels, &colour, &probabilities, &uncertainty}) {
            if (!path->empty()) {
                paths.push_back(*path);
            }
        }
        return paths;
    }
};

Outputs outputsOf(const std::string& base, const ClassifyOptions& options) {
    return {base + "_labels.png", base + "_colour.png",
            options.probabilities ? base + "_probabilities.tif" : std::string(),
            options.uncertainty ? base + "_uncertainty.png" : std::string()};
}

// The stem of page `page` (from 0) of a stack of `pages` pages: STEM_pageK, K counted from 1 and
// padded with zeros to the digits of `pages`, so that the files sort in the order of the pages.
std::string pageStemOf(const std::string& stem, std::size_t page, std::size_t pages) {
    const std::string number = std::to_string(page + 1);
    return stem + "_page" + std::string(std::to_string(pages).size() - number.size(), '0') + number;
}

// The share of a list to classify: images i with i mod count == index.
struct Shard {
    std::size_t index = 0;
    std::size_t count = 1;
};

std::optional<std::size_t> wholeNumber(const std::string& text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

Shard shardOf(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    std::optional<std::size_t> index;
    std::optional<std::size_t> count;
    if (text == "slurm") {
        const char* id = std::getenv("SLURM_ARRAY_TASK_ID");
        const char* tasks = std::getenv("SLURM_ARRAY_TASK_COUNT");
        if (id == nullptr || tasks == nullptr) {
            throw UsageError(
                "--shard slurm needs SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT, "
                "which a Slurm array task has");
        }
        index = wholeNumber(id);
        count = wholeNumber(tasks);
        if (!index || !count || *count == 0 || *index >= *count) {
            throw UsageError("--shard slurm: SLURM_ARRAY_TASK_ID " + std::string(id) +
                             " and SLURM_ARRAY_TASK_COUNT " + tasks +
                             " are not a task of the array; the array must be numbered from 0");
        }
        return {*index, *count};
    }
    const auto slash = text.find('/');
    if (slash != std::string::npos) {
        index = wholeNumber(text.substr(0, slash));
        count = wholeNumber(text.substr(slash + 1));
    }
    if (!index || !count || *count == 0 || *index >= *count) {
        throw UsageError("--shard must be K/N with 0 <= K < N, or slurm, not '" + text + "'");
    }
    return {*index, *count};
}

// The PNG settings of the outputs, chosen by the sizes and times of every setting that README's
// performance section gives. Label images compress best unfiltered, in runs; colour images are
// written as their labels with the labels' colours as the palette, which takes a third of the
// bytes to compress; the uncertainty, a grey picture, with OpenCV's settings. zlib's level makes
// no difference to runs.
PngSettings labelPngSettings() {
    return PngSettings{1, PngFilter::none, PngStrategy::runLength};
}

// The colours of the label values that a label image holds: those of the model's labels, and
// black for the unclassified pixels of --interior-only.
std::vector<cv::Vec3b> coloursOfLabels(const ModelSettings& settings, std::uint32_t labelCount,
                                       bool interiorOnly) {
    std::vector<cv::Vec3b> colours;
    for (std::uint32_t label = 0; label < (interiorOnly ? 256 : labelCount); ++label) {
        colours.push_back(drawingColourOf(settings, label));
    }
    if (interiorOnly) {
        colours[ImageClassifier::unclassified] = cv::Vec3b(0, 0, 0);
    }
    return colours;
}

// The parts in which the memory of the probabilities is let go, by as many threads.
constexpr std::size_t probabilityReleaseParts = 4;

// Bytes of memory that are no longer read.
struct MemoryRange {
    unsigned char* begin;
    std::size_t bytes;
};

// Gives the whole pages of `range` back to the system, which makes them read as zeros if they
// are read again: what stays mapped until its owner frees it then costs little to free.
void releasePages(const MemoryRange& range) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = reinterpret_cast<std::uintptr_t>(range.begin);
    const std::uintptr_t first = (from + page - 1) / page * page;
    const std::uintptr_t last = (from + range.bytes) / page * page;
    if (page > 0 && last > first) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
}

FloatSamples floatSamplesOf(const std::string& format) {
    return format == "uint16"  ? FloatSamples::unit16
           : format == "uint8" ? FloatSamples::unit8
                               : FloatSamples::float32;
}

// Runs `work` of the probabilities' file at `path`: any failure of their encoding names the
// file.
void forProbabilities(const std::string& path, const std::function<void()>& work) {
    forFile(path, [&] {
        try {
            work();
        } catch (const std::invalid_argument&) {
            throw FileError(path, "cannot encode the probabilities as TIFF");
        } catch (const std::runtime_error& error) {
            if (dynamic_cast<const FileError*>(&error) != nullptr) {
                throw;
            }
            throw FileError(path, "cannot encode the probabilities as TIFF");
        }
    });
}

// The pieces of the probabilities' file that the pass encodes ahead of its writing at most.
constexpr std::size_t piecesAhead = 32;
// The pieces a thread takes at once, so that threads share the encoding.
constexpr std::size_t piecesAtOnce = 4;

// The probabilities' file of one classification, encoded while the image is classified: each
// piece of its strips once the rows it needs are final, by the thread that made them final,
// so that the file is mostly written when the pass ends. A failure is kept, to be thrown by
// the file's last task (PendingOutputs) in the order of the files.
class ProbabilityPages : public ImageClassifier::Listener {
  public:
    ProbabilityPages(std::string path, FloatSamples floats)
        : path(std::move(path)), floats(floats) {}

    void started(const Classification& result) override {
        try {
            forProbabilities(path, [&] { encoder.emplace(result.probabilities, path, floats); });
        } catch (const FileError&) {
            failure = std::current_exception();
            return;
        }
        final.assign(static_cast<std::size_t>(result.labels.rows), 0);
    }

    void rowsDone(int firstRow, int endRow) override {
        if (!encoder) {
            return;
        }
        bool releases = false;
        std::size_t first = 0;
        std::size_t end = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            std::fill(final.begin() + firstRow, final.begin() + endRow, 1);
            while (finalRows < final.size() && final[finalRows] != 0) {
                ++finalRows;
            }
            // No more pieces are encoded ahead of the writing than a few megabytes hold: the
            // writing of the file takes longer than their encoding.
            first = claimed;
            const std::size_t writable = encoder->piecesWritten() + piecesAhead;
            while (claimed < encoder->pieces() && claimed < writable &&
                   claimed < first + piecesAtOnce &&
                   static_cast<std::size_t>(encoder->rowsNeeded(claimed)) <= finalRows) {
                ++claimed;
            }
            end = claimed;
            releases = !released;
            released = true;
        }
        // The first thread here lets go of the pages of the file being replaced, which the
        // rename would otherwise wait for.
        if (releases) {
            encoder->releaseReplacedPages();
        }
        for (std::size_t piece = first; piece < end; ++piece) {
            encode(piece);
        }
    }

    // The pieces not yet claimed, claimed now; none without an encoder.
    std::pair<std::size_t, std::size_t> claimRest() {
        const std::lock_guard<std::mutex> lock(mutex);
        const std::size_t first = claimed;
        claimed = encoder ? encoder->pieces() : 0;
        return {first, claimed};
    }

    void encode(std::size_t piece) {
        try {
            forProbabilities(path, [&] { encoder->encodePiece(piece); });
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex);
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }

    // Once every piece is encoded: throws the first failure, or writes what is left and
    // replaces the file.
    void finish() {
        if (failure) {
            std::rethrow_exception(failure);
        }
        forProbabilities(path, [&] { encoder->finish(); });
    }

    void releaseBuffers() {
        if (encoder) {
            encoder->releaseBuffers();
        }
    }

    // Whether the encoder could not be set up, or a piece failed.
    bool failed() {
        const std::lock_guard<std::mutex> lock(mutex);
        return failure != nullptr;
    }

  private:
    const std::string path;
    const FloatSamples floats;
    std::optional<TiffPagesEncoder> encoder;
    // Guards what follows: which rows are final, how many from the top, which pieces have been
    // claimed, whether the replaced file's pages were let go, and the first failure.
    std::mutex mutex;
    std::vector<char> final;
    std::size_t finalRows = 0;
    std::size_t claimed = 0;
    bool released = false;
    std::exception_ptr failure;
};

// The files of one classified image, or page of a stack, written by background tasks of the
// pool while the next image is classified: each PNG file is a task, and so is each piece of the
// probabilities' strips that the pass did not encode, and then a last one that closes their
// file. Each file is replaced atomically on its own.
class PendingOutputs {
  public:
    PendingOutputs(Classification classified, Outputs outputs,
                   std::unique_ptr<ProbabilityPages> probabilityPages,
                   const std::vector<cv::Vec3b>& colours, WorkerPool& pool)
        : result(std::move(classified)),
          paths(std::move(outputs)),
          probabilities(std::move(probabilityPages)) {
        // Tasks posted before a failure to post the others must not outlive this.
        try {
            postTasks(colours, pool);
        } catch (...) {
            cancelAll();
            throw;
        }
    }
    // Files not yet written when the run ends early are left unwritten, those being written
    // are finished.
    ~PendingOutputs() { cancelAll(); }
    PendingOutputs(const PendingOutputs&) = delete;
    PendingOutputs& operator=(const PendingOutputs&) = delete;

    // Waits for every file to be written; then throws the first failure, in the order of the
    // files, whatever thread met it first.
    void finish() {
        std::exception_ptr first;
        for (const std::shared_ptr<BackgroundTask>& task : tasks) {
            try {
                task->wait();
            } catch (...) {
                if (!first) {
                    first = std::current_exception();
                }
            }
        }
        if (first) {
            std::rethrow_exception(first);
        }
    }

    // Once finish has returned or thrown, the label and uncertainty images the files were
    // written from, for a later image to be classified into.
    Classification takeImages() { return std::move(result); }

  private:
    void postTasks(const std::vector<cv::Vec3b>& colours, WorkerPool& pool) {
        const std::vector<MemoryRange> parts = probabilityParts();
        const bool failed = probabilities != nullptr && probabilities->failed();
        const auto [firstPiece, endPiece] = probabilities != nullptr && !failed
                                                ? probabilities->claimRest()
                                                : std::pair<std::size_t, std::size_t>{0, 0};
        remaining = 2 + (paths.uncertainty.empty() ? 0 : 1) +
                    (probabilities == nullptr ? 0
                     : failed                 ? 1
                                              : endPiece - firstPiece + 2 + parts.size());
        post(pool, [this] { writePng(paths.labels, result.labels, labelPngSettings()); });
        post(pool, [this, &colours] {
            writeIndexedPng(paths.colour, result.labels, colours, labelPngSettings());
        });
        if (!paths.uncertainty.empty()) {
            post(pool,
                 [this] { writePng(paths.uncertainty, result.uncertainty, openCvPngSettings()); });
        }
        if (probabilities == nullptr) {
            return;
        }
        if (failed) {
            // A failure of the pass's encoding, or of setting the encoder up, is the
            // probabilities' file's, thrown by its last task.
            post(pool, [this] { probabilities->finish(); });
            return;
        }
        const std::size_t first = tasks.size();
        for (std::size_t piece = firstPiece; piece < endPiece; ++piece) {
            post(pool, [this, piece] { probabilities->encode(piece); });
        }
        // Once every piece is encoded and written, the last task closes the file and waits for
        // the disk while the ones before it let go of the memory of the probabilities, in
        // parts that threads share (freeing 128 MB takes one thread 20 to 25 ms), and of the
        // pieces.
        const std::vector<std::shared_ptr<BackgroundTask>> pieces(tasks.begin() + first,
                                                                  tasks.end());
        const auto afterPieces = [pieces] {
            for (const std::shared_ptr<BackgroundTask>& piece : pieces) {
                piece->wait();
            }
        };
        for (const MemoryRange& part : parts) {
            post(pool, [afterPieces, part] {
                afterPieces();
                releasePages(part);
            });
        }
        post(pool, [this, afterPieces] {
            afterPieces();
            probabilities->releaseBuffers();
        });
        post(pool, [this, afterPieces] {
            afterPieces();
            probabilities->finish();
        });
    }

    // The memory of the probabilities, one block, in a few parts; none when the planes do not
    // lie one after another.
    std::vector<MemoryRange> probabilityParts() const {
        const std::vector<cv::Mat>& planes = result.probabilities;
        if (planes.empty()) {
            return {};
        }
        unsigned char* const begin = planes.front().data;
        unsigned char* end = begin;
        for (const cv::Mat& plane : planes) {
            if (!plane.isContinuous() || plane.data != end) {
                return {};
            }
            end += plane.total() * plane.elemSize();
        }
        std::vector<MemoryRange> parts;
        const auto bytes = static_cast<std::size_t>(end - begin);
        for (std::size_t part = 0; part < probabilityReleaseParts; ++part) {
            parts.push_back({begin + bytes * part / probabilityReleaseParts,
                             bytes * (part + 1) / probabilityReleaseParts -
                                 bytes * part / probabilityReleaseParts});
        }
        return parts;
    }

    // Posts `work` as one of the tasks; the last of them to end, done or failed, lets the
    // probabilities go, so that an image written holds no more than its label and uncertainty
    // images until it is settled.
    void post(WorkerPool& pool, std::function<void()> work) {
        tasks.push_back(pool.post([this, work = std::move(work)] {
            struct Counted {
                PendingOutputs& outputs;
                ~Counted() {
                    if (outputs.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                        outputs.probabilities.reset();
                        outputs.result.probabilities.clear();
                    }
                }
            } counted{*this};
            work();
        }));
    }

    // Cancels the tasks not yet claimed and waits for those running, the last posted first.
    void cancelAll() {
        for (auto task = tasks.rbegin(); task != tasks.rend(); ++task) {
            (*task)->cancel();
        }
    }

    Classification result;
    const Outputs paths;
    // The tasks that have not ended; the last to end lets `result` and `probabilities` go.
    std::atomic<std::size_t> remaining{0};
    std::unique_ptr<ProbabilityPages> probabilities;
    std::vector<std::shared_ptr<BackgroundTask>> tasks;
};

// An image read for classifying: its pages, and the outputs of each.
struct ReadImage {
    std::vector<PixelImage> pages;
    std::vector<Outputs> outputs;
};

// Images read ahead of the one classified. With one being classified and one being written,
// that makes four images' worth of memory at most beyond the model's.
constexpr std::size_t imagesReadAhead = 2;

// The results whose files are written at once: those of several images while their bytes
// together are no more than these, else one. Each file is written and synced by a task, so
// that small images, whose files take the disk longer than their classification takes the
// threads, are not written one image after another. The numbers do not depend on the threads,
// so that the messages of a run come in the same order for any.
constexpr std::size_t imagesWrittenAtOnce = 16;
constexpr std::size_t bytesWrittenAtOnce = std::size_t{1} << 20;

// The bytes of the images a classification holds.
std::size_t bytesOf(const Classification& result) {
    std::size_t bytes = result.labels.total() * result.labels.elemSize() +
                        result.uncertainty.total() * result.uncertainty.elemSize();
    for (const cv::Mat& plane : result.probabilities) {
        bytes += plane.total() * plane.elemSize();
    }
    return bytes;
}

}  // namespace

void refusePartialModel(const Model& model, const std::string& path) {
    const ModelSettings& settings = model.getSettings();
    if (settings.totalTrees) {
        throw FileError(
            path, "holds trees " + std::to_string(settings.firstTree) + " to " +
                      std::to_string(settings.firstTree + model.getForest().getTreeCount() - 1) +
                      " of a forest of " + std::to_string(*settings.totalTrees) +
                      ", trained with --tree-range; join the parts with tamrel merge");
    }
}

int runClassify(const ClassifyOptions& options, Console& console) {
    const Shard shard = shardOf(options.shard);
    if (options.probabilitiesFormat != "float32" && !options.probabilities) {
        throw UsageError("--probabilities-format " + options.probabilitiesFormat +
                         " needs --probabilities");
    }
    const FloatSamples floats = floatSamplesOf(options.probabilitiesFormat);
    const std::vector<std::string> images = imageList(options.images, options.listFile);
    if (images.empty()) {
        throw UsageError("expected at least one image to classify");
    }
    // The model's settings are read first and its forest once the first images are being
    // read for them: reading a large forest takes the thread tens of milliseconds. A model
    // whose settings do not read is read whole at once, which says what is wrong with it.
    std::optional<Model> readModel;
    // Read in turn when it is read before the pool is made; once the pool is made, its trees
    // are read at once by the pool's threads.
    const auto readWhole = [&](const TreeTasks& tasks) {
        readModel.emplace(ModelFile::read(options.model, tasks));
        refusePartialModel(*readModel, options.model);
        if (options.interiorOnly &&
            readModel->getForest().getLabelCount() > ImageClassifier::unclassified) {
            throw UsageError(
                "--interior-only marks unclassified pixels with 255, which is a label "
                "of this model");
        }
    };
    const std::optional<ModelSettings> early = ModelFile::settingsOf(options.model);
    if (!early) {
        readWhole({});
    }

    // Every image's outputs, named after its stem; two images of one stem would write the
    // same files.
    struct Job {
        std::string image;
        std::string stem;
    };
    std::vector<Job> jobs;
    std::map<std::string, std::string> stems;
    std::vector<std::string> inputs = images;
    inputs.push_back(options.model);
    if (!options.listFile.empty()) {
        inputs.push_back(options.listFile);
    }
    const std::string legendPath = inDirectory(options.outputDirectory, "legend.png");
    std::vector<std::string> outputs = {legendPath};
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::string& image = images[i];
        const std::string stem = stemOf(image);
        const auto [at, fresh] = stems.emplace(stem, image);
        if (!fresh) {
            throw UsageError(image + " and " + at->second + " have the same name, " + stem +
                             ", and would write the same files");
        }
        // Every shard checks the names of the whole list, and takes its share of it.
        if (i % shard.count != shard.index) {
            continue;
        }
        jobs.push_back({image, stem});
        for (const std::string& output :
             outputsOf(inDirectory(options.outputDirectory, stem), options).all()) {
            outputs.push_back(output);
        }
    }
    // Looked at once for the whole list, and for each stack's pages as it is read.
    const RunInputs runInputs(std::move(inputs));
    runInputs.refuseAsOutputs(outputs);

    // What the images are read for.
    const ModelSettings readFor = early ? *early : readModel->getSettings();
    WorkerPool pool(options.threads);
    warnOfThreadsNotStarted(pool, console);

    // Each image is read (ahead, by background tasks of the pool), classified by the pool's
    // threads, and written by background tasks while the next one is classified. Whatever the
    // threads, messages come in the order of the images: a failure to write an image is said
    // before anything of the next.
    const auto readImage = [&](std::size_t i) {
        const Job& job = jobs[i];
        ReadImage read;
        read.pages = readPagesFor(readFor, job.image);
        // A file of one page writes the outputs of its stem, a stack those of each page's.
        const std::size_t pages = read.pages.size();
        std::vector<std::string> pageOutputs;
        for (std::size_t page = 0; page < pages; ++page) {
            const std::string stem = pages == 1 ? job.stem : pageStemOf(job.stem, page, pages);
            const auto other = stems.find(stem);
            if (pages > 1 && other != stems.end()) {
                throw FileError(job.image, pageText(page, pages) + " would write " + stem +
                                               "_labels.png, which " + other->second +
                                               " writes; rename one of them");
            }
            read.outputs.push_back(outputsOf(inDirectory(options.outputDirectory, stem), options));
            for (const std::string& output : read.outputs.back().all()) {
                pageOutputs.push_back(output);
            }
        }
        runInputs.refuseAsOutputs(pageOutputs);
        return read;
    };
    ReadAhead<ReadImage> reader(pool, jobs.size(), imagesReadAhead, readImage);
    reader.start();
    if (!readModel) {
        readWhole(treeTasksOf(pool));
    }
    const Model& model = *readModel;
    // A model replaced between its two reads could ask for images of another kind than those
    // being read.
    const ModelSettings& settings = model.getSettings();
    if (settings.channels != readFor.channels || settings.inputBits != readFor.inputBits ||
        settings.keepAlpha != readFor.keepAlpha) {
        throw FileError(options.model, "changed while it was read; nothing was written");
    }
    const std::uint32_t labelCount = model.getForest().getLabelCount();
    const std::vector<cv::Vec3b> colours =
        coloursOfLabels(settings, labelCount, options.interiorOnly);
    // Made while the first images are read, the trees laid out for classifying by the pool's
    // threads: on one, a large forest takes tens of milliseconds.
    ImageClassifier::Options classifying;
    classifying.balanceLabels = !options.noBalance;
    classifying.interiorOnly = options.interiorOnly;
    classifying.probabilities = options.probabilities;
    classifying.uncertainty = options.uncertainty;
    const ImageClassifier classifier(model, classifying, pool);
    // The classifier keeps what it needs of the forest, and the legend is all that is made of
    // it later: the forest is let go meanwhile rather than at the end of the run, where the
    // thread freeing its nodes one by one would be the last one busy.
    const cv::Mat legend = legendOf(model);
    letGoOnPool(pool, readModel->releaseForest());

    std::size_t failed = 0;
    // The directory and the legend are made once an image has been read, so that a run that
    // can classify none writes nothing.
    bool legendWritten = false;
    ProgressMeter meter(console, "classify");
    // The files being written, oldest first, and whether an image's writing failed.
    struct Writing {
        std::unique_ptr<PendingOutputs> outputs;
        std::size_t image;
        std::size_t bytes;
    };
    std::deque<Writing> writing;
    std::size_t writingBytes = 0;
    std::vector<bool> writeFailed(jobs.size(), false);
    // The images of the last result settled, which the next image is classified into.
    Classification written;
    const auto settleOldest = [&] {
        Writing& oldest = writing.front();
        try {
            const Console::Timed timed(console, "write");
            oldest.outputs->finish();
        } catch (const FileError& error) {
            console.error(error.what());
            if (!writeFailed[oldest.image]) {
                writeFailed[oldest.image] = true;
                ++failed;
            }
        }
        written = oldest.outputs->takeImages();
        writingBytes -= oldest.bytes;
        writing.pop_front();
    };
    const auto settle = [&] {
        while (!writing.empty()) {
            settleOldest();
        }
    };
    // Settles the oldest files until a result of `bytes` can be written beside the others.
    const auto makeRoomFor = [&](std::size_t bytes) {
        while (!writing.empty() && (writing.size() >= imagesWrittenAtOnce ||
                                    writingBytes + bytes > std::max(bytes, bytesWrittenAtOnce))) {
            settleOldest();
        }
    };
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        std::optional<ReadImage> read;
        try {
            const Console::Timed timed(console, "read");
            read = reader.take(i);
        } catch (const FileError& error) {
            settle();
            console.error(error.what());
            ++failed;
            continue;
        }
        // A directory or legend that cannot be written ends the run.
        if (!legendWritten) {
            makeDirectories(options.outputDirectory);
            writePng(legendPath, legend);
            legendWritten = true;
        }
        std::vector<PixelImage>& pages = read->pages;
        for (std::size_t page = 0; page < pages.size(); ++page) {
            const cv::Mat& pixels = pages[page].pixels;
            std::string item =
                "image " + std::to_string(i + 1) + " of " + std::to_string(jobs.size());
            if (pages.size() > 1) {
                item += ", " + pageText(page, pages.size());
            }
            std::optional<Classification> result;
            // The probabilities' file is written while the image is classified.
            const Outputs& paths = read->outputs[page];
            std::unique_ptr<ProbabilityPages> probabilities;
            if (!paths.probabilities.empty()) {
                probabilities = std::make_unique<ProbabilityPages>(paths.probabilities, floats);
            }
            try {
                const Console::Timed timed(console, "classify");
                std::atomic<std::uint64_t>* progress = meter.begin(item, pixels.total());
                result = classifier.classify(pixels, pool, std::move(written), probabilities.get(),
                                             progress);
            } catch (const FileError& error) {
                meter.abandon();
                settle();
                console.error(error.what());
                ++failed;
                break;
            }
            meter.end();
            // What is classified no longer needs its pixels.
            letGoOnPool(pool, std::move(pages[page].pixels));
            // A page whose earlier page could not be written is not written either: the
            // earlier pages are settled first. The first page waits only for room among the
            // files being written.
            const std::size_t bytes = bytesOf(*result);
            if (page > 0) {
                settle();
            } else {
                makeRoomFor(bytes);
            }
            if (writeFailed[i]) {
                break;
            }
            writing.push_back(
                {std::make_unique<PendingOutputs>(std::move(*result), paths,
                                                  std::move(probabilities), colours, pool),
                 i, bytes});
            writingBytes += bytes;
        }
    }
    settle();
    meter.finish();
    if (failed > 0) {
        console.error("classify: " + std::to_string(failed) + " of " + std::to_string(jobs.size()) +
                      " images could not be classified" +
                      (legendWritten ? "" : "; nothing was written"));
        return 1;
    }
    return 0;
}

}  // namespace tamrel
