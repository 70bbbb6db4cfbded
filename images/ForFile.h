#pragma once

#include <string>
#include <utility>

#include <opencv2/core.hpp>

namespace tamrel {

// One line that describes an OpenCV error for the user: "out of memory" for an allocation that
// failed, OpenCV's own description otherwise, without the source location and line breaks of
// its full text.
std::string openCvProblem(const cv::Exception& error);

// Rethrows the exception being handled as a failure of the file at `path`: running out of
// memory, as std::bad_alloc or as OpenCV's StsNoMem, becomes FileError(path, "out of memory"),
// any other OpenCV error a FileError with openCvProblem(). A FileError, which already names its
// file, and any other exception go on unchanged. Call it only inside a catch block.
[[noreturn]] void rethrowForFile(const std::string& path);

// Runs `work`, whose failures belong to the file at `path`, and returns what it returns; a
// failure is rethrown as rethrowForFile() says, so that it reaches the user as one line naming
// that file.
template <typename Work>
decltype(auto) forFile(const std::string& path, Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        rethrowForFile(path);
    }
}

}  // namespace tamrel
