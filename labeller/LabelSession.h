#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "commands/TrainCommand.h"
#include "labeller/LabelService.h"
#include "labeller/ModelView.h"
#include "labeller/SessionPicture.h"
#include "labeller/Stroke.h"
#include "model/Model.h"
#include "parallel/WorkerPool.h"

namespace tamrel {

// A labelling session: its pictures, labels and strokes, kept in a directory, and the model
// that learns the strokes as they come.
//
// The directory holds session.json (the pictures, the seed and the training settings, fixed
// when the session is made), labels.txt (the labels' colours and names, in the table that
// train's --label-colours reads), strokes.json (every stroke in its order) and scribbles/, one
// label image per picture painted in the labels' colours, transparent where unlabelled. Every
// change is written there, atomically, before it is answered. The strokes are what the session
// is; the scribbles are drawn from them when it opens.
//
// A painting stroke that only labels pixels that had no label is trained into the model at
// once, as `train --resume` would train it (the stroke's new pixels as a label image of their
// own). Anything that takes labels away or changes them (the eraser, a stroke over other
// labels, undo, a label's new colour or name) makes the model again from the scribbles, as
// `train` makes it from them: the model is then that of trainCommand(), byte for byte.
//
// Every operation may be called from several threads; changes happen one at a time, in one
// order that every page sees.
class LabelSession final : public LabelService {
  public:
    static constexpr std::size_t mostLabels = 64;
    static constexpr std::size_t mostStrokes = 100000;

    struct Options {
        std::vector<std::string> images;
        std::string directory;
        // A model to go on from, for a new session.
        std::string model;
        // The training options of a new session; an existing one refuses them unless they are
        // its own.
        TrainOptions train;
        bool trainingGiven = false;
        unsigned threads = 1;
    };

    // Opens the session of options.directory, making it when it holds none. Throws UsageError
    // for options that contradict the session and FileError for files that cannot be read.
    explicit LabelSession(const Options& options);
    ~LabelSession();
    LabelSession(const LabelSession&) = delete;
    LabelSession& operator=(const LabelSession&) = delete;

    const std::string& getDirectory() const { return directory; }
    std::size_t imageCount() const { return pictures.size(); }
    // Picture `index`; throws RequestError (404) for none.
    const SessionPicture& picture(std::size_t index) const;

    // What the page asks of the session, as JSON: the pictures, labels, version and command.
    nlohmann::json state() const override;
    // The strokes on picture `image`, in their order.
    nlohmann::json strokesOf(std::size_t image) const override;

    // The changes, each from its request's JSON; each throws RequestError for a request it
    // refuses, having changed nothing.
    nlohmann::json addStroke(const nlohmann::json& request) override;
    // Takes the last stroke of {"image": I} away.
    nlohmann::json undo(const nlohmann::json& request) override;
    // {"name": N, "colour": "#rrggbb"}; the colour is the palette's when not given.
    nlohmann::json addLabel(const nlohmann::json& request) override;
    // {"name": N} and/or {"colour": C} for an existing label.
    nlohmann::json changeLabel(std::uint32_t label, const nlohmann::json& request) override;
    // Writes model.tamrel by running trainCommand() in this process.
    nlohmann::json saveModel() override;
    // Saves the model and classifies every picture into classified/, as classify does.
    nlohmann::json classifyAll() override;

    // Tiles, PNG-encoded: the picture, the scribbles, or an overlay of the model ("classes",
    // "probability" of `label`, "uncertainty"; transparent while nothing is trained).
    std::vector<unsigned char> tile(std::size_t image, const std::string& layer, int level,
                                    int column, int row, std::uint32_t label) const override;
    // The regions of picture `image` to label next.
    nlohmann::json suggestions(std::size_t image) const override;

    // The command line of `tamrel train` that makes the model of the scribbles.
    std::vector<std::string> trainCommand() const;
    // Writes the model as it is now to `path`; false, writing nothing, before anything is
    // trained.
    bool writeCurrentModel(const std::string& path) const;
    std::string modelPath() const { return directory + "/model.tamrel"; }

  private:
    struct Label {
        std::uint32_t number = 0;
        std::string name;
        Rgb colour = 0;
    };

    std::string file(const std::string& name) const { return directory + "/" + name; }
    std::string scribblePath(std::size_t image) const;
    // What a new session writes once its pictures are read: its labels and session.json.
    struct NewSession {
        std::vector<Label> labels;
        nlohmann::json session;
    };
    NewSession createSession(const Options& options);
    void openSession(const Options& options);
    void readLabels();
    void writeLabels(const std::vector<Label>& table) const;
    void writeStrokes(const std::vector<Stroke>& log, std::uint64_t next) const;
    void writeScribbles(std::size_t image, const cv::Mat& labels,
                        const std::vector<Label>& table) const;
    // The label image of picture `image` drawn from `log`.
    cv::Mat drawnScribbles(std::size_t image, const std::vector<Stroke>& log) const;
    // The training options, whole, of a new model or of training `resumed` further.
    TrainOptions plannedOptions(const Model* resumed) const;
    // The options of trainCommand(), as its command line gives them.
    TrainOptions commandOptions() const;
    // Makes the model of the scribbles again.
    void rebuild();
    // Trains the pixels of `labels` on picture `image` into the model, online.
    void trainOnline(std::size_t image, const cv::Mat& labels);
    void publish();
    std::shared_ptr<const ModelView> currentView() const;
    std::vector<cv::Vec3b> colours() const;
    const Label* labelNumbered(std::uint32_t number) const;
    // Refuses a label's colour that the model gone on from gives unlabelled pixels.
    void refuseUnlabelledColour(Rgb colour) const;

    std::string directory;
    std::vector<std::unique_ptr<SessionPicture>> pictures;
    TrainOptions settings;
    std::uint64_t seed = 0;
    std::string resumedModel;
    std::optional<Rgb> unlabelledColour;
    unsigned threads = 1;

    // Everything below changes under `lock`, one change at a time.
    mutable std::mutex lock;
    std::vector<Label> labels;
    std::vector<Stroke> strokes;
    std::uint64_t nextStroke = 1;
    // The labels painted on each picture, 0 where unlabelled, and whether any pixel has one.
    struct Scribbles {
        cv::Mat labels;
        bool painted = false;
        static Scribbles of(cv::Mat labels) {
            const bool painted = cv::countNonZero(labels) > 0;
            return {std::move(labels), painted};
        }
    };
    std::vector<Scribbles> scribbles;
    std::optional<Model> model;
    std::uint64_t version = 1;
    // Drawn anew each time the session opens, for the page to tell the versions of one run from
    // those of another, which count from 1 again.
    std::uint64_t run = 0;

    // The view of the model that tiles are drawn with, swapped whole under `viewLock`.
    mutable std::mutex viewLock;
    std::shared_ptr<const ModelView> view;
    std::vector<cv::Vec3b> viewColours;

    // The threads that train and classify, one job at a time.
    mutable WorkerPool pool;
    mutable std::mutex poolLock;
};

}  // namespace tamrel
