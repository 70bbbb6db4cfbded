#include "commands/TrainCommand.h"

#include <future>
#include <limits>
#include <optional>
#include <system_error>

#include "commands/ImagePairs.h"
#include "commands/ModelTrainer.h"
#include "commands/PoolStart.h"
#include "commands/TrainPlan.h"
#include "commands/UsageError.h"
#include "images/LabelImage.h"
#include "images/PixelImage.h"
#include "io/FileError.h"
#include "io/OutputPaths.h"
#include "model/ModelFile.h"
#include "parallel/WorkerPool.h"

namespace tamrel {

namespace {

// Reads and checks a pair; throws FileError naming the file at fault. It depends on nothing but
// its arguments, so that the next pair can be read while one is trained.
LoadedPair loadPair(const ImagePair& pair, const TrainOptions& options) {
    PixelImage image = readPixelImage(pair.image, options.keepAlpha);
    const cv::Mat labels = readLabelImage(pair.labels, options.allowLossyLabels);
    return decodedPair(pair, std::move(image), labels, options);
}

// The model to resume, refused when it cannot count one more sitting.
Model readResumed(const std::string& path) {
    Model model = ModelFile::read(path);
    const std::uint32_t sittings = model.getSettings().sittings;
    if (sittings == std::numeric_limits<std::uint32_t>::max()) {
        throw FileError(path, "has been trained " + std::to_string(sittings) +
                                  " times, the most a model records; it cannot be resumed once "
                                  "more");
    }
    return model;
}

// Reads the pairs one after another, the next one on a thread of its own while one is trained
// when there are threads to spare and the system will start one, and when it will not, as it
// is needed.
class PairReader final : public PairSource {
  public:
    PairReader(const std::vector<ImagePair>& pairs, const TrainOptions& options, bool ahead)
        : pairs(pairs), options(options), ahead(ahead) {}

    std::size_t size() const override { return pairs.size(); }
    // Pair i, read when it was started or now, once the next one has been started; throws
    // what reading it threw.
    LoadedPair take(std::size_t i) override {
        if (!next.valid()) {
            start(i);
        }
        std::future<LoadedPair> taken = std::move(next);
        try {
            LoadedPair pair = taken.get();
            start(i + 1);
            return pair;
        } catch (const FileError&) {
            start(i + 1);
            throw;
        }
    }

  private:
    // Starts reading pair i.
    void start(std::size_t i) {
        if (i >= pairs.size()) {
            return;
        }
        const auto load = [this, i] { return loadPair(pairs[i], options); };
        if (ahead) {
            try {
                next = std::async(std::launch::async, load);
                return;
            } catch (const std::system_error&) {
            }
        }
        next = std::async(std::launch::deferred, load);
    }

    const std::vector<ImagePair>& pairs;
    const TrainOptions& options;
    bool ahead;
    std::future<LoadedPair> next;
};

}  // namespace

int runTrain(const TrainOptions& given, Console& console) {
    const std::vector<ImagePair> pairs = imagePairs(given.pairArguments, given.listFile);
    std::vector<std::string> inputs;
    for (const ImagePair& pair : pairs) {
        inputs.push_back(pair.image);
        inputs.push_back(pair.labels);
    }
    if (!given.listFile.empty()) {
        inputs.push_back(given.listFile);
    }
    TrainOptions options = withPreset(given);
    std::optional<Model> resumed;
    if (!given.resume.empty()) {
        const bool replacing = sameFile(given.resume, given.output);
        if (replacing && !given.inPlace) {
            throw UsageError("-o " + given.output +
                             " is the model being resumed; pass --in-place to replace it");
        }
        if (given.inPlace && !replacing) {
            throw UsageError("--in-place replaces the model being resumed: -o must name it");
        }
        if (!given.inPlace) {
            inputs.push_back(given.resume);
        }
        resumed = readResumed(given.resume);
        options = resumingOptions(options, ResumedModel::of(*resumed, given.resume));
    } else if (given.inPlace) {
        throw UsageError("--in-place is for --resume");
    }
    refuseOutputsThatAreInputs(inputs, {options.output});
    WorkerPool pool(options.threads);
    warnOfThreadsNotStarted(pool, console);

    const bool resuming = resumed.has_value();
    PairReader reader(pairs, options, pool.size() > 1);
    TrainedPairs trained =
        trainOnPairs(options, std::move(resumed), reader, console, pool,
                     [&](const FileError& error) { console.error(error.what()); });
    const std::uint64_t pixels = trained.pixels;
    if (trained.failed > 0) {
        console.error("train: " + std::to_string(trained.failed) + " of " +
                      std::to_string(pairs.size()) + " pairs could not be used; " + options.output +
                      " was not written");
        return 1;
    }
    const Model& model = *trained.model;
    {
        const Console::Timed timed(console, "write");
        ModelFile::write(model, options.output);
    }
    const std::string trees = std::to_string(model.getForest().getTreeCount()) + " trees";
    const std::string counted = std::to_string(pixels) + " pixels of " +
                                std::to_string(pairs.size()) +
                                (pairs.size() == 1 ? " pair" : " pairs");
    console.note((resuming ? "trained " + trees + " further on " + counted + ", " +
                                 std::to_string(model.getSettings().samples) + " pixels in all"
                           : "trained " + trees + " on " + counted) +
                 " (seed " + std::to_string(*model.getSettings().seed) + "); wrote " +
                 options.output);
    return 0;
}

}  // namespace tamrel
