#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "forest/ForestPredictor.h"
#include "model/Model.h"

namespace tamrel {

class SessionPicture;
class WorkerPool;

// What the page shows of one model of the session: the classification of tiles of a picture,
// the probability of one label, the uncertainty, and the regions it is least sure of. Made
// from the model in one step, it keeps its own predictor and settings, so that the model can
// be trained further meanwhile. A tile at level z samples one pixel of every z-th power of two
// (the centre of the block that the tile's pixel covers), classified with its whole patch, so
// that a picture in full view costs what its view has pixels.
class ModelView {
  public:
    enum class Kind { classes, probability, uncertainty };

    // A region to label next: its pixels and its mean uncertainty, 0 to 1.
    struct Region {
        cv::Rect area;
        double uncertainty = 0;
    };

    // Classifies as `classify` does with the labels balanced. `version` is the session's
    // version of the model.
    ModelView(const Model& model, std::uint64_t version);

    std::uint64_t getVersion() const { return version; }
    const ModelSettings& getSettings() const { return settings; }
    const std::vector<std::uint32_t>& getTrainedLabels() const { return trainedLabels; }
    std::uint32_t labelCount() const { return labels; }

    // Tile (column, row) of `level` of the picture, 8-bit blue, green, red and alpha: each
    // pixel in its label's colour of `colours` (classes), the colour of `label` as opaque as
    // its probability (probability), or violet as opaque as the uncertainty.
    // `bytes` are the picture's from SessionPicture::featureBytes for these settings. The rows
    // are shared among the threads of `pool`.
    cv::Mat overlay(const SessionPicture& picture, const cv::Mat& bytes, int level, int column,
                    int row, Kind kind, std::uint32_t label, const std::vector<cv::Vec3b>& colours,
                    WorkerPool& pool) const;

    // The `count` regions of the picture, each a square of a grid over it, whose sampled
    // pixels are the least certain on average, most uncertain first, no two side by side.
    std::vector<Region> uncertainRegions(const SessionPicture& picture, const cv::Mat& bytes,
                                         std::size_t count) const;

  private:
    // The posterior of pixel (x, y) of the picture into `bins`, its label and its uncertainty.
    void classify(const cv::Mat& bytes, int x, int y, double* bins, std::uint32_t& label,
                  double& uncertainty) const;

    ModelSettings settings;
    std::unique_ptr<ForestPredictor> predictor;
    std::vector<std::uint32_t> trainedLabels;
    std::uint32_t labels = 0;
    // The labels a posterior can give, and the logarithm of their number.
    std::size_t possible = 1;
    double logPossible = 1;
    std::uint64_t version = 0;
};

}  // namespace tamrel
