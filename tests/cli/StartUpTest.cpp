// What the program loads: OpenCV's image codecs, whose libraries and theirs took most of a run's
// start-up, only for a file that only they read, and the labeller's web server, whose library
// brings those of TLS and compression, only for `tamrel label`.

#include <gtest/gtest.h>

#include <string>

#include <opencv2/core.hpp>

#include "cli/CommandFixtures.h"
#include "cli/RunTamrel.h"
#include "support/ScratchDir.h"

namespace tamrel::test {
namespace {

// The dynamic loader's record of the libraries that a run loaded, on standard error.
RunResult runRecordingLibraries(const ScratchDir& dir, const std::vector<std::string>& arguments) {
    RunOptions options;
    options.environment = {"LD_DEBUG=files"};
    return runTamrel(dir.path(), arguments, options);
}

bool loadedCodecs(const RunResult& run) {
    return run.err.find("libopencv_imgcodecs") != std::string::npos;
}

bool loadedWebServer(const RunResult& run) {
    return run.err.find("httplib") != std::string::npos ||
           run.err.find("libssl") != std::string::npos ||
           run.err.find("tamrel-label-server") != std::string::npos;
}

// Guards the start-up: --version, info and the commands on PNG, JPEG, TIFF, BMP and PNM files
// run without OpenCV's codecs and without the web server, and a WebP file, which only the
// codecs decode, loads them and is read.
TEST(StartUp, OpenCvsCodecsLoadOnlyForFilesThatNeedThem) {
    const ScratchDir dir;
    const Scene scene = twoColourScene(40, 30, 17);
    writeScene(dir, "image.png", "labels.png", scene);
    trainModel(dir, "m.model", {"image.png", "labels.png"});

    const RunResult version = runRecordingLibraries(dir, {"--version"});
    ASSERT_EQ(version.exitCode, 0) << version.err;
    EXPECT_FALSE(loadedCodecs(version));
    EXPECT_FALSE(loadedWebServer(version));
    // The record does name the libraries that are loaded.
    EXPECT_NE(version.err.find("libopencv_core"), std::string::npos);

    const RunResult info = runRecordingLibraries(dir, {"info", "m.model"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_FALSE(loadedCodecs(info));
    EXPECT_FALSE(loadedWebServer(info));

    // Each of its own stem, since classify names its outputs after the stem.
    for (const char* extension : {".jpg", ".tif", ".bmp", ".ppm"}) {
        dir.writeBytes(std::string("image-") + (extension + 1) + extension,
                       encodeImage(extension, scene.image));
    }
    const RunResult classify = runRecordingLibraries(
        dir, {"classify", "-m", "m.model", "-o", "out", "--probabilities", "image.png",
              "image-jpg.jpg", "image-tif.tif", "image-bmp.bmp", "image-ppm.ppm"});
    ASSERT_EQ(classify.exitCode, 0) << classify.err;
    EXPECT_FALSE(loadedCodecs(classify));
    EXPECT_FALSE(loadedWebServer(classify));

    const std::string webp = encodeImage(".webp", scene.image);
    if (webp.empty()) {
        GTEST_SKIP() << "this build of OpenCV writes no WebP files";
    }
    dir.writeBytes("other.webp", webp);
    const RunResult other =
        runRecordingLibraries(dir, {"classify", "-m", "m.model", "-o", "out", "other.webp"});
    ASSERT_EQ(other.exitCode, 0) << other.err;
    EXPECT_TRUE(loadedCodecs(other));
}

}  // namespace
}  // namespace tamrel::test
