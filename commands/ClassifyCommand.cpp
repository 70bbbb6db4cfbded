#include "commands/ClassifyCommand.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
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

// The files of one classified image, or page of a stack, written by background tasks of the
// pool while the next image is classified: each PNG file is a task, and so is each piece of the
// probabilities' strips, which are compressed apart and written into their file in order as
// they are ready, and then a last one that closes the file. Each file is replaced atomically on
// its own.
class PendingOutputs {
  public:
    PendingOutputs(Classification classified, Outputs outputs, FloatSamples floats,
                   const std::vector<cv::Vec3b>& colours, WorkerPool& pool)
        : result(std::move(classified)), paths(std::move(outputs)) {
        // Tasks posted before a failure to post the others must not outlive this.
        try {
            postTasks(floats, colours, pool);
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

  private:
    void postTasks(FloatSamples floats, const std::vector<cv::Vec3b>& colours, WorkerPool& pool) {
        // A failure to set the encoder up is the first of the probabilities' file, thrown by
        // its last task.
        std::exception_ptr encoderFailed;
        if (!paths.probabilities.empty()) {
            try {
                forProbabilities(
                    [&] { pages.emplace(result.probabilities, paths.probabilities, floats); });
            } catch (const FileError&) {
                encoderFailed = std::current_exception();
            }
        }
        const std::vector<MemoryRange> parts = probabilityParts();
        remaining = 2 + (paths.uncertainty.empty() ? 0 : 1) +
                    (paths.probabilities.empty() ? 0
                     : encoderFailed             ? 1
                                                 : pages->pieces() + 3 + parts.size());
        post(pool, [this] { writePng(paths.labels, result.labels, labelPngSettings()); });
        post(pool, [this, &colours] {
            writeIndexedPng(paths.colour, result.labels, colours, labelPngSettings());
        });
        if (!paths.uncertainty.empty()) {
            post(pool,
                 [this] { writePng(paths.uncertainty, result.uncertainty, openCvPngSettings()); });
        }
        if (paths.probabilities.empty()) {
            return;
        }
        if (encoderFailed) {
            post(pool, [encoderFailed] { std::rethrow_exception(encoderFailed); });
            return;
        }
        const std::size_t first = tasks.size();
        for (std::size_t piece = 0; piece < pages->pieces(); ++piece) {
            post(pool, [this, piece] { forProbabilities([&] { pages->encodePiece(piece); }); });
        }
        // Posted after its pieces, which the pool's threads take first: a thread that has done
        // its last piece while the file is still being written lets go of the earlier file's
        // pages. Whatever is left of the pieces when the others run, they run themselves. Once
        // every piece is encoded and written, the last one closes the file and waits for the
        // disk while the ones before it let go of the memory of the probabilities, in parts
        // that threads share (freeing 128 MB takes one thread 20 to 25 ms), and of the pieces.
        const std::vector<std::shared_ptr<BackgroundTask>> pieces(tasks.begin() + first,
                                                                  tasks.end());
        const auto afterPieces = [pieces] {
            for (const std::shared_ptr<BackgroundTask>& piece : pieces) {
                piece->wait();
            }
        };
        post(pool, [this] { pages->releaseReplacedPages(); });
        for (const MemoryRange& part : parts) {
            post(pool, [afterPieces, part] {
                afterPieces();
                releasePages(part);
            });
        }
        post(pool, [this, afterPieces] {
            afterPieces();
            pages->releaseBuffers();
        });
        post(pool, [this, afterPieces] {
            afterPieces();
            forProbabilities([&] { pages->finish(); });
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
    // classification go, so that an image written holds no memory until it is settled.
    void post(WorkerPool& pool, std::function<void()> work) {
        tasks.push_back(pool.post([this, work = std::move(work)] {
            struct Counted {
                PendingOutputs& outputs;
                ~Counted() {
                    if (outputs.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                        outputs.pages.reset();
                        outputs.result = Classification();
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

    // Runs `work` of the probabilities' file: any failure of their encoding names the file.
    void forProbabilities(const std::function<void()>& work) const {
        const std::string& path = paths.probabilities;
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

    Classification result;
    const Outputs paths;
    // The tasks that have not ended; the last to end lets `result` and `pages` go.
    std::atomic<std::size_t> remaining{0};
    std::optional<TiffPagesEncoder> pages;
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
    const auto readWhole = [&] {
        readModel.emplace(ModelFile::read(options.model));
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
        readWhole();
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
    refuseOutputsThatAreInputs(inputs, outputs);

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
        refuseOutputsThatAreInputs(inputs, pageOutputs);
        return read;
    };
    ReadAhead<ReadImage> reader(pool, jobs.size(), imagesReadAhead, readImage);
    reader.start();
    if (!readModel) {
        readWhole();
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

    std::size_t failed = 0;
    // The directory and the legend are made once an image has been read, so that a run that
    // can classify none writes nothing.
    bool legendWritten = false;
    ProgressMeter meter(console, "classify");
    // The files being written, of image `writingImage`, and whether an image's writing failed.
    std::unique_ptr<PendingOutputs> writing;
    std::size_t writingImage = 0;
    std::vector<bool> writeFailed(jobs.size(), false);
    const auto settle = [&] {
        if (writing == nullptr) {
            return;
        }
        try {
            const Console::Timed timed(console, "write");
            writing->finish();
        } catch (const FileError& error) {
            console.error(error.what());
            if (!writeFailed[writingImage]) {
                writeFailed[writingImage] = true;
                ++failed;
            }
        }
        writing.reset();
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
            writePng(legendPath, legendOf(model));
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
            try {
                const Console::Timed timed(console, "classify");
                result = classifier.classify(pixels, pool, meter.begin(item, pixels.total()));
            } catch (const FileError& error) {
                meter.abandon();
                settle();
                console.error(error.what());
                ++failed;
                break;
            }
            meter.end();
            // What is classified no longer needs its pixels.
            pages[page].pixels.release();
            settle();
            // A page whose earlier page could not be written is not written either.
            if (writeFailed[i]) {
                break;
            }
            writing = std::make_unique<PendingOutputs>(std::move(*result), read->outputs[page],
                                                       floats, colours, pool);
            writingImage = i;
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
