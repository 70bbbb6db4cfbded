#pragma once

#include <stdexcept>
#include <string>

namespace tamrel {

// A file that could not be read or written. what() is one line that names the file and the
// problem, ready for the user: "tamrel.rf: cannot write (No space left on device)".
class FileError : public std::runtime_error {
  public:
    FileError(const std::string& path, const std::string& problem)
        : std::runtime_error(path + ": " + problem), path(path), problem(problem) {}

    const std::string& getPath() const { return path; }
    // What is wrong with the file, without its name.
    const std::string& getProblem() const { return problem; }

  private:
    std::string path;
    std::string problem;
};

}  // namespace tamrel
