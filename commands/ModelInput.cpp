/*
 * Fits images to what a model was trained on: it reads them with the model's alpha setting,
 * refuses those of another kind, and builds the feature channels from the same settings. Both
 * readers pass their pixels through checkImageFor before handing them out, so callers get only
 * images with the model's channel count and sample depth. The text helpers give the messages one
 * wording for channels and sizes.
 */
#include "commands/ModelInput.h"

#include <utility>
#include <vector>

#include "images/ImagePages.h"
#include "io/FileError.h"

namespace tamrel {

FeatureChannels featureChannelsOf(const ModelSettings& settings) {
    // The bytes of 8-bit images are taken as they are.
    std::vector<AffineMap> inputMaps = settings.inputMaps;
    // Training records input maps only for 16-bit images, so for 8-bit ones a default map per
    // channel is filled in.
    if (inputMaps.empty()) {
        inputMaps.assign(settings.channels, AffineMap{});
    }
    return FeatureChannels(settings.features, static_cast<int>(settings.channels),
                           settings.inputBits == 16 ? CV_16U : CV_8U, std::move(inputMaps),
                           settings.featureMaps, settings.labConversion);
}

bool readsImageBytesAsTheyAre(const ModelSettings& settings) {
    // Both must hold: 16-bit samples go through maps to bytes, and other features are computed
    // from the pixels.
    return settings.features == FeatureKind::patch && settings.inputBits == 8;
}

PixelImage readImageFor(const ModelSettings& settings, const std::string& path) {
    // Alpha is settled while reading, before the channels are counted, so a colour image with
    // alpha can still fit a model of 3 channels.
    PixelImage image = readPixelImage(path, settings.keepAlpha);
    checkImageFor(settings, image.pixels, path);
    return image;
}

std::vector<PixelImage> readPagesFor(const ModelSettings& settings, const std::string& path) {
    std::vector<PixelImage> pages = readPixelPages(path, settings.keepAlpha);
    for (std::size_t page = 0; page < pages.size(); ++page) {
        // One page that does not fit refuses the whole file; forPage is what adds the page to the
        // message.
        forPage(page, pages.size(), [&] { checkImageFor(settings, pages[page].pixels, path); });
    }
    return pages;
}

void checkImageFor(const ModelSettings& settings, const cv::Mat& pixels, const std::string& name) {
    const auto channels = static_cast<std::uint32_t>(pixels.channels());
    if (channels != settings.channels) {
        throw FileError(name, "has " + channelText(channels) +
                                  ", the model was trained on images of " +
                                  channelText(settings.channels));
    }
    // Anything but 16 input bits is taken as 8, as in featureChannelsOf.
    const int depth = settings.inputBits == 16 ? CV_16U : CV_8U;
    if (pixels.depth() != depth) {
        throw FileError(name, "has " + depthText(pixels.depth()) +
                                  " samples, the model was trained on images of " +
                                  depthText(depth) + " samples");
    }
}

void checkLabelsCover(const cv::Mat& labels, const cv::Mat& pixels, const std::string& labelsPath,
                      const std::string& imagePath, bool crop) {
    // One short side is enough: labels of 640 x 400 do not cover an image of 640 x 480.
    if (labels.cols < pixels.cols || labels.rows < pixels.rows) {
        throw FileError(labelsPath, "labels of " + sizeText(labels) + " pixels do not cover the " +
                                        sizeText(pixels) + " image " + imagePath);
    }
    // With `crop`, larger labels pass unchanged. Nothing is cut here; scanLabels reads only the
    // part that the image covers.
    if (!crop && (labels.cols > pixels.cols || labels.rows > pixels.rows)) {
        throw FileError(labelsPath, "labels of " + sizeText(labels) +
                                        " pixels are larger than the " + sizeText(pixels) +
                                        " image " + imagePath +
                                        "; pass --crop-labels to take their top-left part");
    }
}

std::string channelText(std::uint32_t channels) {
    switch (channels) {
        case 1:
            return "1 channel (grey)";
        case 2:
            return "2 channels (grey and alpha)";
        case 3:
            return "3 channels (colour)";
        case 4:
            return "4 channels (colour and alpha)";
        // Other counts can come from an image file, so they are named by number alone and the
        // message still works.
        default:
            return std::to_string(channels) + " channels";
    }
}

std::string sizeText(const cv::Mat& image) {
    // Width first, the reverse of the rows and columns order in which cv::Mat is indexed.
    return std::to_string(image.cols) + " x " + std::to_string(image.rows);
}

}  // namespace tamrel
