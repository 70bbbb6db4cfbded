// tamrel-scene: writes a synthetic training image and its ground truth, the labels 0 to 8 as
// the values of a one-channel image.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tools/scene/SceneGenerator.h"

namespace {

constexpr int kMaxSide = 20000;

constexpr const char* kUsage =
    "usage: tamrel-scene WIDTH HEIGHT SEED IMAGE_OUT TRUTH_OUT (WIDTH, HEIGHT 1..20000)";

/// Parses a whole decimal string of digits only; false on anything else or on overflow.
bool parseUnsigned(const char* text, std::uint64_t& value) {
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    value = v;
    return true;
}

/// Parses an image side; false unless it is a number from 1 to kMaxSide.
bool parseSide(const char* text, int& side) {
    std::uint64_t v = 0;
    if (!parseUnsigned(text, v) || v < 1 || v > kMaxSide) {
        return false;
    }
    side = static_cast<int>(v);
    return true;
}

/// Writes one image; prints the failure and returns false when it cannot be written.
bool write(const std::string& path, const cv::Mat& image) {
    bool ok = false;
    // imwrite throws, rather than returning false, for a name whose ending it has no writer for.
    try {
        ok = cv::imwrite(path, image);
    } catch (const cv::Exception&) {
        ok = false;
    }
    if (!ok) {
        std::cerr << "tamrel-scene: " << path << ": cannot write image\n";
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    int width = 0, height = 0;
    std::uint64_t seed = 0;
    if (!parseSide(argv[1], width)) {
        std::cerr << "tamrel-scene: WIDTH must be a number from 1 to " << kMaxSide << ", not '"
                  << argv[1] << "'\n";
        return 2;
    }
    if (!parseSide(argv[2], height)) {
        std::cerr << "tamrel-scene: HEIGHT must be a number from 1 to " << kMaxSide << ", not '"
                  << argv[2] << "'\n";
        return 2;
    }
    if (!parseUnsigned(argv[3], seed)) {
        std::cerr << "tamrel-scene: SEED must be a number from 0 to 18446744073709551615, not '"
                  << argv[3] << "'\n";
        return 2;
    }

    try {
        const tamrel::SceneGenerator::Scene scene =
            tamrel::SceneGenerator::generate(width, height, seed);
        // One channel, which the two-image run reads as it read the scene's three (its first
        // channel is the label) and which train takes as label numbers: train refuses a label
        // image whose channels differ, as they would be colours.
        cv::Mat labels;
        cv::extractChannel(scene.groundTruth, labels, 0);
        if (!write(argv[4], scene.image) || !write(argv[5], labels)) {
            return 1;
        }
    } catch (const std::exception& e) {
        // Only memory can run out here: the arguments were checked above.
        std::cerr << "tamrel-scene: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
