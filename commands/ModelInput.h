#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "features/FeatureChannels.h"
#include "images/PixelImage.h"
#include "model/ModelSettings.h"

namespace tamrel {

// The feature channels that a model's forest reads, made from its settings each time they are
// asked for, so that they cannot fall out of step with them.
FeatureChannels featureChannelsOf(const ModelSettings& settings);

// Whether those channels are the image's own bytes, read as they are: patch features of 8-bit
// images.
bool readsImageBytesAsTheyAre(const ModelSettings& settings);

// Reads an image for a model to classify, its alpha channel kept or dropped as the model's
// training images had it. Throws FileError naming the file when it cannot be read or has
// another channel count or sample depth than the model's images.
PixelImage readImageFor(const ModelSettings& settings, const std::string& path);

// Reads every page of a file for a model to classify (readPixelPages), each checked as
// readImageFor checks an image; a page that does not fit is refused in a line that names the
// file and the page.
std::vector<PixelImage> readPagesFor(const ModelSettings& settings, const std::string& path);

// Checks that `pixels` have the channel count and the sample depth of the model's images;
// throws FileError naming `name` otherwise.
void checkImageFor(const ModelSettings& settings, const cv::Mat& pixels, const std::string& name);

// Refuses labels smaller than the picture `pixels` they label, and larger ones unless `crop`,
// which takes their top-left part; messages name `labelsPath` and `imagePath`.
void checkLabelsCover(const cv::Mat& labels, const cv::Mat& pixels, const std::string& labelsPath,
                      const std::string& imagePath, bool crop);

// How messages call an image's channels: "3 channels (colour)", "1 channel (grey)".
std::string channelText(std::uint32_t channels);
// How they call its size: "640 x 480".
std::string sizeText(const cv::Mat& image);

}  // namespace tamrel
