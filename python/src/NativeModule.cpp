// The native part of the Python package tamrel: models trained and used on NumPy arrays through
// the library of the command line, trainOnPairs and ImageClassifier, so that a model from
// arrays is the model `tamrel train` writes from the same pixels in files. The estimator around
// it, with its parameters and their checks, is tamrel/_classifier.py.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ArrayInput.h"
#include "Interruptible.h"
#include "Pools.h"
#include "commands/ClassifyCommand.h"
#include "commands/Console.h"
#include "commands/ImageClassifier.h"
#include "commands/InfoCommand.h"
#include "commands/ModelInput.h"
#include "commands/ModelTrainer.h"
#include "commands/PoolStart.h"
#include "commands/TrainPlan.h"
#include "commands/UsageError.h"
#include "forest/LabelCounts.h"
#include "forestfile/ForestFileError.h"
#include "forestfile/ForestFormat.h"
#include "histogram/HistogramOperationError.h"
#include "images/ForFile.h"
#include "images/ImageFiles.h"
#include "io/FileError.h"
#include "model/ModelFile.h"
#include "parallel/WorkerPool.h"

namespace py = pybind11;

namespace tamrel::python {

namespace {

// How messages call a model trained in memory, where the command line names its file.
const char* const modelInMemory = "the model";

// Python's words for the options that messages of the commands name: --split-candidates is
// the parameter split_candidates.
std::string pythonWords(const std::string& text) {
    std::string words;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool option = text.compare(i, 2, "--") == 0 && i + 2 < text.size() &&
                            std::islower(static_cast<unsigned char>(text[i + 2])) != 0 &&
                            (i == 0 || text[i - 1] == ' ' || text[i - 1] == '(');
        if (!option) {
            words += text[i];
            continue;
        }
        for (i += 2; i < text.size() &&
                     (std::islower(static_cast<unsigned char>(text[i])) != 0 || text[i] == '-');
             ++i) {
            words += text[i] == '-' ? '_' : text[i];
        }
        --i;
    }
    return words;
}

// Runs `work` with the library's failures raised as Python's exceptions: arguments and their
// contents as TypeError or ValueError, in the sentence that the commands would write, and
// anything else as RuntimeError or MemoryError.
template <typename Work>
decltype(auto) translated(Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (const py::error_already_set&) {
        throw;
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const ArgumentTypeError& error) {
        throw py::type_error(error.what());
    } catch (const ArgumentValueError& error) {
        throw py::value_error(error.what());
    } catch (const UsageError& error) {
        throw py::value_error(pythonWords(error.what()));
    } catch (const FileError& error) {
        // The arrays, named as the command line names files.
        throw py::value_error(error.what());
    } catch (const ForestFileError& error) {
        throw py::value_error(error.what());
    } catch (const HistogramOperationError&) {
        throw py::value_error("the model's leaf histograms do not match its label count");
    } catch (const cv::Exception& error) {
        throw std::runtime_error(openCvProblem(error));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    } catch (const std::exception& error) {
        throw std::runtime_error(pythonWords(error.what()));
    }
}

// Raises an OSError with `text`.
[[noreturn]] void raiseOsError(const std::string& text) {
    PyErr_SetString(PyExc_OSError, text.c_str());
    throw py::error_already_set();
}

// The warnings a console wrote, given to Python's warnings, without the commands' prefix.
void warnOf(const std::string& written) {
    const std::string prefix = "tamrel: warning: ";
    std::istringstream lines(written);
    std::string line;
    while (std::getline(lines, line)) {
        // A progress line rewrites itself after carriage returns; what counts is the last part.
        const auto rewritten = line.rfind('\r');
        if (rewritten != std::string::npos) {
            line.erase(0, rewritten + 1);
        }
        if (line.compare(0, prefix.size(), prefix) == 0) {
            const std::string text = pythonWords(line.substr(prefix.size()));
            if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 2) != 0) {
                throw py::error_already_set();
            }
        }
    }
}

std::string shapeText(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        text += (axis == 0 ? "" : ", ") + std::to_string(array.shape(axis));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

std::string dtypeText(const py::array& array) {
    return py::str(array.dtype());
}

ArrayLayout layoutOf(const py::array& array) {
    ArrayLayout layout;
    layout.data = static_cast<const std::uint8_t*>(array.data());
    layout.rows = static_cast<int>(array.shape(0));
    layout.columns = static_cast<int>(array.shape(1));
    layout.channels = array.ndim() == 3 ? static_cast<int>(array.shape(2)) : 1;
    layout.itemSize = static_cast<std::size_t>(array.itemsize());
    layout.strides[0] = array.strides(0);
    layout.strides[1] = array.strides(1);
    layout.strides[2] =
        array.ndim() == 3 ? array.strides(2) : static_cast<std::ptrdiff_t>(layout.itemSize);
    layout.isSigned = array.dtype().kind() == 'i';
    return layout;
}

// The layout of an image array, refused with a sentence naming `name` unless it is one: 2-D
// (height x width) or 3-D (height x width x 1 to 4 channels), of uint8 or uint16 samples, at
// least one pixel and at most as many as an image file may hold.
ArrayLayout imageLayout(const py::array& array, const std::string& name) {
    const char kind = array.dtype().kind();
    if (kind != 'u' || (array.itemsize() != 1 && array.itemsize() != 2)) {
        throw ArgumentTypeError(name + " must hold uint8 or uint16 samples, not " +
                                dtypeText(array));
    }
    if (array.ndim() != 2 && array.ndim() != 3) {
        throw ArgumentValueError(name +
                                 " must be 2-D (height x width) or 3-D (height x width x 1 to 4 "
                                 "channels), not of shape " +
                                 shapeText(array));
    }
    if (array.ndim() == 3 && (array.shape(2) < 1 || array.shape(2) > 4)) {
        throw ArgumentValueError(name + " must have 1 to 4 channels (grey, grey and alpha, RGB, " +
                                 "RGBA) in its last axis, not " + std::to_string(array.shape(2)) +
                                 " of shape " + shapeText(array));
    }
    const auto rows = static_cast<std::uint64_t>(array.shape(0));
    const auto columns = static_cast<std::uint64_t>(array.shape(1));
    if (rows == 0 || columns == 0) {
        throw ArgumentValueError(name + " must have at least one pixel, not shape " +
                                 shapeText(array));
    }
    if (rows > maxImagePixels / columns) {
        throw ArgumentValueError(name + " of " + std::to_string(columns) + " x " +
                                 std::to_string(rows) + " pixels is larger than the limit of " +
                                 std::to_string(maxImagePixels) + " pixels");
    }
    return layoutOf(array);
}

// The layout of the labels of an image of layout `image`, refused with a sentence naming
// `name` unless they are whole numbers of the image's height and width.
ArrayLayout labelLayout(const py::array& array, const std::string& name, const ArrayLayout& image) {
    const char kind = array.dtype().kind();
    if (kind != 'u' && kind != 'i') {
        throw ArgumentTypeError(name + " must hold whole numbers (an integer dtype), not " +
                                dtypeText(array));
    }
    const bool oneChannel = array.ndim() == 2 || (array.ndim() == 3 && array.shape(2) == 1);
    const std::string expected =
        "(" + std::to_string(image.rows) + ", " + std::to_string(image.columns) + ")";
    if (!oneChannel || array.shape(0) != image.rows || array.shape(1) != image.columns) {
        throw ArgumentValueError(name + " must have the shape of its image, " + expected +
                                 ", not " + shapeText(array));
    }
    return layoutOf(array);
}

// A model with what using it takes: the classifier, made once, on first use, from whichever
// thread asks first. It never changes: training makes a new one.
class NativeModel {
  public:
    NativeModel(Model model, std::string name) : model(std::move(model)), name(std::move(name)) {}
    NativeModel(const NativeModel&) = delete;
    NativeModel& operator=(const NativeModel&) = delete;

    const Model& getModel() const { return model; }
    // How messages call it: its file, or "the model".
    const std::string& getName() const { return name; }

    const ImageClassifier& classifier() const {
        std::call_once(made, [this] {
            classifying = std::make_unique<ImageClassifier>(model, ImageClassifier::Options{});
        });
        return *classifying;
    }

    // The labels that classifying gives: those that training saw, or every label when the
    // label counts do not tell.
    std::vector<std::uint32_t> classes() const {
        std::vector<std::uint32_t> labels =
            LabelCounts::trainedLabels(model.getForest().getLabelHistogram());
        if (labels.empty()) {
            for (std::uint32_t label = 0; label < model.getForest().getLabelCount(); ++label) {
                labels.push_back(label);
            }
        }
        return labels;
    }

  private:
    Model model;
    std::string name;
    mutable std::once_flag made;
    mutable std::unique_ptr<ImageClassifier> classifying;
};

// The parameters of a training, as the estimator holds them.
struct TrainParameters {
    std::uint32_t trees = TrainOptions{}.trees;
    std::uint32_t depth = TrainOptions{}.depth;
    std::uint32_t patch = TrainOptions{}.patch;
    std::string features = "patch";
    std::optional<std::uint32_t> splitCandidates;
    std::optional<std::uint32_t> splitAfter;
    bool bagging = false;
    std::optional<std::string> preset;
    std::optional<std::uint64_t> seed;
    unsigned threads = 1;
    std::optional<std::uint32_t> ignore;
};

// The whole options of training on arrays with `parameters`, through the rules of `tamrel
// train` (TrainPlan): a parameter at its default counts as not given, as an option left out
// does, so that a preset sets it. Training `resumed` further, every parameter, a preset's
// included, is what the model must already have, as if each was given to --resume.
TrainOptions plannedOptions(const TrainParameters& parameters, const NativeModel* resumed) {
    const TrainOptions defaults;
    TrainOptions given;
    given.output = modelInMemory;
    given.trees = parameters.trees;
    given.treesGiven = parameters.trees != defaults.trees;
    given.depth = parameters.depth;
    given.depthGiven = parameters.depth != defaults.depth;
    given.patch = parameters.patch;
    given.patchGiven = parameters.patch != defaults.patch;
    given.features = parameters.features == nameOf(FeatureKind::patch) ? "" : parameters.features;
    given.splitCandidates = parameters.splitCandidates;
    given.splitAfter = parameters.splitAfter;
    given.bagging = parameters.bagging;
    given.preset = parameters.preset.value_or("");
    given.seed = parameters.seed;
    given.ignore = parameters.ignore;
    given.threads = parameters.threads;
    TrainOptions options = withPreset(given);
    // What a new model's options say of its trees, refused now if they contradict.
    treeRangeOf(options);
    featureKindOf(options);
    growthOf(options);
    if (resumed == nullptr) {
        return options;
    }
    options.preset.clear();
    options.treesGiven = options.depthGiven = options.patchGiven = true;
    if (options.features.empty()) {
        options.features = nameOf(FeatureKind::patch);
    }
    options.resume = resumed->getName();
    return resumingOptions(options, ResumedModel::of(resumed->getModel(), resumed->getName()));
}

// The pairs of arrays of a training, converted for the library one at a time as training
// reaches them.
class ArrayPairs final : public PairSource {
  public:
    ArrayPairs(const std::vector<ArrayLayout>& images, const std::vector<ArrayLayout>& labels,
               const std::vector<ImagePair>& names, const TrainOptions& options, WorkerPool& pool)
        : images(images), labels(labels), names(names), options(options), pool(pool) {}

    std::size_t size() const override { return images.size(); }
    std::vector<LoadedPair> take(std::size_t i) override {
        PixelImage image = pixelsOf(images[i], options.keepAlpha, pool);
        // Said once before training, in Python's words.
        image.droppedAlpha = false;
        const cv::Mat labelled = labelsOf(labels[i], names[i].labels, pool);
        std::vector<LoadedPair> pages;
        pages.push_back(decodedPair(names[i], std::move(image), labelled, options, &pool));
        return pages;
    }

  private:
    const std::vector<ArrayLayout>& images;
    const std::vector<ArrayLayout>& labels;
    const std::vector<ImagePair>& names;
    const TrainOptions& options;
    WorkerPool& pool;
};

Model copyOf(const Model& model) {
    return Model(model.getSettings(), std::make_unique<RandomizedForest>(model.getForest()));
}

// Trains a new model on the pairs of arrays, or `resumed` further, which stays as it was.
std::shared_ptr<NativeModel> train(const std::vector<py::array>& images,
                                   const std::vector<py::array>& labels,
                                   const std::vector<std::string>& imageNames,
                                   const std::vector<std::string>& labelNames,
                                   const TrainParameters& parameters,
                                   const std::shared_ptr<NativeModel>& resumed) {
    return translated([&] {
        if (images.size() != labels.size() || images.size() != imageNames.size() ||
            labels.size() != labelNames.size()) {
            throw ArgumentValueError(
                "fit takes as many label arrays as images: " + std::to_string(images.size()) +
                " images, " + std::to_string(labels.size()) + " label arrays");
        }
        if (images.empty()) {
            throw ArgumentValueError("fit takes at least one image and its labels");
        }
        std::vector<ArrayLayout> imageLayouts;
        std::vector<ArrayLayout> labelLayouts;
        std::vector<ImagePair> names;
        for (std::size_t i = 0; i < images.size(); ++i) {
            imageLayouts.push_back(imageLayout(images[i], imageNames[i]));
            labelLayouts.push_back(labelLayout(labels[i], labelNames[i], imageLayouts.back()));
            names.push_back({imageNames[i], labelNames[i]});
        }
        const TrainOptions options = plannedOptions(parameters, resumed.get());
        for (std::size_t i = 0; i < images.size(); ++i) {
            const int channels = imageLayouts[i].channels;
            if ((channels == 2 || channels == 4) && !options.keepAlpha) {
                warnOf("tamrel: warning: " + imageNames[i] +
                       ": the alpha channel is dropped; tamrel trains on grey or colour "
                       "(said once)\n");
                break;
            }
        }
        // Warnings are gathered and handed to Python's warnings; no progress line is drawn.
        std::ostringstream written;
        Console console(written, false, false, false, false);
        const LentPool lent = poolFor(options.threads);
        WorkerPool& pool = *lent;
        warnOfThreadsNotStarted(pool, console);
        TrainedPairs trained = runInterruptibly(pool, [&] {
            std::optional<Model> further;
            if (resumed) {
                further = copyOf(resumed->getModel());
            }
            ArrayPairs pairs(imageLayouts, labelLayouts, names, options, pool);
            return trainOnPairs(options, std::move(further), pairs, console, pool,
                                [](const FileError&) { throw; });
        });
        warnOf(written.str());
        return std::make_shared<NativeModel>(std::move(*trained.model), modelInMemory);
    });
}

// An array over the memory of `owner`, which it keeps alive.
template <typename Sample>
py::array_t<Sample> arrayOver(const cv::Mat& owner, std::vector<py::ssize_t> shape,
                              std::vector<py::ssize_t> strides) {
    auto* kept = new cv::Mat(owner);
    const py::capsule base(kept, [](void* mat) { delete static_cast<cv::Mat*>(mat); });
    return py::array_t<Sample>(std::move(shape), std::move(strides),
                               reinterpret_cast<const Sample*>(kept->data), base);
}

// Classifies an image array: its labels, and when asked for, the probabilities of the
// trained labels (a height x width x labels view of planes) and the uncertainty.
py::tuple classify(const NativeModel& native, const py::array& image, bool probabilities,
                   bool uncertainty, unsigned threads) {
    return translated([&] {
        const ArrayLayout layout = imageLayout(image, "image");
        const Model& model = native.getModel();
        refusePartialModel(model, native.getName());
        const LentPool lent = poolFor(threads);
        WorkerPool& pool = *lent;
        const Classification result = runInterruptibly(pool, [&] {
            const PixelImage pixels = pixelsOf(layout, model.getSettings().keepAlpha, pool);
            checkImageFor(model.getSettings(), pixels.pixels, "image");
            ImageClassifier::Outputs outputs;
            if (probabilities) {
                outputs.probabilities = native.classes();
            }
            outputs.uncertainty = uncertainty;
            return native.classifier().classify(pixels.pixels, pool, outputs);
        });
        const py::ssize_t rows = result.labels.rows;
        const py::ssize_t columns = result.labels.cols;
        const py::object labels = arrayOver<std::uint8_t>(
            result.labels, {rows, columns}, {static_cast<py::ssize_t>(result.labels.step), 1});
        py::object planes = py::none();
        if (probabilities) {
            const auto plane = static_cast<py::ssize_t>(rows * columns * sizeof(float));
            planes = arrayOver<float>(
                result.probabilities.front(),
                {rows, columns, static_cast<py::ssize_t>(result.probabilities.size())},
                {columns * static_cast<py::ssize_t>(sizeof(float)), sizeof(float), plane});
        }
        py::object entropy = py::none();
        if (uncertainty) {
            entropy =
                arrayOver<std::uint8_t>(result.uncertainty, {rows, columns},
                                        {static_cast<py::ssize_t>(result.uncertainty.step), 1});
        }
        return py::make_tuple(labels, planes, entropy);
    });
}

// Reads a model file, or a forest file of the two-image run: OSError when it cannot be read,
// ValueError when it is not a model.
std::shared_ptr<NativeModel> load(const std::string& path) {
    return translated([&] {
        try {
            const py::gil_scoped_release released;
            // Its trees are read at once by a pool of every processor.
            const LentPool lent = poolFor(WorkerPool::availableProcessors());
            return std::make_shared<NativeModel>(ModelFile::read(path, treeTasksOf(*lent)), path);
        } catch (const ForestFileError& error) {
            if (error.getLine() == 0) {
                raiseOsError(error.what());
            }
            throw;
        }
    });
}

// Writes the model file, atomically; OSError when it cannot be written.
void save(const NativeModel& native, const std::string& path) {
    translated([&] {
        try {
            const py::gil_scoped_release released;
            ModelFile::write(native.getModel(), path);
        } catch (const FileError& error) {
            raiseOsError(error.what());
        }
    });
}

py::bytes bytesOf(const NativeModel& native) {
    std::ostringstream out;
    ModelFile::write(native.getModel(), out);
    return py::bytes(out.str());
}

std::shared_ptr<NativeModel> fromBytes(const py::bytes& bytes) {
    return translated([&] {
        std::istringstream in{std::string(bytes)};
        return std::make_shared<NativeModel>(ModelFile::read(in, "the pickled model"),
                                             modelInMemory);
    });
}

}  // namespace

}  // namespace tamrel::python

PYBIND11_MODULE(_native, module) {
    using namespace tamrel;
    using namespace tamrel::python;
    module.doc() =
        "The native part of tamrel: models trained and used on NumPy arrays with the library "
        "of the command line. Use tamrel.PixelClassifier.";
    module.attr("VERSION") = TAMREL_VERSION;
    const TrainOptions defaults;
    py::dict defaultParameters;
    defaultParameters["trees"] = defaults.trees;
    defaultParameters["depth"] = defaults.depth;
    defaultParameters["patch"] = defaults.patch;
    defaultParameters["split_after"] = defaultSplitAfter;
    module.attr("DEFAULTS") = defaultParameters;
    py::dict bounds;
    bounds["trees"] = py::make_tuple(1, maxTrees);
    bounds["depth"] = py::make_tuple(1, ForestFormat::maxDepth);
    bounds["patch"] = py::make_tuple(smallestPatch, largestPatch);
    bounds["split_candidates"] = py::make_tuple(1, maxSplitCandidates);
    bounds["split_after"] = py::make_tuple(1, std::numeric_limits<std::uint32_t>::max());
    bounds["seed"] = py::make_tuple(0, std::numeric_limits<std::uint64_t>::max());
    bounds["threads"] = py::make_tuple(1, maxThreads);
    bounds["ignore"] = py::make_tuple(0, maxIgnoreValue);
    module.attr("BOUNDS") = bounds;
    module.def("available_processors", &WorkerPool::availableProcessors,
               "The processors this process may run on.");

    py::class_<NativeModel, std::shared_ptr<NativeModel>>(module, "NativeModel")
        .def("classify", &classify, py::arg("image"), py::arg("probabilities"),
             py::arg("uncertainty"), py::arg("threads"))
        .def("classes", &NativeModel::classes)
        .def("info_json",
             [](const NativeModel& native) { return modelInfoJson(native.getModel()); })
        .def("save", &save, py::arg("path"))
        .def("to_bytes", &bytesOf)
        .def("keeps_alpha",
             [](const NativeModel& native) { return native.getModel().getSettings().keepAlpha; });
    module.def("load", &load, py::arg("path"));
    module.def("from_bytes", &fromBytes, py::arg("data"));
    module.def(
        "train",
        [](const std::vector<py::array>& images, const std::vector<py::array>& labels,
           const std::vector<std::string>& imageNames, const std::vector<std::string>& labelNames,
           const std::shared_ptr<NativeModel>& resumed, std::uint32_t trees, std::uint32_t depth,
           std::uint32_t patch, const std::string& features,
           std::optional<std::uint32_t> splitCandidates, std::optional<std::uint32_t> splitAfter,
           bool bagging, std::optional<std::string> preset, std::optional<std::uint64_t> seed,
           unsigned threads, std::optional<std::uint32_t> ignore) {
            TrainParameters parameters;
            parameters.trees = trees;
            parameters.depth = depth;
            parameters.patch = patch;
            parameters.features = features;
            parameters.splitCandidates = splitCandidates;
            parameters.splitAfter = splitAfter;
            parameters.bagging = bagging;
            parameters.preset = std::move(preset);
            parameters.seed = seed;
            parameters.threads = threads;
            parameters.ignore = ignore;
            return train(images, labels, imageNames, labelNames, parameters, resumed);
        },
        py::arg("images"), py::arg("labels"), py::arg("image_names"), py::arg("label_names"),
        py::arg("resumed").none(true), py::arg("trees"), py::arg("depth"), py::arg("patch"),
        py::arg("features"), py::arg("split_candidates").none(true),
        py::arg("split_after").none(true), py::arg("bagging"), py::arg("preset").none(true),
        py::arg("seed").none(true), py::arg("threads"), py::arg("ignore").none(true));
}
