#pragma once

#include <string>
#include <vector>

#include "commands/Console.h"
#include "model/Model.h"

namespace tamrel {

// `tamrel classify`: labels every pixel of images with a model and writes the results.
struct ClassifyOptions {
    std::string model;
    std::string outputDirectory = ".";
    // The images as given, and a file listing more, one a line.
    std::vector<std::string> images;
    std::string listFile;
    bool probabilities = false;
    // How the probabilities are stored: "float32", "uint16" (round(p × 65535)) or "uint8"
    // (round(p × 255)).
    std::string probabilitiesFormat = "float32";
    bool uncertainty = false;
    bool interiorOnly = false;
    bool noBalance = false;
    // "K/N": classify only the images i of the list with i mod N == K; "slurm": K and N from
    // the environment of a Slurm array task. Empty: every image.
    std::string shard;
    // Threads to work with, the command's own included.
    unsigned threads = 1;
};

// For each image, writes into the output directory, named after the image's stem and each
// replaced atomically: STEM_labels.png (the label of every pixel, 8-bit), STEM_colour.png (the
// labels in their colours) and on request STEM_probabilities.tif (one page per label, of 32-bit
// floats or of 16- or 8-bit whole numbers) and STEM_uncertainty.png; and legend.png, the colours of
// the labels. Every page of a file of several (a TIFF stack) is classified, and writes those
// files under STEM_pageK, K counted from 1 and padded with zeros to the digits of the page
// count (STEM_page01_labels.png ... STEM_page12_labels.png); a file of one page writes them
// under STEM. An image that cannot be classified is reported in one line and the others are
// classified; then the status is 1. Returns the exit status; throws UsageError for a command line
// that cannot be run.
int runClassify(const ClassifyOptions& options, Console& console);

// Throws FileError naming `path` when `model` is a part of a forest, which is not classified.
void refusePartialModel(const Model& model, const std::string& path);

}  // namespace tamrel
