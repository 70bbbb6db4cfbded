#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "images/PixelImage.h"
#include "model/ModelSettings.h"

namespace tamrel {

class WorkerPool;

// A picture of a labelling session, read once: its pixels as training reads them, a pyramid of
// 8-bit colour views of it for the page's tiles, halved from level to level, and the bytes
// that a model's forest reads over the whole picture, computed once for the settings of a model
// and kept while models with those settings classify it.
class SessionPicture {
  public:
    // The side of a tile, in pixels of its level.
    static constexpr int tileSide = 256;

    // Reads the picture; throws FileError naming it.
    SessionPicture(std::string path, bool keepAlpha);

    const std::string& getPath() const { return path; }
    const PixelImage& getImage() const { return image; }
    cv::Size size() const { return image.pixels.size(); }
    // The levels of the pyramid: level 0 is the picture, and the last fits in one tile.
    int levels() const { return static_cast<int>(pyramid.size()); }
    // The size of level `level`, in its pixels: the picture's halved `level` times, rounded up.
    cv::Size levelSize(int level) const;
    // Tile (column, row) of a level, 8-bit blue, green, red; throws RequestError (404) when it
    // lies outside the level.
    cv::Mat pictureTile(int level, int column, int row) const;
    // The pixels of the picture that tile (column, row) of a level covers.
    cv::Rect tileArea(int level, int column, int row) const;

    // The bytes the forest of a model with `settings` reads, for the whole picture bordered by
    // half a patch mirrored at its edges (pixel (x, y) of the picture is (x + m, y + m) of
    // them, m the border). Computed with the pool's threads the first time they are asked for
    // these settings, then kept. The pool is used under `poolLock`.
    std::shared_ptr<const cv::Mat> featureBytes(const ModelSettings& settings, WorkerPool& pool,
                                                std::mutex& poolLock) const;

  private:
    // Whether bytes made for `made` are those a model of `settings` reads.
    static bool sameBytes(const ModelSettings& made, const ModelSettings& settings);

    std::string path;
    PixelImage image;
    std::vector<cv::Mat> pyramid;
    mutable std::mutex bytesLock;
    mutable std::shared_ptr<const cv::Mat> bytes;
    mutable ModelSettings bytesSettings;
};

}  // namespace tamrel
