/*
 * Scores single pixels with a model's forest and turns the scores into coloured tiles or into a
 * short list of squares worth labelling. The constructor takes the predictor, the trained labels
 * and the entropy scale from the model once. Both public paths then go through classify, which
 * gives a pixel's posterior, its best label and an uncertainty from 0 to 1. The overlay does this
 * across a tile on the worker pool, while the region search samples a coarse grid on the calling
 * thread.
 */
#include "labeller/ModelView.h"

#include <algorithm>
#include <cmath>

#include "features/Patch.h"
#include "forest/LabelCounts.h"
#include "forest/PosteriorBins.h"
#include "labeller/SessionPicture.h"
#include "parallel/WorkerPool.h"

namespace tamrel {

namespace {

// The colour uncertainty is shown in: a violet, which few pictures are.
const cv::Vec3b uncertainColour(255, 0, 200);

}  // namespace

ModelView::ModelView(const Model& model, std::uint64_t version)
    : settings(model.getSettings()), version(version) {
    PredictorOptions predicting;
    predicting.balanceLabels = true;
    predicting.missingChild = settings.missingChild;
    predictor = model.getForest().makePredictor(model.windowShape(), predicting);
    // These numbers index the posterior bins in classify, and only they can win there.
    trainedLabels = LabelCounts::trainedLabels(model.getForest().getLabelHistogram());
    labels = model.getForest().getLabelCount();
    // As classify measures it: against the labels a posterior can give.
    possible = settings.missingChild == MissingChild::parentCounts && !trainedLabels.empty()
                   ? trainedLabels.size()
                   : labels;
    // The largest entropy that `possible` labels can reach, so dividing by it puts uncertainty on
    // a 0 to 1 scale. With one label or none the logarithm would be no use as a divisor; classify
    // then answers 0 without reading this.
    logPossible = possible > 1 ? std::log(static_cast<double>(possible)) : 1.0;
}

// `x` and `y` are picture coordinates, while `bytes` is addressed half a patch further right and
// down: with a patch side of 17, pixel (0, 0) is looked up at (8, 8). `bins` needs room for
// `labels` values and keeps the whole posterior for the caller.
void ModelView::classify(const cv::Mat& bytes, int x, int y, double* bins, std::uint32_t& label,
                         double& uncertainty) const {
    const int side = static_cast<int>(settings.patchSide);
    const int margin = side / 2;
    predictor->posterior(patchWindow(bytes, x + margin, y + margin, side), bins);
    // The strict comparison below lets the earlier trained label win a tie. Without trained labels
    // the answer is 0.
    label = trainedLabels.empty() ? 0 : trainedLabels.front();
    for (const std::uint32_t trained : trainedLabels) {
        if (bins[trained] > bins[label]) {
            label = trained;
        }
    }
    double entropy = 0.0;
    for (std::uint32_t i = 0; i < labels; ++i) {
        // Empty bins are skipped because 0 * log(0) is NaN and would spoil the sum. For two
        // possible labels, bins of 0.5 and 0.5 give an uncertainty of 1, and 0.9 and 0.1 give
        // about 0.47.
        if (bins[i] > 0.0) {
            entropy -= bins[i] * std::log(bins[i]);
        }
    }
    uncertainty = possible > 1 ? std::clamp(entropy / logPossible, 0.0, 1.0) : 0.0;
}

cv::Mat ModelView::overlay(const SessionPicture& picture, const cv::Mat& bytes, int level,
                           int column, int row, Kind kind, std::uint32_t label,
                           const std::vector<cv::Vec3b>& colours, WorkerPool& pool) const {
    const cv::Size levelSize = picture.levelSize(level);
    const int side = SessionPicture::tileSide;
    // Tiles at the right and bottom edges are cut to the level's size, so the result can be
    // smaller than tileSide, or empty for a tile outside it.
    const cv::Rect tile = cv::Rect(column * side, row * side, side, side) &
                          cv::Rect(0, 0, levelSize.width, levelSize.height);
    cv::Mat result(tile.size(), CV_8UC4, cv::Scalar::all(0));
    const int scale = 1 << level;
    const cv::Size size = picture.size();
    pool.forEach(static_cast<std::size_t>(tile.height), [&](std::size_t row) {
        const int j = static_cast<int>(row);
        // Each row has its own bins and writes only its own line of the result, so rows can run at
        // once.
        PosteriorBins bins(labels);
        // Takes the picture pixel at the middle of the square that a tile pixel covers. At level 2
        // the scale is 4, so position 3 samples pixel 14, or 12 in a picture only 13 pixels long.
        const int y = std::min((tile.y + j) * scale + scale / 2, size.height - 1);
        auto* out = result.ptr<cv::Vec4b>(j);
        for (int i = 0; i < tile.width; ++i) {
            const int x = std::min((tile.x + i) * scale + scale / 2, size.width - 1);
            std::uint32_t best = 0;
            double uncertainty = 0;
            classify(bytes, x, y, bins.data(), best, uncertainty);
            if (kind == Kind::classes) {
                const cv::Vec3b colour = best < colours.size() ? colours[best] : cv::Vec3b();
                out[i] = cv::Vec4b(colour[0], colour[1], colour[2], 255);
            } else if (kind == Kind::probability) {
                // The probability becomes the opacity: 0.5 gives an alpha of 128. A label the
                // model doesn't have is fully transparent.
                const cv::Vec3b colour = label < colours.size() ? colours[label] : cv::Vec3b();
                const double p = label < labels ? bins[label] : 0.0;
                out[i] = cv::Vec4b(colour[0], colour[1], colour[2],
                                   static_cast<std::uint8_t>(std::lround(p * 255.0)));
            } else {
                out[i] = cv::Vec4b(uncertainColour[0], uncertainColour[1], uncertainColour[2],
                                   static_cast<std::uint8_t>(std::lround(uncertainty * 255.0)));
            }
        }
    });
    return result;
}

std::vector<ModelView::Region> ModelView::uncertainRegions(const SessionPicture& picture,
                                                           const cv::Mat& bytes,
                                                           std::size_t count) const {
    // A grid of about 32 x 32 squares of at least 32 pixels, each sampled at 4 x 4 pixels.
    const cv::Size size = picture.size();
    // A picture of 4000 x 3000 gets cells of 125 pixels, 32 columns by 24 rows.
    const int cell = std::max(32, (std::max(size.width, size.height) + 31) / 32);
    const int columns = (size.width + cell - 1) / cell;
    const int rows = (size.height + cell - 1) / cell;
    constexpr int samples = 4;
    PosteriorBins bins(labels);
    std::vector<Region> cells;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            const cv::Rect area =
                cv::Rect(column * cell, row * cell, cell, cell) & cv::Rect(cv::Point(), size);
            double sum = 0;
            for (int j = 0; j < samples; ++j) {
                for (int i = 0; i < samples; ++i) {
                    // Samples lie at the middles of four equal parts, at 4, 12, 20 and 28 in a
                    // 32-pixel cell. In a narrow edge cell they may repeat but stay inside it.
                    const int x = area.x + (2 * i + 1) * area.width / (2 * samples);
                    const int y = area.y + (2 * j + 1) * area.height / (2 * samples);
                    std::uint32_t label = 0;
                    double uncertainty = 0;
                    classify(bytes, x, y, bins.data(), label, uncertainty);
                    sum += uncertainty;
                }
            }
            cells.push_back({area, sum / (samples * samples)});
        }
    }
    // Stable, so equally uncertain cells keep their row-by-row order.
    std::stable_sort(cells.begin(), cells.end(), [](const Region& a, const Region& b) {
        return a.uncertainty > b.uncertainty;
    });
    std::vector<Region> chosen;
    for (const Region& candidate : cells) {
        // The cells are sorted, so the first with no uncertainty ends the search, and fewer than
        // `count` regions may come back.
        if (chosen.size() == count || candidate.uncertainty <= 0.0) {
            break;
        }
        // Cell corners are multiples of `cell`, so this rejects the eight neighbours of a chosen
        // cell, diagonals included, and spreads the choices over the picture.
        const bool besideOne = std::any_of(chosen.begin(), chosen.end(), [&](const Region& near) {
            return std::abs(near.area.x - candidate.area.x) <= cell &&
                   std::abs(near.area.y - candidate.area.y) <= cell;
        });
        if (!besideOne) {
            chosen.push_back(candidate);
        }
    }
    return chosen;
}

}  // namespace tamrel
