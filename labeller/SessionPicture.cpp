/*
 * Serves a picture to two readers: the page gets tiles cut from a pyramid of 8-bit views, and a
 * model's forest gets bytes with a mirrored border. The constructor reads the file and builds the
 * whole pyramid, which stays unchanged afterwards. The forest's bytes are made on request:
 * featureBytes keeps one set under bytesLock and replaces it when settings that shape the bytes
 * differ.
 */
#include "labeller/SessionPicture.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "commands/ModelInput.h"
#include "images/PixelImage.h"
#include "io/FileError.h"
#include "labeller/RequestError.h"
#include "parallel/WorkerPool.h"

namespace tamrel {

namespace {

// An 8-bit colour view of any picture training reads: grey as grey, alpha dropped, 16-bit
// samples stretched between their smallest and largest value.
cv::Mat colourView(const cv::Mat& pixels) {
    cv::Mat eight = pixels;
    if (pixels.depth() == CV_16U) {
        double low = 0;
        double high = 0;
        // reshape(1) presents all channels as one, since minMaxLoc finds extremes in a single
        // channel, so one scale serves them all. With extremes 1000 and 5000 the scale is 0.06375:
        // 1000 becomes 0 and 5000 becomes 255.
        cv::minMaxLoc(pixels.reshape(1), &low, &high);
        const double scale = high > low ? 255.0 / (high - low) : 1.0;
        pixels.convertTo(eight, CV_8U, scale, -low * scale);
    }
    cv::Mat colour;
    switch (eight.channels()) {
        case 1:
            cv::cvtColor(eight, colour, cv::COLOR_GRAY2BGR);
            break;
        case 2: {
            cv::Mat grey;
            cv::extractChannel(eight, grey, 0);
            cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
            break;
        }
        case 4:
            cv::cvtColor(eight, colour, cv::COLOR_BGRA2BGR);
            break;
        default:
            colour = eight;
    }
    return colour;
}

// The one picture of the file at `path`. A stack of pages is refused: its scribbles would be
// those of one page, and train takes labels of every page of a stack.
PixelImage onlyPage(const std::string& path, bool keepAlpha) {
    std::vector<PixelImage> pages = readPixelPages(path, keepAlpha);
    if (pages.size() != 1) {
        throw FileError(path, "has " + std::to_string(pages.size()) +
                                  " pages; the labeller labels pictures of one page: give it "
                                  "each page as a file of its own");
    }
    return std::move(pages.front());
}

}  // namespace

// The parameter is already moved from when the image is read, hence this->path; the member path
// must stay declared before image.
SessionPicture::SessionPicture(std::string path, bool keepAlpha)
    : path(std::move(path)), image(onlyPage(this->path, keepAlpha)) {
    pyramid.push_back(colourView(image.pixels));
    while (pyramid.back().cols > tileSide || pyramid.back().rows > tileSide) {
        const cv::Mat& above = pyramid.back();
        cv::Mat half;
        // Rounding up keeps a side of 1 from shrinking to 0. A picture of 1000 x 600 gets levels
        // of 1000 x 600, 500 x 300 and 250 x 150.
        cv::resize(above, half, cv::Size((above.cols + 1) / 2, (above.rows + 1) / 2), 0, 0,
                   cv::INTER_AREA);
        pyramid.push_back(half);
    }
}

cv::Size SessionPicture::levelSize(int level) const {
    return pyramid[static_cast<std::size_t>(level)].size();
}

cv::Rect SessionPicture::tileArea(int level, int column, int row) const {
    // At level 2 a tile spans 4 * 256 = 1024 picture pixels a side, so column 1 starts at x =
    // 1024; in a picture 1500 wide it is clipped to 476.
    const int scale = 1 << level;
    const cv::Rect area(column * tileSide * scale, row * tileSide * scale, tileSide * scale,
                        tileSide * scale);
    return area & cv::Rect(cv::Point(0, 0), size());
}

cv::Mat SessionPicture::pictureTile(int level, int column, int row) const {
    if (level < 0 || level >= levels()) {
        throw RequestError(404,
                           "no level " + std::to_string(level) + " of " + std::to_string(levels()));
    }
    const cv::Mat& levelPixels = pyramid[static_cast<std::size_t>(level)];
    const cv::Rect tile = cv::Rect(column * tileSide, row * tileSide, tileSide, tileSide) &
                          cv::Rect(0, 0, levelPixels.cols, levelPixels.rows);
    if (column < 0 || row < 0 || tile.empty()) {
        throw RequestError(404, "no tile " + std::to_string(column) + ", " + std::to_string(row) +
                                    " at level " + std::to_string(level));
    }
    // This is a view into the pyramid, not a copy, so writing to it would alter the level.
    return levelPixels(tile);
}

// A setting that comes to shape the bytes must be compared here too, or featureBytes would return
// bytes made for another value of it.
bool SessionPicture::sameBytes(const ModelSettings& made, const ModelSettings& settings) {
    return made.features == settings.features && made.patchSide == settings.patchSide &&
           made.channels == settings.channels && made.inputBits == settings.inputBits &&
           made.keepAlpha == settings.keepAlpha && made.inputMaps == settings.inputMaps &&
           made.featureMaps == settings.featureMaps && made.labConversion == settings.labConversion;
}

std::shared_ptr<const cv::Mat> SessionPicture::featureBytes(const ModelSettings& settings,
                                                            WorkerPool& pool,
                                                            std::mutex& poolLock) const {
    // Held through the computation, so that a second caller waits and then finds the bytes made.
    // poolLock is taken after it, so a caller must not already hold poolLock.
    const std::lock_guard<std::mutex> held(bytesLock);
    if (bytes && sameBytes(bytesSettings, settings)) {
        return bytes;
    }
    // Lets go of the old bytes before making new ones; callers still holding them keep them alive
    // through their own pointer.
    bytes.reset();
    const int margin = static_cast<int>(settings.patchSide / 2);
    auto made = std::make_shared<cv::Mat>();
    if (readsImageBytesAsTheyAre(settings)) {
        cv::copyMakeBorder(image.pixels, *made, margin, margin, margin, margin,
                           cv::BORDER_REFLECT_101);
    } else {
        const FeatureChannels channels = featureChannelsOf(settings);
        const std::lock_guard<std::mutex> pooled(poolLock);
        *made = channels.compute(image.pixels, cv::Rect(cv::Point(0, 0), size()), margin, &pool);
    }
    bytes = std::move(made);
    bytesSettings = settings;
    return bytes;
}

}  // namespace tamrel
