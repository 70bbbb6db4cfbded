// tamrel: learns to label the pixels of a colour image from a ground-truth label image, writes
// the forest it learnt, reads it back and labels every pixel with it.

#include <iostream>
#include <new>
#include <string>

#include <opencv2/core/utils/logger.hpp>

#include "commands/CommandLine.h"
#include "driver/CompleteRun.h"
#include "histogram/HistogramOperationError.h"
#include "images/ForFile.h"
#include "io/OutputSignals.h"
#include "io/StandardOutput.h"
#include "labeller/LabelCommand.h"

int main(int argc, char** argv) {
    tamrel::occupyClosedStandardDescriptors();
    // Problems are reported by tamrel itself, one line each; the library's own log stays quiet.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    if (tamrel::isCommandLine(argc, argv)) {
        tamrel::prepareOutputSignals();
        int status = tamrel::runCommandLine(argc, argv, std::cout, std::cerr, tamrel::runLabel);
        try {
            tamrel::finishStandardOutput();
        } catch (const std::exception& error) {
            std::cerr << "tamrel: " << error.what() << std::endl;
            status = status == 0 ? 1 : status;
        }
        return status;
    }
    if (const auto mistyped = tamrel::mistypedCommand(argc, argv)) {
        std::cerr << "tamrel: " << *mistyped << std::endl;
        return 2;
    }
    // Refused before anything is read or written.
    if (const auto option = tamrel::refusedOption(argc, argv)) {
        std::cerr << "tamrel: " << *option << std::endl;
        return 2;
    }
    if (argc < 3) {
        std::cerr << "usage: tamrel IMAGE GROUND_TRUTH, or tamrel COMMAND ... (see tamrel --help)"
                  << std::endl;
        return 2;
    }
    tamrel::prepareOutputSignals();
    try {
        tamrel::runComplete(argv[1], argv[2], std::cout, std::cerr);
        tamrel::finishStandardOutput();
        return 0;
    } catch (const std::bad_alloc&) {
        std::cerr << "tamrel: out of memory" << std::endl;
    } catch (const tamrel::HistogramOperationError&) {
        std::cerr << "tamrel: " << tamrel::forestFile
                  << ": leaf histograms do not match the label count" << std::endl;
    } catch (const cv::Exception& error) {
        std::cerr << "tamrel: " << tamrel::openCvProblem(error) << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "tamrel: " << error.what() << std::endl;
    }
    return 1;
}
