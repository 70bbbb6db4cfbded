/*
 * Turns memory and OpenCV failures into one-line FileErrors; rethrowForFile sorts the exception in
 * flight and takes the OpenCV wording from openCvProblem.
 */
#include "images/ForFile.h"

#include <new>

#include "io/FileError.h"

namespace tamrel {

std::string openCvProblem(const cv::Exception& error) {
    if (error.code == cv::Error::StsNoMem) {
        return "out of memory";
    }
    // OpenCV sets each line of a message of several lines after "> "; they are joined here.
    std::string text;
    std::size_t start = 0;
    while (start <= error.err.size()) {
        std::size_t end = error.err.find('\n', start);
        if (end == std::string::npos) {
            end = error.err.size();
        }
        std::string line = error.err.substr(start, end - start);
        // Strips the "> " prefix and trailing blanks, so "> a\n> b" becomes "a b"; a line with
        // nothing else is skipped.
        const std::size_t first = line.find_first_not_of("> \t\r");
        const std::size_t last = line.find_last_not_of(" \t\r");
        if (first != std::string::npos) {
            text += (text.empty() ? "" : " ") + line.substr(first, last - first + 1);
        }
        start = end + 1;
    }
    return text.empty() ? "error in the image library" : text;
}

void rethrowForFile(const std::string& path) {
    try {
        // Rethrown here only so that the handlers can sort it by type; a type none of them names
        // leaves unchanged.
        throw;
    } catch (const FileError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw FileError(path, "out of memory");
    } catch (const cv::Exception& error) {
        throw FileError(path, openCvProblem(error));
    }
}

}  // namespace tamrel
