#pragma once

// Scratch directories and file helpers shared by the tests.

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tamrel::test {

// A fresh, empty directory under the test's temporary directory, removed with its contents
// when the object goes away.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return directory; }
    // The path of `name` inside the directory.
    std::string file(const std::string& name) const;
    // The names of the entries in the directory, sorted.
    std::vector<std::string> entries() const;

    // Writes `image` to `name` in the directory with the encoder that the name's ending selects;
    // throws std::runtime_error when it cannot.
    void writeImage(const std::string& name, const cv::Mat& image) const;
    // Writes `bytes` as the whole content of `name` in the directory.
    void writeBytes(const std::string& name, const std::string& bytes) const;
    // Creates the directory `name` inside the directory.
    void makeDirectory(const std::string& name) const;

  private:
    std::string directory;
};

// The whole content of the file at `path`; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace tamrel::test
