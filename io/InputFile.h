#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace tamrel {

// A file opened to be read whole, as models and forest files are: regular files only, since a
// directory cannot be read and a device or a pipe may never end, read through a buffer of its
// own. The readers of both formats open their files through it and report its problem as
// their own kind of error.
class InputFile {
  public:
    // Opens `path`; `what` names what it should hold ("a model"), for the problem of a
    // directory.
    InputFile(const std::string& path, const std::string& what);
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Whether the file is open; otherwise problem() says why, as "is a directory, not a
    // model" or "cannot open (No such file or directory)".
    bool isOpen() const { return failure.empty(); }
    const std::string& problem() const { return failure; }
    std::istream& stream() { return file; }

  private:
    std::vector<char> buffer;
    std::ifstream file;
    std::string failure;
};

}  // namespace tamrel
