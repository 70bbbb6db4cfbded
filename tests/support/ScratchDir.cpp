/*
 * Gives a test its own directory and resolves names to paths inside it. The constructor fixes the
 * path the other members build on, and the destructor deletes the tree. Failed creation or writing
 * throws instead of returning a status.
 */
#include "support/ScratchDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

namespace tamrel::test {

namespace {

[[noreturn]] void failSystem(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

ScratchDir::ScratchDir() {
    std::string pattern = testing::TempDir();
    if (pattern.empty() || pattern.back() != '/') {
        pattern += '/';
    }
    pattern += "tamrel-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real name only after success.
    if (::mkdtemp(pattern.data()) == nullptr) {
        failSystem("mkdtemp " + pattern);
    }
    directory = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which would terminate the
    // program from a destructor.
    std::filesystem::remove_all(directory, ignored);
}

std::string ScratchDir::file(const std::string& name) const {
    return directory + "/" + name;
}

std::vector<std::string> ScratchDir::entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration order is unspecified, so sorting makes results comparable.
    std::sort(names.begin(), names.end());
    return names;
}

void ScratchDir::writeImage(const std::string& name, const cv::Mat& image) const {
    if (!cv::imwrite(file(name), image)) {
        throw std::runtime_error("cannot write test image " + file(name));
    }
}

void ScratchDir::writeBytes(const std::string& name, const std::string& bytes) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check below also catches late write failures.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write test file " + file(name));
    }
}

void ScratchDir::makeDirectory(const std::string& name) const {
    // Makes one level only and fails if the name exists, so create parents first.
    if (::mkdir(file(name).c_str(), 0755) != 0) {
        failSystem("mkdir " + file(name));
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tamrel::test
