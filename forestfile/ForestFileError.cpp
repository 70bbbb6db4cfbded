/*
 * Composes the message before the runtime_error base is built, and keeps path and line separately.
 */
#include "forestfile/ForestFileError.h"

namespace tamrel {

namespace {

std::string describe(const std::string& path, int line, const std::string& problem) {
    // A line of 0 gives "a.rf: problem", without a number.
    if (line <= 0) {
        return path + ": " + problem;
    }
    return path + ":" + std::to_string(line) + ": " + problem;
}

}  // namespace

ForestFileError::ForestFileError(const std::string& path, int line, const std::string& problem)
    : std::runtime_error(describe(path, line, problem)), path(path), line(line) {}

}  // namespace tamrel
