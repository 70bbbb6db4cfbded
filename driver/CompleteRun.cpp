#include "driver/CompleteRun.h"

#include <locale>
#include <optional>
#include <ostream>
#include <sstream>

#include "driver/Passes.h"
#include "features/PatchSize.h"
#include "forest/ForestPredictor.h"
#include "forest/ForestTrainer.h"
#include "forest/RandomGenerator.h"
#include "forest/RandomizedForest.h"
#include "forestfile/ForestWriter.h"
#include "images/ForFile.h"
#include "images/ImageFiles.h"
#include "io/AtomicFile.h"
#include "io/FileError.h"
#include "io/OutputPaths.h"

#include <opencv2/imgcodecs.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tamrel {

namespace {

// Hands memory that the run has freed back to the system. A phase's many small blocks, freed
// together, would otherwise stay resident beside the next phase's larger ones.
void releaseFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

std::string sizeText(const cv::Mat& image) {
    return std::to_string(image.cols) + " x " + std::to_string(image.rows);
}

std::string inDirectory(const std::string& directory, const std::string& name) {
    return directory == "." ? name : directory + "/" + name;
}

}  // namespace

ForestParameters trainingForestParameters() {
    ForestParameters parameters;
    parameters.labelCount = 9;
    parameters.balanceLabels = true;
    parameters.depth = 12;
    parameters.treeCount = 10;
    parameters.featureCount = patchFeatures;
    parameters.minValue = 0.0;
    parameters.maxValue = 255.0;
    return parameters;
}

ForestParameters placeholderForestParameters() {
    ForestParameters parameters;
    parameters.labelCount = 2;
    parameters.balanceLabels = false;
    parameters.depth = 10;
    parameters.treeCount = 10;
    parameters.featureCount = 15;
    parameters.minValue = 0.0;
    parameters.maxValue = 255.0;
    return parameters;
}

std::optional<std::string> refusedOption(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.size() > 1 && argument[0] == '-') {
            return "the two-image run takes no options, got '" + argument +
                   "'; a file of that name is passed as ./" + argument + " (see tamrel --help)";
        }
    }
    return std::nullopt;
}

void runComplete(const std::string& imagePath, const std::string& truthPath, std::ostream& console,
                 std::ostream& warnings, const CompleteRunOptions& options) {
    const std::string groundTruthPath = inDirectory(options.directory, groundTruthFile);
    const std::string forestPath = inDirectory(options.directory, forestFile);
    const std::string classificationPath = inDirectory(options.directory, classificationFile);

    refuseOutputsThatAreInputs({imagePath, truthPath},
                               {groundTruthPath, forestPath, classificationPath});
    const cv::Mat image = readColorImage(imagePath);
    FileBytes truthBytes;
    cv::Mat truth =
        readImageFile(truthPath, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION, &truthBytes);
    // A ground truth is read as 8-bit colour whatever it holds, so a 16-bit label image loses
    // its low bytes: labels below 256 all read as 0. The run goes on as it always has, but
    // says so.
    if (readImageHeader(truthBytes).bitsPerSample.value_or(8) > 8) {
        warnings << "tamrel: warning: " << truthPath
                 << ": holds 16-bit samples, of which the two-image run reads the top 8 bits, so "
                    "labels below 256 read as 0; save the labels as an 8-bit image"
                 << std::endl;
    }
    truthBytes = FileBytes();
    if (!coversInterior(image, truth)) {
        throw FileError(truthPath, "ground truth of " + sizeText(truth) +
                                       " pixels does not cover the interior of the " +
                                       sizeText(image) + " image");
    }
    // Labels above 8 are trained in the bin of their value modulo 9, as the forest counts
    // them, and drawn white; the run goes on, but says so.
    std::uint64_t beyond = 0;
    scanInterior(image.cols, image.rows,
                 [&](int x, int y) { beyond += labelAt(truth, x, y) > blackLabel ? 1 : 0; });
    if (beyond > 0) {
        warnings << "tamrel: warning: " << truthPath << ": " << beyond
                 << (beyond == 1 ? " interior pixel holds a label" : " interior pixels hold labels")
                 << " above 8, counted as their label modulo 9" << std::endl;
    }

    // The forest file is read back through the file that was written, not by its name: another
    // run in the same directory may have put its own tamrel.rf there in the meantime.
    std::optional<AtomicFile> forestOut;
    {
        // Nothing uses the training forest, the ground truth or its rendering once they are
        // saved: they go before the second forest is built, so that a run never holds two
        // grown forests at once.
        auto trainingForest = std::make_unique<RandomizedForest>(trainingForestParameters());
        if (options.seed) {
            RandomGenerator::seed(*options.seed);
            trainingForest->reset();
        }
        console << "Training..." << std::flush;
        cv::Mat groundTruth = forFile(groundTruthPath, [&image] { return blankRendering(image); });
        // The trainer walks the patches through a layout of the trees; the forest it gives is
        // the one that training it pixel by pixel gives.
        ForestTrainer trainer(std::move(trainingForest));
        groundTruthPass(image, truth, trainer, groundTruth);
        writePng(groundTruthPath, groundTruth);
        forestOut.emplace(forestPath, AtomicFile::KeepForReading);
        forestOut->stream().imbue(std::locale::classic());
        forestOut->stream() << trainer.getForest();
        forestOut->commit();
        console << "OK!" << std::endl;
    }
    truth.release();
    releaseFreedMemory();
    if (options.afterForestWritten) {
        options.afterForestWritten();
    }

    console << "Testing..." << std::flush;
    RandomizedForest forest(placeholderForestParameters());
    {
        std::istringstream written(forestOut->readBack());
        forest.load(written, forestPath);
    }
    releaseFreedMemory();
    forest.setBalanceLabels(true);
    if (forest.getFeatureCount() > patchFeatures) {
        throw FileError(forestPath, "forest reads " + std::to_string(forest.getFeatureCount()) +
                                        " features, a patch has " + std::to_string(patchFeatures));
    }
    cv::Mat classification =
        forFile(classificationPath, [&image] { return blankRendering(image); });
    // Every patch is classified as the forest classifies it, through a predictor made from it
    // once for the patches' shape.
    const std::unique_ptr<ForestPredictor> predictor =
        forest.makePredictor(WindowShape{patchSize, 3});
    classificationPass(image, *predictor, classification);
    writePng(classificationPath, classification);
    console << "OK!" << std::endl;
}

}  // namespace tamrel
