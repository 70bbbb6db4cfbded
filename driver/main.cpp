// tamrel: learns to label the pixels of a colour image from a ground-truth label image, writes
// the forest it learnt, reads it back and labels every pixel with it.

#include <iostream>
#include <new>
#include <string>

#include <opencv2/core/utils/logger.hpp>

#include "driver/Passes.h"
#include "forest/RandomizedForest.h"
#include "histogram/HistogramOperationError.h"
#include "io/FileError.h"
#include "io/ForFile.h"
#include "io/ImageFiles.h"
#include "io/OutputPaths.h"
#include "io/OutputSignals.h"
#include "io/StandardOutput.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

constexpr const char* groundTruthFile = "ground_truth.png";
constexpr const char* classificationFile = "classification.png";
constexpr const char* forestBaseName = "tamrel";
constexpr const char* forestFile = "tamrel.rf";

// The component count of a patch: three channels of patchSize x patchSize pixels.
constexpr std::uint32_t patchFeatures = tamrel::patchSize * tamrel::patchSize * 3;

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

int run(const std::string& imagePath, const std::string& truthPath) {
    tamrel::refuseOutputsThatAreInputs({imagePath, truthPath},
                                       {groundTruthFile, forestFile, classificationFile});
    const cv::Mat image = tamrel::readColorImage(imagePath);
    cv::Mat truth = tamrel::readColorImage(truthPath);
    if (!tamrel::coversInterior(image, truth)) {
        throw tamrel::FileError(truthPath, "ground truth of " + sizeText(truth) +
                                               " pixels does not cover the interior of the " +
                                               sizeText(image) + " image");
    }

    {
        // Nothing uses the training forest, the ground truth or its rendering once they are
        // saved: they go before the second forest is built, so that a run never holds two
        // grown forests at once.
        tamrel::RandomizedForest trainingForest(9, true, 12, 10, patchFeatures, 0.0, 255.0);
        std::cout << "Training..." << std::flush;
        cv::Mat groundTruth =
            tamrel::forFile(groundTruthFile, [&image] { return tamrel::blankRendering(image); });
        tamrel::groundTruthPass(image, truth, trainingForest, groundTruth);
        tamrel::writePng(groundTruthFile, groundTruth);
        trainingForest.save(forestBaseName);
        std::cout << "OK!" << std::endl;
    }
    truth.release();
    releaseFreedMemory();

    std::cout << "Testing..." << std::flush;
    // Placeholder parameters: loading replaces all of them but the balancing switch.
    tamrel::RandomizedForest forest(2, false, 10, 10, 15, 0.0, 255.0);
    forest.load(forestFile);
    releaseFreedMemory();
    forest.setBalanceLabels(true);
    if (forest.getFeatureCount() > patchFeatures) {
        throw tamrel::FileError(forestFile,
                                "forest reads " + std::to_string(forest.getFeatureCount()) +
                                    " features, a patch has " + std::to_string(patchFeatures));
    }
    cv::Mat classification =
        tamrel::forFile(classificationFile, [&image] { return tamrel::blankRendering(image); });
    tamrel::classificationPass(image, forest, classification);
    tamrel::writePng(classificationFile, classification);
    std::cout << "OK!" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tamrel::occupyClosedStandardDescriptors();
    if (argc < 3) {
        std::cerr << "usage: tamrel IMAGE GROUND_TRUTH" << std::endl;
        return 2;
    }
    // Problems are reported by tamrel itself, one line each; the library's own log stays quiet.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    tamrel::prepareOutputSignals();
    try {
        const int status = run(argv[1], argv[2]);
        tamrel::finishStandardOutput();
        return status;
    } catch (const std::bad_alloc&) {
        std::cerr << "tamrel: out of memory" << std::endl;
    } catch (const tamrel::HistogramOperationError&) {
        std::cerr << "tamrel: " << forestFile << ": leaf histograms do not match the label count"
                  << std::endl;
    } catch (const cv::Exception& error) {
        std::cerr << "tamrel: " << tamrel::openCvProblem(error) << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "tamrel: " << error.what() << std::endl;
    }
    return 1;
}
