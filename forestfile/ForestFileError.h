#pragma once

#include <stdexcept>
#include <string>

namespace tamrel {

// A forest file that cannot be read: missing, unreadable or malformed. what() is one line that
// names the file, the line where reading stopped and what was expected there:
// "tamrel.rf:42: expected a node id, got 'x'". The line is 0 when the file could not be opened.
class ForestFileError : public std::runtime_error {
  public:
    ForestFileError(const std::string& path, int line, const std::string& problem);

    const std::string& getPath() const { return path; }
    int getLine() const { return line; }

  private:
    std::string path;
    int line;
};

}  // namespace tamrel
