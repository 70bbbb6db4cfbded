/*
 * Keeps a labelling session: pictures, labels and a log of strokes, in memory and in the session's
 * directory, with a model trained on what is painted. A change takes `lock`, checks the request,
 * writes the files, and only then updates the memory and raises `version`; where painted pixels or
 * a label's looks changed it trains, and it ends by publishing a view. Tiles of the model and
 * suggestions work from that published view, so they need `viewLock` for a moment but not `lock`.
 * Where locks nest, the order is `lock`, then `poolLock`, then `viewLock`.
 */
#include "labeller/LabelSession.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "commands/ClassifyCommand.h"
#include "commands/Console.h"
#include "commands/ImagePairs.h"
#include "commands/ModelInput.h"
#include "commands/ModelTrainer.h"
#include "commands/PaintedLabels.h"
#include "commands/TrainPlan.h"
#include "commands/UsageError.h"
#include "forest/ClockSeed.h"
#include "images/ImageFiles.h"
#include "io/AtomicFile.h"
#include "io/FileError.h"
#include "io/InputFile.h"
#include "labeller/RequestError.h"
#include "labels/LabelPalette.h"
#include "model/ModelFile.h"

namespace tamrel {

namespace {

// Compared whole when a session is opened: a session.json with another text here is refused, so a
// change to what the file holds needs a new text.
constexpr const char* sessionFormat = "tamrel label session 1";

// Makes paths comparable as text: started in /data, "pics/../a.png" becomes "/data/a.png".
// lexically_normal does not look at the disk, so symbolic links stay as they are written.
std::string absolute(const std::string& path) {
    return std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
}

// The training settings of a session as session.json records them.
nlohmann::json settingsJson(const TrainOptions& options) {
    // The seed is left out, as session.json holds it beside the settings and openSession compares
    // it apart. The "Given" flags are kept so that settingArguments can repeat just what was
    // given. A new setting has to be added here, in settingsOf and in settingArguments, or a
    // reopened session or the printed command would train differently.
    nlohmann::json json = {{"trees", options.trees},           {"depth", options.depth},
                           {"patch", options.patch},           {"treesGiven", options.treesGiven},
                           {"depthGiven", options.depthGiven}, {"patchGiven", options.patchGiven},
                           {"features", options.features},     {"preset", options.preset},
                           {"bagging", options.bagging},       {"keepAlpha", options.keepAlpha}};
    // An unset optional becomes JSON null, which settingsOf leaves unset again. The key is written
    // either way, since at() throws on a missing one.
    json["splitCandidates"] =
        options.splitCandidates ? nlohmann::json(*options.splitCandidates) : nlohmann::json();
    json["splitAfter"] =
        options.splitAfter ? nlohmann::json(*options.splitAfter) : nlohmann::json();
    return json;
}

// The inverse of settingsJson. at() and get() throw nlohmann's exceptions for a missing key or a
// wrong type, which openSession turns into a FileError on session.json.
TrainOptions settingsOf(const nlohmann::json& json) {
    TrainOptions options;
    options.trees = json.at("trees").get<std::uint32_t>();
    options.depth = json.at("depth").get<std::uint32_t>();
    options.patch = json.at("patch").get<std::uint32_t>();
    options.treesGiven = json.at("treesGiven").get<bool>();
    options.depthGiven = json.at("depthGiven").get<bool>();
    options.patchGiven = json.at("patchGiven").get<bool>();
    options.features = json.at("features").get<std::string>();
    options.preset = json.at("preset").get<std::string>();
    options.bagging = json.at("bagging").get<bool>();
    options.keepAlpha = json.at("keepAlpha").get<bool>();
    if (!json.at("splitCandidates").is_null()) {
        options.splitCandidates = json.at("splitCandidates").get<std::uint32_t>();
    }
    if (!json.at("splitAfter").is_null()) {
        options.splitAfter = json.at("splitAfter").get<std::uint32_t>();
    }
    return options;
}

// The options of train's command line that give `options`' settings.
std::vector<std::string> settingArguments(const TrainOptions& options) {
    // A number with a "Given" flag is written only when the flag is set, so a session made with
    // --preset alone leaves trees, depth and patch to the preset in the command as well.
    std::vector<std::string> arguments;
    if (!options.preset.empty()) {
        arguments.insert(arguments.end(), {"--preset", options.preset});
    }
    if (options.treesGiven) {
        arguments.insert(arguments.end(), {"--trees", std::to_string(options.trees)});
    }
    if (options.depthGiven) {
        arguments.insert(arguments.end(), {"--depth", std::to_string(options.depth)});
    }
    if (options.patchGiven) {
        arguments.insert(arguments.end(), {"--patch", std::to_string(options.patch)});
    }
    if (!options.features.empty()) {
        arguments.insert(arguments.end(), {"--features", options.features});
    }
    if (options.splitCandidates) {
        arguments.insert(arguments.end(),
                         {"--split-candidates", std::to_string(*options.splitCandidates)});
    }
    if (options.splitAfter) {
        arguments.insert(arguments.end(), {"--split-after", std::to_string(*options.splitAfter)});
    }
    if (options.bagging) {
        arguments.emplace_back("--bagging");
    }
    if (options.keepAlpha) {
        arguments.emplace_back("--keep-alpha");
    }
    return arguments;
}

// An argument as a POSIX shell reads it back.
std::string quoted(const std::string& argument) {
    // An argument of these characters alone means nothing special to the shell and goes bare.
    // Others go in single quotes, where only the quote itself needs care: it's becomes 'it'\''s'.
    // An empty argument becomes '', as it would vanish from the command otherwise.
    if (!argument.empty() &&
        argument.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789-_./=:,+@%") == std::string::npos) {
        return argument;
    }
    std::string text = "'";
    for (const char c : argument) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

nlohmann::json readJson(const std::string& path) {
    InputFile input(path, "a session file");
    if (!input.isOpen()) {
        throw FileError(path, input.problem());
    }
    std::ostringstream text;
    text << input.stream().rdbuf();
    // With exceptions turned off, parse returns a discarded value for bad text, so that the error
    // thrown can name the file.
    nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_discarded()) {
        throw FileError(path, "is not JSON");
    }
    return json;
}

void writeJson(const std::string& path, const nlohmann::json& json) {
    AtomicFile file(path);
    file.stream() << json.dump(1) << '\n';
    file.commit();
}

// One of the request's members as text, or nothing when it has none.
std::optional<std::string> textMember(const nlohmann::json& request, const char* key) {
    if (!request.contains(key)) {
        return std::nullopt;
    }
    // A member that is there but null is refused like a number; only leaving it out counts as not
    // given.
    if (!request[key].is_string()) {
        throw RequestError(400, std::string(key) + " must be text");
    }
    return request[key].get<std::string>();
}

std::string checkedName(const std::string& name) {
    // Only spaces are trimmed, not tabs: in "  sky " the first other character is at 2 and the
    // last at 4, so substr(2, 3) gives "sky". A name of nothing but spaces ends up empty and is
    // refused.
    const auto first = name.find_first_not_of(' ');
    const std::string trimmed = first == std::string::npos
                                    ? std::string()
                                    : name.substr(first, name.find_last_not_of(' ') - first + 1);
    if (trimmed.empty()) {
        throw RequestError(400, "a label needs a name");
    }
    if (const std::optional<std::string> fault = LabelTable::faultOfName(trimmed)) {
        throw RequestError(400, "the name '" + trimmed + "' " + *fault);
    }
    return trimmed;
}

Rgb checkedColour(const std::string& text) {
    const std::optional<Rgb> colour = LabelTable::colourNamed(text);
    if (!colour) {
        throw RequestError(400, "a colour is #rrggbb, not '" + text + "'");
    }
    return *colour;
}

// OpenCV's usual order is blue first: 0xff8000 gives (0x00, 0x80, 0xff). rgbOf is the inverse, so
// the two must change together.
cv::Vec3b bgrOf(Rgb colour) {
    return cv::Vec3b(static_cast<std::uint8_t>(colour & 0xff),
                     static_cast<std::uint8_t>((colour >> 8) & 0xff),
                     static_cast<std::uint8_t>((colour >> 16) & 0xff));
}

Rgb rgbOf(const cv::Vec3b& bgr) {
    return (Rgb{bgr[2]} << 16) | (Rgb{bgr[1]} << 8) | Rgb{bgr[0]};
}

// A label image in colours: blue, green, red and alpha, transparent where unlabelled.
cv::Mat paintedImage(const cv::Mat& labels, const std::vector<cv::Vec3b>& colours) {
    // Starts as all zeros, which is fully transparent, so only labelled pixels need writing.
    // `colours` is indexed by the pixel's label without a check; the tables passed in have 256
    // entries, one for each value a byte can take.
    cv::Mat painted(labels.size(), CV_8UC4, cv::Scalar::all(0));
    for (int y = 0; y < labels.rows; ++y) {
        const std::uint8_t* in = labels.ptr<std::uint8_t>(y);
        auto* out = painted.ptr<cv::Vec4b>(y);
        for (int x = 0; x < labels.cols; ++x) {
            if (in[x] != 0) {
                const cv::Vec3b colour = colours[in[x]];
                out[x] = cv::Vec4b(colour[0], colour[1], colour[2], 255);
            }
        }
    }
    return painted;
}

// The pairs of pictures and their scribbles held in memory, read as train reads the files.
class ScribblePairs final : public PairSource {
  public:
    // `image` is not owned and must outlive the pair. `labels` is a cv::Mat, whose copies share
    // their pixels, so the scribbles it came from must not be painted on while training runs.
    struct Pair {
        ImagePair files;
        const PixelImage* image;
        cv::Mat labels;
    };

    // The options and the pool are held by reference, so both must outlive this object.
    ScribblePairs(std::vector<Pair> pairs, const TrainOptions& options, WorkerPool& pool)
        : pairs(std::move(pairs)), options(options), pool(pool) {}

    std::size_t size() const override { return pairs.size(); }
    std::vector<LoadedPair> take(std::size_t i) override {
        std::vector<LoadedPair> pages;
        pages.push_back(
            decodedPair(pairs[i].files, *pairs[i].image, pairs[i].labels, options, &pool));
        return pages;
    }

  private:
    std::vector<Pair> pairs;
    const TrainOptions& options;
    WorkerPool& pool;
};

// Trains a model on the pairs, from `from` or anew, as train does; throws what it throws.
Model trainedModel(const TrainOptions& options, std::optional<Model> from, PairSource& pairs,
                   WorkerPool& pool) {
    // The console is quiet and its text is dropped, so a failure is told by exception alone: the
    // callback throws a pair's FileError on to the caller.
    std::ostringstream discarded;
    Console console(discarded, /*quiet=*/true, /*progressAsked=*/false);
    TrainedPairs trained = trainOnPairs(options, std::move(from), pairs, console, pool,
                                        [](const FileError& error) { throw error; });
    return std::move(*trained.model);
}

}  // namespace

LabelSession::LabelSession(const Options& options)
    : directory(absolute(options.directory)),
      threads(options.threads),
      run(ClockSeed::fresh()),
      pool(options.threads) {
    // Opens the session when the directory holds session.json and makes a new one otherwise; after
    // that both go the same way, through pictures, labels, strokes and scribbles to the model. No
    // lock is taken, as no request can reach the object yet. `run` is drawn anew at each start,
    // while `seed` belongs to the session and is read back.
    if (options.images.empty()) {
        throw UsageError("label: give the pictures to label");
    }
    // Nothing is written until the session's settings and pictures have all been read and
    // checked.
    const bool opening = std::filesystem::exists(file("session.json"));
    NewSession made;
    if (opening) {
        openSession(options);
    } else {
        made = createSession(options);
    }
    // The pictures, which must all be of one kind for a model to train on them all, and the
    // kind of the model gone on from.
    const std::optional<Model> resumed =
        resumedModel.empty() ? std::nullopt : std::optional<Model>(ModelFile::read(resumedModel));
    for (const std::string& path : options.images) {
        pictures.push_back(std::make_unique<SessionPicture>(absolute(path), settings.keepAlpha));
        // For the first picture front() and back() are the same, so it passes and sets the type
        // that the later ones must have.
        const cv::Mat& first = pictures.front()->getImage().pixels;
        const cv::Mat& pixels = pictures.back()->getImage().pixels;
        if (pixels.type() != first.type()) {
            throw FileError(path, "has other channels or samples than " + options.images[0] +
                                      ", and one model cannot learn both");
        }
        if (resumed) {
            checkImageFor(resumed->getSettings(), pixels, path);
        }
    }
    std::filesystem::create_directories(directory + "/scribbles");
    if (!opening) {
        // session.json goes last, because its presence is what marks a session as made. A start
        // cut short between the two files leaves a directory that the next start treats as new.
        writeLabels(made.labels);
        writeJson(file("session.json"), made.session);
    }
    // Read back even when just written, so that a new session and a reopened one hold the labels
    // in the same form, in the order of their numbers.
    readLabels();
    // The strokes, and the scribbles drawn from them.
    if (std::filesystem::exists(file("strokes.json"))) {
        const nlohmann::json log = readJson(file("strokes.json"));
        // The log can be read only after the pictures, as fromJson takes their sizes, in the
        // session's order.
        std::vector<cv::Size> sizes;
        for (const auto& picture : pictures) {
            sizes.push_back(picture->size());
        }
        // One wrong entry stops the start. Leaving it out instead would quietly change the
        // scribbles and the model trained on them.
        try {
            for (const nlohmann::json& entry : log.at("strokes")) {
                strokes.push_back(Stroke::fromJson(entry, sizes));
            }
            // The next number is stored and not derived from the last stroke: after strokes 7 and
            // 8 and an undo of 8 it is still 9, so a number is not given out twice.
            nextStroke = log.at("next").get<std::uint64_t>();
        } catch (const std::exception& error) {
            throw FileError(file("strokes.json"),
                            std::string("holds a wrong stroke: ") + error.what());
        }
    }
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        scribbles.push_back(Scribbles::of(drawnScribbles(i, strokes)));
        // The log decides and the PNG follows it. A file that exists is rewritten even when
        // nothing is painted, so one left by a change whose log was not written goes back to what
        // the log says.
        if (scribbles.back().painted || std::filesystem::exists(scribblePath(i))) {
            writeScribbles(i, scribbles.back().labels, labels);
        }
    }
    // The session's model is trained again at each start, from the scribbles just drawn. publish()
    // has to follow, since tiles and suggestions see only the published view.
    rebuild();
    publish();
}

LabelSession::~LabelSession() = default;

LabelSession::NewSession LabelSession::createSession(const Options& options) {
    // Works out a new session without writing anything: it sets the settings, the seed, the
    // resumed model's path and its colour of unlabelled pixels, and returns what the constructor
    // writes once the pictures have been checked too.
    settings = options.train;
    // The settings are checked as train would check them, before anything is written.
    TrainOptions planned = withPreset(settings);
    std::vector<Label> table;
    std::optional<Model> resumed;
    if (!options.model.empty()) {
        resumedModel = absolute(options.model);
        resumed = ModelFile::read(resumedModel);
    }
    // A model gone on from keeps the seed of its streams, unless another is given, which
    // train refuses below.
    seed = options.train.seed                                   ? *options.train.seed
           : resumed && resumed->getSettings().seed.has_value() ? *resumed->getSettings().seed
                                                                : ClockSeed::fresh();
    // `planned` is not kept; it is made for the checks that withPreset and resumingOptions do on
    // the way. The session records `settings` as they were given.
    planned.seed = seed;
    if (resumed) {
        planned = resumingOptions(planned, ResumedModel::of(*resumed, resumedModel));
        const LabelTable& recorded = resumed->getSettings().labelTable;
        unlabelledColour = recorded.unlabelledColour();
        if (!recorded.paintedInColours()) {
            throw UsageError("-m " + options.model +
                             " was trained on label images of numbers, not colours; the "
                             "labeller goes on only from models of painted labels");
        }
        // Numbers start at 1, as 0 means unlabelled, and a number without a colour is left out, so
        // the table can have gaps: colours recorded for 1 and 3 give labels 1 and 3. One without a
        // name is called by its number, here "label 3".
        for (std::uint32_t label = 1; label < recorded.extent(); ++label) {
            if (const std::optional<Rgb> colour = recorded.colourOf(label)) {
                const std::string name = recorded.nameOf(label);
                table.push_back(
                    {label, name.empty() ? "label " + std::to_string(label) : name, *colour});
            }
        }
    }
    // Reached without a model, and also with one that records no label's colour: the session then
    // starts with "label 1" and "label 2" in the palette's colours.
    if (table.empty()) {
        for (std::uint32_t label = 1; label <= 2; ++label) {
            table.push_back(
                {label, "label " + std::to_string(label), rgbOf(LabelPalette::colourOf(label))});
        }
    }
    nlohmann::json images = nlohmann::json::array();
    for (const std::string& path : options.images) {
        images.push_back(absolute(path));
    }
    NewSession made;
    made.labels = table;
    // `model` is an empty text when the session goes on from none, which is how the rest of the
    // class tells the two cases apart.
    made.session = {{"format", sessionFormat},
                    {"images", images},
                    {"seed", seed},
                    {"model", resumedModel},
                    {"settings", settingsJson(settings)}};
    return made;
}

void LabelSession::openSession(const Options& options) {
    const nlohmann::json session = readJson(file("session.json"));
    std::vector<std::string> images;
    try {
        // Checked before the other members are read, so a session of another format is refused as
        // such and not for a key it lacks. The FileError is not one of nlohmann's exceptions and
        // passes the catch below unchanged.
        if (session.at("format").get<std::string>() != sessionFormat) {
            throw FileError(file("session.json"), "is not a session of this tamrel");
        }
        images = session.at("images").get<std::vector<std::string>>();
        seed = session.at("seed").get<std::uint64_t>();
        resumedModel = session.at("model").get<std::string>();
        settings = settingsOf(session.at("settings"));
    } catch (const nlohmann::json::exception& error) {
        throw FileError(file("session.json"), std::string("cannot be read: ") + error.what());
    }
    // Compared in order and not as a set: strokes name their picture by index and scribble files
    // by number, so the same pictures in another order would put strokes on the wrong ones.
    std::vector<std::string> given;
    for (const std::string& path : options.images) {
        given.push_back(absolute(path));
    }
    if (given != images) {
        throw UsageError("the session " + directory +
                         " is of other pictures: " + nlohmann::json(images).dump());
    }
    // The settings are compared in their JSON form, so a difference in one that settingsJson does
    // not write would go unnoticed. A seed counts only when given: with 5 in the session, giving
    // none or 5 passes and 6 is refused.
    if (options.trainingGiven && (settingsJson(options.train) != settingsJson(settings) ||
                                  (options.train.seed && *options.train.seed != seed))) {
        throw UsageError("the session " + directory +
                         " keeps the training settings it was made with; give none, or "
                         "another --session");
    }
    // session.json does not hold this colour, so it is taken from the model again, whose file must
    // therefore still be readable at the recorded path.
    if (!resumedModel.empty()) {
        unlabelledColour =
            ModelFile::read(resumedModel).getSettings().labelTable.unlabelledColour();
    }
    // Giving no model is accepted; one that is given must be at the recorded path. A session made
    // without a model has an empty path here, so it cannot be given one later.
    if (!options.model.empty() && absolute(options.model) != resumedModel) {
        throw UsageError("the session " + directory + " goes on from " +
                         (resumedModel.empty() ? std::string("no model") : resumedModel) +
                         ", not " + options.model);
    }
}

std::string LabelSession::scribblePath(std::size_t image) const {
    // Picture 7, /pics/cat.jpg, has scribbles/007-cat.png. The number keeps apart pictures of the
    // same file name from different directories, and ties the file to the picture's place in the
    // session.
    char number[16];
    std::snprintf(number, sizeof number, "%03zu", image);
    const std::string stem = std::filesystem::path(pictures[image]->getPath()).stem().string();
    return file("scribbles/" + std::string(number) + "-" + stem + ".png");
}

void LabelSession::readLabels() {
    const LabelTable table = readLabelColourTable(file("labels.txt"), std::nullopt);
    labels.clear();
    for (std::uint32_t label = 1; label < table.extent(); ++label) {
        if (const std::optional<Rgb> colour = table.colourOf(label)) {
            labels.push_back({label, table.nameOf(label), *colour});
        }
    }
}

void LabelSession::writeLabels(const std::vector<Label>& table) const {
    AtomicFile out(file("labels.txt"));
    out.stream() << "# colour label name: the labels of this session, as train's --label-colours "
                    "reads them\n";
    // The name goes last on the line, as it may hold spaces: "label 1" does.
    for (const Label& label : table) {
        out.stream() << LabelTable::hexOf(label.colour) << ' ' << label.number << ' ' << label.name
                     << '\n';
    }
    out.commit();
}

void LabelSession::writeStrokes(const std::vector<Stroke>& log, std::uint64_t next) const {
    // The whole log is written each time. `next` comes from the caller because addStroke writes
    // the raised number before it raises nextStroke itself.
    nlohmann::json entries = nlohmann::json::array();
    for (const Stroke& stroke : log) {
        entries.push_back(stroke.toJson());
    }
    AtomicFile out(file("strokes.json"));
    out.stream() << nlohmann::json({{"next", next}, {"strokes", entries}}).dump() << '\n';
    out.commit();
}

void LabelSession::writeScribbles(std::size_t image, const cv::Mat& drawn,
                                  const std::vector<Label>& table) const {
    // One entry for each value of a label image's byte. A label painted but missing from `table`
    // would come out as opaque black, so the table must hold every label in `drawn`.
    std::vector<cv::Vec3b> colours(256);
    for (const Label& label : table) {
        colours[label.number] = bgrOf(label.colour);
    }
    writePng(scribblePath(image), paintedImage(drawn, colours));
}

cv::Mat LabelSession::drawnScribbles(std::size_t image, const std::vector<Stroke>& log) const {
    const cv::Size size = pictures[image]->size();
    // Replays the log in order, so a later stroke covers an earlier one and a stroke of label 0
    // clears what it covers. addStroke paints its one stroke on the scribbles it has instead; both
    // ways must give the same pixels, or a reopened session would differ from the one that was
    // closed.
    cv::Mat drawn(size, CV_8UC1, cv::Scalar::all(0));
    for (const Stroke& stroke : log) {
        if (stroke.image != image) {
            continue;
        }
        // The mask is as large as the box and not the picture, hence drawn(box). A stroke with an
        // empty box has no pixel to paint and is passed over before a mask is asked for.
        const cv::Rect box = stroke.bounds(size);
        if (!box.empty()) {
            drawn(box).setTo(cv::Scalar::all(stroke.label), stroke.mask(box));
        }
    }
    return drawn;
}

void LabelSession::refuseUnlabelledColour(Rgb colour) const {
    // Unset when the session goes on from no model, or from one that records no such colour; every
    // colour passes then.
    if (unlabelledColour && *unlabelledColour == colour) {
        throw RequestError(409, "label: " + LabelTable::hexOf(colour) +
                                    " is the colour of "
                                    "unlabelled pixels in " +
                                    resumedModel);
    }
}

const LabelSession::Label* LabelSession::labelNumbered(std::uint32_t number) const {
    for (const Label& label : labels) {
        if (label.number == number) {
            return &label;
        }
    }
    return nullptr;
}

TrainOptions LabelSession::commandOptions() const {
    // Gives the options of the train run that makes the session's model from its files. It takes
    // no lock but reads the scribbles, so callers hold `lock`, except for the constructor.
    TrainOptions options = settings;
    options.output = modelPath();
    options.seed = seed;
    options.labelColours = file("labels.txt");
    // Scribbles are transparent where unlabelled, which every colour table takes so; a new
    // model records no colour of unlabelled pixels, and a model gone on from keeps its own.
    options.resume = resumedModel;
    if (resumedModel.empty()) {
        options.ignoreColour = "none";
        options.ignoreColourGiven = true;
    }
    options.threads = threads;
    // Pairs are chosen by `painted` and not by whether the PNG exists, as a picture undone back to
    // nothing keeps its file.
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        if (scribbles[i].painted) {
            options.pairArguments.push_back(pictures[i]->getPath());
            options.pairArguments.push_back(scribblePath(i));
        }
    }
    return options;
}

std::vector<std::string> LabelSession::trainCommand() const {
    const std::lock_guard<std::mutex> held(lock);
    const TrainOptions options = commandOptions();
    std::vector<std::string> command = {"tamrel",       "train",  "-o",
                                        options.output, "--seed", std::to_string(seed)};
    command.insert(command.end(), {"--label-colours", options.labelColours});
    if (options.ignoreColourGiven) {
        command.insert(command.end(), {"--ignore-colour", options.ignoreColour});
    }
    const std::vector<std::string> shape = settingArguments(options);
    command.insert(command.end(), shape.begin(), shape.end());
    if (!options.resume.empty()) {
        command.insert(command.end(), {"--resume", options.resume});
    }
    command.insert(command.end(), options.pairArguments.begin(), options.pairArguments.end());
    return command;
}

TrainOptions LabelSession::plannedOptions(const Model* resumed) const {
    // As runTrain makes the options of commandOptions() whole: the preset, the model resumed,
    // and the table of --label-colours with no unlabelled colour.
    TrainOptions options = withPreset(commandOptions());
    LabelTable table;
    if (resumed != nullptr) {
        options = resumingOptions(options, ResumedModel::of(*resumed, options.resume));
        table = resumed->getSettings().labelTable;
    } else {
        table.paintInColours(std::nullopt);
    }
    // Laid over the resumed model's table by number, so labels that the model records and the
    // session leaves out stay in it.
    for (const Label& label : labels) {
        table.setColour(label.number, label.colour);
        if (!label.name.empty()) {
            table.setName(label.number, label.name);
        }
    }
    options.labelTable = table;
    // Pixels without a label are 0 in the scribbles, and training has to pass over them.
    options.ignore = 0;
    return options;
}

void LabelSession::rebuild() {
    // Trains from the beginning: the resumed model, read from its file again, or nothing, and then
    // all painted pictures in the session's order. Whatever strokes taught the model in memory is
    // left behind, which is what undo, erasing and repainting need. The caller holds `lock`, apart
    // from the constructor.
    std::optional<Model> start;
    if (!resumedModel.empty()) {
        start = ModelFile::read(resumedModel);
    }
    // Made while `start` still holds the model, which is moved into the training below. It has to
    // last until the training ends, as `source` refers to it.
    const TrainOptions options = plannedOptions(start ? &*start : nullptr);
    std::vector<ScribblePairs::Pair> pairs;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        if (scribbles[i].painted) {
            pairs.push_back({{pictures[i]->getPath(), scribblePath(i)},
                             &pictures[i]->getImage(),
                             scribbles[i].labels});
        }
    }
    // Dropped before training, so that a training that throws leaves no model, rather than one
    // that does not match the scribbles. With nothing painted the model is the resumed one, or
    // none.
    model.reset();
    if (pairs.empty()) {
        model = std::move(start);
        return;
    }
    ScribblePairs source(std::move(pairs), options, pool);
    // Training and the model's tiles share the pool, so tiles that need it wait here until the
    // training is done.
    const std::lock_guard<std::mutex> pooled(poolLock);
    model = trainedModel(options, std::move(start), source, pool);
}

void LabelSession::trainOnline(std::size_t image, const cv::Mat& strokeLabels) {
    // Goes on from the model in memory with only the pixels that the stroke newly labelled, so
    // pixels learned before are not fed to it again. Without a model it trains a first one. The
    // model is moved out before training, so after an exception the session has none, and the
    // caller must call rebuild().
    const TrainOptions options = plannedOptions(model ? &*model : nullptr);
    ScribblePairs source({{{pictures[image]->getPath(), scribblePath(image)},
                           &pictures[image]->getImage(),
                           strokeLabels}},
                         options, pool);
    std::optional<Model> from = std::move(model);
    model.reset();
    const std::lock_guard<std::mutex> pooled(poolLock);
    model = trainedModel(options, std::move(from), source, pool);
}

void LabelSession::publish() {
    // Called after `version` is raised, as the view carries it. View and colours are built before
    // viewLock is taken, so readers wait only for the two moves, and both are replaced under one
    // lock. A reader still using the old view keeps it alive through its shared pointer.
    std::shared_ptr<const ModelView> made;
    if (model) {
        made = std::make_shared<ModelView>(*model, version);
    }
    std::vector<cv::Vec3b> colours(256);
    for (const Label& label : labels) {
        colours[label.number] = bgrOf(label.colour);
    }
    const std::lock_guard<std::mutex> held(viewLock);
    view = std::move(made);
    viewColours = std::move(colours);
}

std::shared_ptr<const ModelView> LabelSession::currentView() const {
    const std::lock_guard<std::mutex> held(viewLock);
    return view;
}

std::vector<cv::Vec3b> LabelSession::colours() const {
    const std::lock_guard<std::mutex> held(viewLock);
    return viewColours;
}

const SessionPicture& LabelSession::picture(std::size_t index) const {
    // `pictures` is filled by the constructor alone, so this check and the reference returned need
    // no lock.
    if (index >= pictures.size()) {
        throw RequestError(404, "no picture " + std::to_string(index) + "; the session has " +
                                    std::to_string(pictures.size()));
    }
    return *pictures[index];
}

nlohmann::json LabelSession::state() const {
    // trainCommand takes `lock` itself, and a std::mutex must not be locked twice by one thread,
    // so it has to be called before the lock below.
    const std::vector<std::string> command = trainCommand();
    std::string commandLine;
    for (const std::string& argument : command) {
        commandLine += (commandLine.empty() ? "" : " ") + quoted(argument);
    }
    const std::lock_guard<std::mutex> held(lock);
    nlohmann::json images = nlohmann::json::array();
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        // Erasing strokes count as well, as they are entries of the log that undo can take away.
        const auto count = std::count_if(strokes.begin(), strokes.end(),
                                         [&](const Stroke& stroke) { return stroke.image == i; });
        images.push_back({{"index", i},
                          {"name", std::filesystem::path(pictures[i]->getPath()).filename()},
                          {"width", pictures[i]->size().width},
                          {"height", pictures[i]->size().height},
                          {"levels", pictures[i]->levels()},
                          {"strokes", count}});
    }
    nlohmann::json table = nlohmann::json::array();
    for (const Label& label : labels) {
        table.push_back({{"label", label.number},
                         {"name", label.name},
                         {"colour", LabelTable::hexOf(label.colour)}});
    }
    const std::shared_ptr<const ModelView> shown = currentView();
    // `run` goes as text, because JavaScript's numbers hold whole numbers exactly only up to 2^53.
    // `trained` is already true before anything is painted when the session goes on from a model.
    return {{"version", version},
            {"run", std::to_string(run)},
            {"session", directory},
            {"images", images},
            {"labels", table},
            {"trained", shown != nullptr},
            {"trainedLabels", shown ? shown->getTrainedLabels() : std::vector<std::uint32_t>()},
            {"command", commandLine},
            {"tileSide", SessionPicture::tileSide},
            {"limits",
             {{"labels", mostLabels},
              {"points", Stroke::mostPoints},
              {"radius", Stroke::largestRadius}}}};
}

nlohmann::json LabelSession::strokesOf(std::size_t image) const {
    // Called only to refuse an index that the session does not have.
    picture(image);
    const std::lock_guard<std::mutex> held(lock);
    nlohmann::json list = nlohmann::json::array();
    for (const Stroke& stroke : strokes) {
        if (stroke.image == image) {
            list.push_back(stroke.toJson());
        }
    }
    return {{"version", version}, {"strokes", list}};
}

nlohmann::json LabelSession::addStroke(const nlohmann::json& request) {
    // The stroke is checked, painted on a copy and written to disk before the memory changes, and
    // the model is trained last. Parsing needs only the pictures' sizes, which stay fixed after
    // the constructor, so it is done before taking `lock`.
    std::vector<cv::Size> sizes;
    for (const auto& shown : pictures) {
        sizes.push_back(shown->size());
    }
    Stroke stroke = Stroke::fromJson(request, sizes);
    if (request.contains("id")) {
        throw RequestError(400, "stroke: the session numbers strokes itself; give no id");
    }
    const std::lock_guard<std::mutex> held(lock);
    // A stroke that paints must name a label of the session, since writeScribbles looks up its
    // colour by number; an erasing one needs none.
    if (!stroke.erases() && labelNumbered(stroke.label) == nullptr) {
        throw RequestError(400, "stroke: the session has no label " + std::to_string(stroke.label));
    }
    if (strokes.size() >= mostStrokes) {
        throw RequestError(409, "the session holds " + std::to_string(mostStrokes) +
                                    " strokes, the most it keeps");
    }
    stroke.id = nextStroke;
    // The stroke on a copy of the picture's scribbles: which pixels it labels that had no
    // label, and whether it changes or takes away any label.
    const std::size_t image = stroke.image;
    const cv::Size size = pictures[image]->size();
    const cv::Rect box = stroke.bounds(size);
    // clone() is needed because copies of a cv::Mat share their pixels: painting on a plain copy
    // would alter the session's scribbles before the files are written.
    cv::Mat drawn = scribbles[image].labels.clone();
    cv::Mat added(size, CV_8UC1, cv::Scalar::all(0));
    bool changes = false;
    std::size_t newPixels = 0;
    if (!box.empty()) {
        const cv::Mat covered = stroke.mask(box);
        for (int y = 0; y < box.height; ++y) {
            const std::uint8_t* mask = covered.ptr<std::uint8_t>(y);
            // The mask counts from the box's corner while `drawn` and `added` cover the whole
            // picture, so their rows start at box.y + y and box.x.
            std::uint8_t* row = drawn.ptr<std::uint8_t>(box.y + y) + box.x;
            std::uint8_t* fresh = added.ptr<std::uint8_t>(box.y + y) + box.x;
            for (int x = 0; x < box.width; ++x) {
                // A stroke of label 2 over pixels 0, 1 and 2: the 0 is new, so it goes into
                // `added` and newPixels becomes 1; the 1 is repainted, which sets `changes`; the 2
                // is passed over. With label 0 blank pixels are passed over and labelled ones set
                // `changes`, so erasing never adds new pixels.
                if (mask[x] == 0 || row[x] == stroke.label) {
                    continue;
                }
                if (row[x] != 0) {
                    changes = true;
                } else {
                    fresh[x] = static_cast<std::uint8_t>(stroke.label);
                    ++newPixels;
                }
                row[x] = static_cast<std::uint8_t>(stroke.label);
            }
        }
    }
    // Saved before it is answered: the scribbles, then the log they are drawn from. A log that
    // cannot be written leaves the scribbles as they were, as far as they can be written back.
    writeScribbles(image, drawn, labels);
    strokes.push_back(stroke);
    try {
        writeStrokes(strokes, nextStroke + 1);
    } catch (...) {
        strokes.pop_back();
        try {
            // scribbles[image] still holds the pixels from before the stroke. A FileError from
            // writing them back is dropped, so that the caller gets the error that began it.
            writeScribbles(image, scribbles[image].labels, labels);
        } catch (const FileError&) {
        }
        throw;
    }
    ++nextStroke;
    scribbles[image] = Scribbles::of(drawn);
    ++version;
    // Stays "none" when the stroke touched no pixel, or only ones that had its label already. Such
    // a stroke is still in the log, so the next undo on the picture takes it away first.
    std::string training = "none";
    // Online training only adds pixels and does not take back what a changed one taught, so a
    // single changed pixel means a rebuild, even when the stroke labels new ones too.
    if (changes) {
        rebuild();
        training = "rebuilt";
    } else if (newPixels > 0) {
        try {
            trainOnline(image, added);
            training = "online";
        } catch (const std::exception&) {
            // A model that could not take the stroke is made again from all the scribbles.
            rebuild();
            training = "rebuilt";
        }
    }
    publish();
    return {
        {"version", version}, {"stroke", stroke.id}, {"training", training}, {"pixels", newPixels}};
}

nlohmann::json LabelSession::undo(const nlohmann::json& request) {
    // is_number_unsigned refuses -1, 1.5 and "1" alike, so the conversion to size_t below cannot
    // wrap or throw for the type.
    if (!request.is_object() || !request.contains("image") ||
        !request["image"].is_number_unsigned()) {
        throw RequestError(400, "undo: expected {\"image\": I}");
    }
    const std::size_t image = request["image"].get<std::size_t>();
    picture(image);
    const std::lock_guard<std::mutex> held(lock);
    const auto last = std::find_if(strokes.rbegin(), strokes.rend(),
                                   [&](const Stroke& stroke) { return stroke.image == image; });
    if (last == strokes.rend()) {
        throw RequestError(409, "undo: picture " + std::to_string(image) + " has no strokes");
    }
    const std::uint64_t removed = last->id;
    // Edited as a copy, so the strokes and scribbles in memory stay as they were when a write
    // below throws.
    std::vector<Stroke> log = strokes;
    // base() of a reverse iterator is one past its element, so next(last).base() is the element
    // itself. With strokes on pictures 0, 1, 0, 1 and an undo on 0, `last` is the stroke at 2,
    // last.base() is at 3 and next(last).base() at 2. The offset from strokes.begin() then finds
    // the same place in the copy.
    log.erase(std::next(last).base() - strokes.begin() + log.begin());
    // Drawn again from the remaining log, since pixels that the stroke covered must get back
    // whatever lay under it, which the scribbles no longer hold.
    const cv::Mat drawn = drawnScribbles(image, log);
    writeScribbles(image, drawn, labels);
    writeStrokes(log, nextStroke);
    strokes = std::move(log);
    scribbles[image] = Scribbles::of(drawn);
    ++version;
    rebuild();
    publish();
    return {{"version", version}, {"removed", removed}};
}

nlohmann::json LabelSession::addLabel(const nlohmann::json& request) {
    if (!request.is_object()) {
        throw RequestError(400, "label: expected an object");
    }
    const std::lock_guard<std::mutex> held(lock);
    if (labels.size() >= mostLabels) {
        throw RequestError(409, "label: the session has " + std::to_string(mostLabels) +
                                    " labels, the most it takes");
    }
    // One above the highest number, without filling gaps: labels 1, 2 and 5 give 6. With no labels
    // it is 1.
    std::uint32_t number = 1;
    for (const Label& label : labels) {
        number = std::max(number, label.number + 1);
    }
    const std::optional<std::string> name = textMember(request, "name");
    const std::optional<std::string> colourText = textMember(request, "colour");
    // The default name goes through the same check as a given one. The colour 0 only holds the
    // place until one is chosen below.
    Label label{number, checkedName(name.value_or("label " + std::to_string(number))), 0};
    if (colourText) {
        label.colour = checkedColour(*colourText);
    } else {
        // The palette's first colour that no label has.
        for (std::uint32_t i = number;; ++i) {
            // The search starts at the new label's own number in the palette and goes upwards
            // while another label has the colour.
            const Rgb colour = rgbOf(LabelPalette::colourOf(i));
            if (std::none_of(labels.begin(), labels.end(),
                             [&](const Label& other) { return other.colour == colour; })) {
                label.colour = colour;
                break;
            }
        }
    }
    refuseUnlabelledColour(label.colour);
    // The scribble files hold colours and not numbers, so two labels of one colour could not be
    // told apart when train reads them.
    for (const Label& other : labels) {
        if (other.colour == label.colour) {
            throw RequestError(409, "label: " + LabelTable::hexOf(label.colour) +
                                        " is the colour of label " + std::to_string(other.number) +
                                        " already");
        }
    }
    std::vector<Label> table = labels;
    table.push_back(label);
    writeLabels(table);
    labels = std::move(table);
    // Nothing is trained, as no pixel has the new label yet. publish() is still needed to give the
    // tiles its colour.
    ++version;
    publish();
    return {{"version", version}, {"label", number}};
}

nlohmann::json LabelSession::changeLabel(std::uint32_t number, const nlohmann::json& request) {
    if (!request.is_object()) {
        throw RequestError(400, "label: expected an object");
    }
    const std::optional<std::string> name = textMember(request, "name");
    const std::optional<std::string> colourText = textMember(request, "colour");
    const std::lock_guard<std::mutex> held(lock);
    // The checks and changes below work on this copy, so a request refused halfway, say with a
    // good name and a bad colour, leaves the session's labels as they were.
    std::vector<Label> table = labels;
    const auto changed = std::find_if(table.begin(), table.end(),
                                      [&](const Label& label) { return label.number == number; });
    if (changed == table.end()) {
        throw RequestError(404, "label: the session has no label " + std::to_string(number));
    }
    if (name) {
        changed->name = checkedName(*name);
    }
    if (colourText) {
        changed->colour = checkedColour(*colourText);
        refuseUnlabelledColour(changed->colour);
        for (const Label& other : table) {
            // The label's own entry is passed over, so giving it the colour it has already is
            // accepted.
            if (other.number != number && other.colour == changed->colour) {
                throw RequestError(409, "label: " + *colourText + " is the colour of label " +
                                            std::to_string(other.number) + " already");
            }
        }
    }
    if (!resumedModel.empty()) {
        // A model gone on from keeps its labels' names and colours, as train --resume does.
        const Model resumed = ModelFile::read(resumedModel);
        const LabelTable& recorded = resumed.getSettings().labelTable;
        // Labels beyond the model's table, or without a colour in it, may be changed freely. One
        // that the model records with a colour but no name may be renamed, as only its colour is
        // fixed.
        if (number < recorded.extent() && recorded.colourOf(number) &&
            (*recorded.colourOf(number) != changed->colour ||
             (!recorded.nameOf(number).empty() && recorded.nameOf(number) != changed->name))) {
            throw RequestError(409, "label: " + resumedModel + " records label " +
                                        std::to_string(number) + "'s name and colour, which stay");
        }
    }
    writeLabels(table);
    labels = std::move(table);
    // The scribbles are in the labels' colours, and the model records them.
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        // Goes by the file and not by `painted`, so that the PNG of a picture with nothing left on
        // it is kept in step too.
        if (std::filesystem::exists(scribblePath(i))) {
            writeScribbles(i, scribbles[i].labels, labels);
        }
    }
    ++version;
    rebuild();
    publish();
    return {{"version", version}, {"label", number}};
}

nlohmann::json LabelSession::saveModel() {
    const std::lock_guard<std::mutex> held(lock);
    // Trains from the session's files with the options that trainCommand prints, and does not
    // write the model in memory, which may have learned stroke by stroke; writeCurrentModel writes
    // that one. Changes are written before they are answered, so the files hold what the page
    // shows.
    const TrainOptions options = commandOptions();
    if (options.pairArguments.empty()) {
        throw RequestError(409, "save: nothing is painted yet");
    }
    std::ostringstream messages;
    Console console(messages, /*quiet=*/true, /*progressAsked=*/false);
    // Stays 1 when runTrain throws, so that an exception and a failing status are answered in the
    // same way below.
    int status = 1;
    try {
        const std::lock_guard<std::mutex> pooled(poolLock);
        status = runTrain(options, console);
    } catch (const std::exception& error) {
        messages << error.what() << '\n';
    }
    if (status != 0) {
        std::string line = messages.str();
        // Only the first line goes into the answer. Without a line break find() gives npos, and
        // substr keeps the whole text.
        line = line.substr(0, line.find('\n'));
        throw RequestError(409, "save: " + line);
    }
    return {{"model", options.output}};
}

nlohmann::json LabelSession::classifyAll() {
    // Takes and releases `lock` itself, so it must come before the lock below. It refuses when
    // nothing is painted, even in a session that goes on from a model, and then nothing is
    // classified.
    saveModel();
    const std::lock_guard<std::mutex> held(lock);
    ClassifyOptions options;
    options.model = modelPath();
    options.outputDirectory = file("classified");
    options.threads = threads;
    for (const auto& shown : pictures) {
        options.images.push_back(shown->getPath());
    }
    std::filesystem::create_directories(options.outputDirectory);
    std::ostringstream messages;
    Console console(messages, /*quiet=*/true, /*progressAsked=*/false);
    int status = 1;
    try {
        // Holds back the tiles and other work that wait for the pool while the classifying runs.
        const std::lock_guard<std::mutex> pooled(poolLock);
        status = runClassify(options, console);
    } catch (const std::exception& error) {
        messages << error.what() << '\n';
    }
    if (status != 0) {
        std::string line = messages.str();
        throw RequestError(409, "classify: " + line.substr(0, line.find('\n')));
    }
    return {{"directory", options.outputDirectory}, {"images", options.images.size()}};
}

std::vector<unsigned char> LabelSession::tile(std::size_t image, const std::string& layer,
                                              int level, int column, int row,
                                              std::uint32_t label) const {
    const SessionPicture& shown = picture(image);
    if (layer == "picture") {
        return encodePng(shown.pictureTile(level, column, row), PngSettings());
    }
    // Checks that the tile exists.
    const cv::Mat area = shown.pictureTile(level, column, row);
    if (layer == "scribbles") {
        cv::Mat drawn;
        {
            // Needed because addStroke and undo replace the scribbles under this lock. It ends
            // with the block, so the colouring and encoding do not hold up changes.
            const std::lock_guard<std::mutex> held(lock);
            const cv::Rect pixels = shown.tileArea(level, column, row);
            // Labels are numbers and not shades, so they must not be blended: averaging labels 1
            // and 3 would make a 2, which is another label. The size is that of the picture's own
            // tile, so the two lie over each other.
            cv::resize(scribbles[image].labels(pixels), drawn, area.size(), 0, 0,
                       cv::INTER_NEAREST);
        }
        return encodePng(paintedImage(drawn, colours()), PngSettings());
    }
    ModelView::Kind kind = ModelView::Kind::classes;
    if (layer == "probability") {
        kind = ModelView::Kind::probability;
    } else if (layer == "uncertainty") {
        kind = ModelView::Kind::uncertainty;
    } else if (layer != "classes") {
        throw RequestError(400, "no layer '" + layer +
                                    "': picture, scribbles, classes, probability or uncertainty");
    }
    // The shared pointer keeps this view whole to the end of the request, even when a change
    // publishes another meanwhile.
    const std::shared_ptr<const ModelView> shownView = currentView();
    if (!shownView) {
        return encodePng(cv::Mat(area.size(), CV_8UC4, cv::Scalar::all(0)), PngSettings());
    }
    const std::shared_ptr<const cv::Mat> bytes =
        shown.featureBytes(shownView->getSettings(), pool, poolLock);
    // Taken only after featureBytes, which is handed this same mutex, and held because the overlay
    // works on the pool.
    const std::lock_guard<std::mutex> pooled(poolLock);
    return encodePng(
        shownView->overlay(shown, *bytes, level, column, row, kind, label, colours(), pool),
        PngSettings());
}

nlohmann::json LabelSession::suggestions(std::size_t image) const {
    const SessionPicture& shown = picture(image);
    const std::shared_ptr<const ModelView> shownView = currentView();
    nlohmann::json regions = nlohmann::json::array();
    if (!shownView) {
        return {{"version", 0}, {"regions", regions}};
    }
    const std::shared_ptr<const cv::Mat> bytes =
        shown.featureBytes(shownView->getSettings(), pool, poolLock);
    for (const ModelView::Region& region : shownView->uncertainRegions(shown, *bytes, 5)) {
        regions.push_back({{"x", region.area.x},
                           {"y", region.area.y},
                           {"width", region.area.width},
                           {"height", region.area.height},
                           {"uncertainty", region.uncertainty}});
    }
    // The version is the view's own, which is behind the session's while a change is still
    // training, so the page can tell which model the regions come from.
    return {{"version", shownView->getVersion()}, {"regions", regions}};
}

bool LabelSession::writeCurrentModel(const std::string& path) const {
    // Held for the whole write, since a change would replace the model under it. The model is
    // written as it stands in memory, and false means that there is none.
    const std::lock_guard<std::mutex> held(lock);
    if (!model) {
        return false;
    }
    ModelFile::write(*model, path);
    return true;
}

}  // namespace tamrel
