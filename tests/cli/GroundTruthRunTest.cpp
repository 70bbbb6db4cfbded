// End-to-end runs of the tamrel program: the ground-truth rendering and the ways a run fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cli/RunTamrel.h"
#include "support/LabelColours.h"

// AddressSanitizer reserves terabytes of address space, so no address space limit leaves a
// sanitized run room to start.
#if defined(__SANITIZE_ADDRESS__)
#define TAMREL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMREL_ADDRESS_SANITIZER 1
#endif
#endif

namespace tamrel::test {
namespace {

constexpr const char* renderingName = "ground_truth.png";

// A colour image whose pixels follow their position.
cv::Mat makeImage(int width, int height) {
    cv::Mat image(height, width, CV_8UC3);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            image.at<cv::Vec3b>(row, column) = cv::Vec3b(
                static_cast<unsigned char>(row * 9 + column),
                static_cast<unsigned char>(column * 11), static_cast<unsigned char>(255 - row * 5));
        }
    }
    return image;
}

// Labels 0 to 12 in channel 0, different at (x, y) and (y, x), with noise in the other
// channels that the program must ignore.
cv::Mat makeTruth(int width, int height) {
    cv::Mat truth(height, width, CV_8UC3);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            truth.at<cv::Vec3b>(row, column) = cv::Vec3b(
                static_cast<unsigned char>((column * 3 + row * 5) % 13),
                static_cast<unsigned char>(100 + row), static_cast<unsigned char>(column));
        }
    }
    return truth;
}

// A one-channel truth: the grey value is the label.
cv::Mat makeGreyTruth(int width, int height) {
    cv::Mat truth(height, width, CV_8UC1);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            truth.at<unsigned char>(row, column) =
                static_cast<unsigned char>((column + row * 2) % 11);
        }
    }
    return truth;
}

// The rendering of `truth` for a colour image of width x height: the label colour at every
// pixel at least 6 pixels from each border, black elsewhere.
cv::Mat expectedRendering(int width, int height, const cv::Mat& truth) {
    cv::Mat rendering(height, width, CV_8UC3, cv::Scalar::all(0));
    for (int row = 6; row <= height - 7; ++row) {
        for (int column = 6; column <= width - 7; ++column) {
            const unsigned label = truth.ptr<unsigned char>(row)[column * truth.channels()];
            rendering.at<cv::Vec3b>(row, column) = expectedLabelColour(label);
        }
    }
    return rendering;
}

void expectSameImage(const cv::Mat& got, const cv::Mat& want) {
    ASSERT_EQ(got.type(), want.type());
    ASSERT_EQ(got.cols, want.cols);
    ASSERT_EQ(got.rows, want.rows);
    int wrong = 0;
    for (int row = 0; row < want.rows; ++row) {
        for (int column = 0; column < want.cols; ++column) {
            const cv::Vec3b g = got.at<cv::Vec3b>(row, column);
            const cv::Vec3b w = want.at<cv::Vec3b>(row, column);
            if (g != w && ++wrong <= 5) {
                ADD_FAILURE() << "column " << column << ", row " << row << ": got " << g
                              << ", want " << w;
            }
        }
    }
    EXPECT_EQ(wrong, 0) << "pixels that differ";
}

// What the run says on standard error of a truth like `truth`: a warning when interior pixels
// hold labels above 8, with their count, and nothing otherwise.
std::string labelWarning(const cv::Mat& truth, int width, int height) {
    int beyond = 0;
    for (int row = 6; row < height - 6; ++row) {
        for (int column = 6; column < width - 6; ++column) {
            const unsigned char* pixel = truth.ptr<unsigned char>(row) + column * truth.channels();
            beyond += pixel[0] > 8 ? 1 : 0;
        }
    }
    if (beyond == 0) {
        return "";
    }
    return "tamrel: warning: truth.png: " + std::to_string(beyond) +
           (beyond == 1 ? " interior pixel holds a label" : " interior pixels hold labels") +
           " above 8, counted as their label modulo 9\n";
}

// Names in the directory that look like a temporary left behind by an output file.
std::vector<std::string> temporaries(const ScratchDir& scratch) {
    std::vector<std::string> found;
    for (const std::string& name : scratch.entries()) {
        if (name.rfind(std::string(renderingName) + ".", 0) == 0 ||
            name.find(".tmp") != std::string::npos) {
            found.push_back(name);
        }
    }
    return found;
}

// Guards complete runs: the progress line, nothing on standard error but the warning of labels
// above 8 where there are any, exit 0, and a ground_truth.png that matches the expected
// rendering pixel for pixel.
TEST(GroundTruthRun, RendersTheGroundTruthPixelForPixel) {
    struct Case {
        const char* name;
        int width;
        int height;
        std::string imageName;
        cv::Mat truth;
        std::vector<std::string> extraArguments = {};
        bool staleOutput = false;
    };
    std::vector<Case> cases = {
        {"PNG pair", 24, 19, "image.png", makeTruth(24, 19)},
        {"13 x 13, one pixel", 13, 13, "image.png", makeTruth(13, 13)},
        {"colour image as JPEG", 24, 19, "image.jpg", makeTruth(24, 19)},
        {"colour image as BMP", 20, 21, "image.bmp", makeTruth(20, 21)},
        {"one-channel truth", 24, 19, "image.png", makeGreyTruth(24, 19)},
        {"truth larger than the image", 24, 19, "image.png", makeTruth(31, 27)},
        {"truth just covers the interior", 24, 19, "image.png", makeTruth(18, 13)},
        {"12 x 20, no interior", 12, 20, "image.png", makeTruth(12, 20)},
        {"20 x 12, no interior", 20, 12, "image.png", makeTruth(20, 12)},
        {"further arguments ignored", 24, 19, "image.png", makeTruth(24, 19)},
        {"earlier ground_truth.png replaced", 24, 19, "image.png", makeTruth(24, 19)},
    };
    cases[9].extraArguments = {"more", "-"};
    cases[10].staleOutput = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchDir dir;
        dir.writeImage(c.imageName, makeImage(c.width, c.height));
        dir.writeImage("truth.png", c.truth);
        if (c.staleOutput) {
            dir.writeBytes(renderingName, "left over from an earlier run");
        }
        std::vector<std::string> arguments = {c.imageName, "truth.png"};
        arguments.insert(arguments.end(), c.extraArguments.begin(), c.extraArguments.end());

        const RunResult run = runTamrel(dir.path(), arguments);

        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, "Training...OK!\nTesting...OK!\n");
        EXPECT_EQ(run.err, labelWarning(c.truth, c.width, c.height));

        const std::string written = readFile(dir.file(renderingName));
        EXPECT_EQ(written.substr(0, 8), "\x89PNG\r\n\x1a\n") << "ground_truth.png is not a PNG";
        const cv::Mat rendering = cv::imread(dir.file(renderingName), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(rendering.empty()) << "ground_truth.png cannot be read back";
        expectSameImage(rendering, expectedRendering(c.width, c.height, c.truth));
        EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
    }
}

// Guards a 16-bit ground truth: it is read as the run reads every truth, 8-bit, so that its
// labels below 256 all read as 0, and the run says so once and goes on.
TEST(GroundTruthRun, WarnsOfASixteenBitTruth) {
    const ScratchDir dir;
    dir.writeImage("image.png", makeImage(24, 19));
    cv::Mat sixteen;
    makeGreyTruth(24, 19).convertTo(sixteen, CV_16U);
    dir.writeImage("truth.png", sixteen);
    const RunResult run = runTamrel(dir.path(), {"image.png", "truth.png"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "Training...OK!\nTesting...OK!\n");
    EXPECT_EQ(run.err,
              "tamrel: warning: truth.png: holds 16-bit samples, of which the two-image run reads "
              "the top 8 bits, so labels below 256 read as 0; save the labels as an 8-bit image\n");
    const cv::Mat rendering = cv::imread(dir.file(renderingName), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(rendering.empty());
    expectSameImage(rendering, expectedRendering(24, 19, cv::Mat(19, 24, CV_8UC1, cv::Scalar(0))));
}

// Guards the usage error: fewer than two arguments end the run with status 2 and one line.
TEST(GroundTruthRun, FewerThanTwoArgumentsPrintUsage) {
    const ScratchDir scratch;
    scratch.writeImage("image.png", makeImage(24, 19));
    const std::vector<std::vector<std::string>> argumentLists = {{}, {"image.png"}};
    for (const auto& arguments : argumentLists) {
        SCOPED_TRACE(std::to_string(arguments.size()) + " arguments");
        const RunResult run = runTamrel(scratch.path(), arguments);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        const std::vector<std::string> lines = linesOf(run.err);
        ASSERT_EQ(lines.size(), 1u) << "stderr: " << run.err;
        EXPECT_NE(lines[0].find("usage"), std::string::npos) << lines[0];
        EXPECT_EQ(run.err.back(), '\n');
        EXPECT_EQ(scratch.entries(), std::vector<std::string>{"image.png"});
    }
}

// Guards the options the two-image run does not take: any argument that starts with '-' but
// a lone '-', wherever it stands, ends the run with status 2 and one line naming it, before
// anything is read or written; a file so named runs as ./-name.
TEST(GroundTruthRun, OptionsAreRefusedBeforeAnythingIsDone) {
    const ScratchDir dir;
    dir.writeImage("image.png", makeImage(24, 19));
    dir.writeImage("-truth.png", makeTruth(24, 19));
    const std::vector<std::vector<std::string>> argumentLists = {
        {"image.png", "-truth.png"},
        {"image.png", "-truth.png", "more"},
        {"image.png", "./-truth.png", "--seed", "3"},
        {"image.png", "./-truth.png", "more", "-q"},
        {"image.png", "./-truth.png", "--"},
        {"image.png", "--help"},
        {"image.png", "-", "--version"},
    };
    for (const auto& arguments : argumentLists) {
        std::string refused;
        for (const std::string& argument : arguments) {
            if (refused.empty() && argument.size() > 1 && argument[0] == '-') {
                refused = argument;
            }
        }
        SCOPED_TRACE(refused);
        const RunResult run = runTamrel(dir.path(), arguments);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "tamrel: the two-image run takes no options, got '" + refused +
                               "'; a file of that name is passed as ./" + refused +
                               " (see tamrel --help)\n");
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"-truth.png", "image.png"}));
    }
    const RunResult run = runTamrel(dir.path(), {"image.png", "./-truth.png", "-"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Training...OK!\nTesting...OK!\n");
}

// Guards the input errors: a file that is missing, not a regular file, empty, not an image,
// truncated, or a ground truth too small for the interior ends the run with status 1 and one
// line on standard error that names the file; nothing is printed or written otherwise.
TEST(GroundTruthRun, UnusableInputFailsWithOneLineNamingTheFile) {
    // Noise makes long image data, so that a cut lands inside it; a JPEG decoder accepts such
    // a cut file and fills in the rest, so the program has to notice the missing end itself.
    cv::Mat noise(19, 24, CV_8UC3);
    cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
    const std::string png = encodeImage(".png", noise);
    const std::string jpeg = encodeImage(".jpg", noise);
    const auto cut = [](const std::string& bytes, std::size_t size) {
        return [bytes, size](const ScratchDir& dir, const std::string& name) {
            dir.writeBytes(name, bytes.substr(0, size));
        };
    };
    // A small image whose header claims 100000 x 100000 pixels (65535 x 65535 for a JPEG, whose
    // sizes have 16 bits): more than tamrel decodes, and refused before any pixel is decoded.
    const auto huge = [&noise](const std::string& extension) {
        std::string bytes = encodeImage(extension, noise);
        const auto putBig = [&bytes](std::size_t at, std::uint32_t value, int count) {
            for (int i = count - 1; i >= 0; --i, value >>= 8) {
                bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
            }
        };
        if (extension == ".png") {
            putBig(16, 100000, 4);
            putBig(20, 100000, 4);
        } else if (extension == ".jpg") {
            const std::size_t frame = bytes.find("\xFF\xC0");
            putBig(frame + 5, 65535, 2);
            putBig(frame + 7, 65535, 2);
        } else {
            for (const std::size_t at : {18u, 22u}) {
                for (int i = 0; i < 4; ++i) {
                    bytes[at + static_cast<std::size_t>(i)] =
                        static_cast<char>((100000u >> (8 * i)) & 0xFF);
                }
            }
        }
        return [bytes](const ScratchDir& dir, const std::string& name) {
            dir.writeBytes(name, bytes);
        };
    };
    struct Broken {
        const char* kind;
        std::string name;
        std::function<void(const ScratchDir&, const std::string&)> make;
        bool asImageToo;
    };
    const std::vector<Broken> brokenFiles = {
        {"missing file", "missing.png", [](const ScratchDir&, const std::string&) {}, true},
        {"directory", "folder.png",
         [](const ScratchDir& dir, const std::string& name) { dir.makeDirectory(name); }, true},
        {"empty file", "empty.png",
         [](const ScratchDir& dir, const std::string& name) { dir.writeBytes(name, ""); }, true},
        {"text file", "notes.png",
         [](const ScratchDir& dir, const std::string& name) {
             dir.writeBytes(name, "these are notes, not an image\n");
         },
         true},
        {"PNG cut in half", "half.png", cut(png, png.size() / 2), true},
        {"PNG without its end chunk", "endless.png", cut(png, png.size() - 12), true},
        {"JPEG cut in half", "half.jpg", cut(jpeg, jpeg.size() / 2), true},
        {"JPEG without its end marker", "endless.jpg", cut(jpeg, jpeg.size() - 2), true},
        {"PNG declaring a huge size", "huge.png", huge(".png"), true},
        {"JPEG declaring a huge size", "huge.jpg", huge(".jpg"), true},
        {"BMP declaring a huge size", "huge.bmp", huge(".bmp"), true},
        {"truth one column short", "narrow.png",
         [](const ScratchDir& dir, const std::string& name) {
             dir.writeImage(name, makeTruth(17, 13));
         },
         false},
        {"truth one row short", "low.png",
         [](const ScratchDir& dir, const std::string& name) {
             dir.writeImage(name, makeTruth(18, 12));
         },
         false},
    };
    for (const Broken& broken : brokenFiles) {
        for (const bool asImage : {true, false}) {
            if (asImage && !broken.asImageToo) {
                continue;
            }
            SCOPED_TRACE(std::string(broken.kind) + (asImage ? " as the image" : " as the truth"));
            const ScratchDir dir;
            const std::string goodName = asImage ? "truth.png" : "image.png";
            dir.writeImage(goodName, asImage ? makeTruth(24, 19) : makeImage(24, 19));
            broken.make(dir, broken.name);
            const std::vector<std::string> before = dir.entries();

            const RunResult run =
                runTamrel(dir.path(), asImage ? std::vector<std::string>{broken.name, goodName}
                                              : std::vector<std::string>{goodName, broken.name});

            EXPECT_EQ(run.signal, 0);
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.out, "");
            const std::vector<std::string> lines = linesOf(run.err);
            ASSERT_EQ(lines.size(), 1u) << "stderr: " << run.err;
            EXPECT_EQ(run.err.back(), '\n');
            EXPECT_NE(lines[0].find(broken.name), std::string::npos) << lines[0];
            EXPECT_EQ(lines[0].find(goodName), std::string::npos) << lines[0];
            EXPECT_EQ(dir.entries(), before) << "the run left files behind";
        }
    }
}

// Guards the messages under memory pressure: an allocation that fails while an image is
// decoded, or while the rendering of an image that did decode is made, ends the run with one
// line that says so and names the file (not "damaged", not the image library's own text).
TEST(GroundTruthRun, OutOfMemoryIsReportedInOneLineNamingTheFile) {
#ifdef TAMREL_ADDRESS_SANITIZER
    GTEST_SKIP() << "an address space limit leaves no room for AddressSanitizer's reservations";
#endif
    // 16000 x 16000 black pixels: a JPEG of a few kilobytes, each decoded copy 732 MiB.
    const ScratchDir dir;
    dir.writeBytes("big.jpg", encodeImage(".jpg", cv::Mat(16000, 16000, CV_8UC1, cv::Scalar(0))));
    // A run starts with about 190 MiB of address space, mostly libraries. 512 MiB holds no
    // decoded copy; 2000 MiB holds two, the image and the ground truth (the same file), but not
    // the third, the rendering, which comes next. Each limit is about 300 MiB or more from
    // where its case would turn into another.
    struct Case {
        long limitMiB;
        const char* file;
        const char* stdoutBefore;
    };
    const Case cases[] = {
        {512, "big.jpg", ""},
        {2000, "ground_truth.png", "Training..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.limitMiB) + " MiB");
        RunOptions options;
        options.addressSpaceLimit = c.limitMiB << 20;
        const RunResult run = runTamrel(dir.path(), {"big.jpg", "big.jpg"}, options);
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, c.stdoutBefore);
        EXPECT_EQ(run.err, std::string("tamrel: ") + c.file + ": out of memory\n");
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"big.jpg"});
    }
}

// Guards the inputs against the outputs: an input that is one of the files the run writes,
// under that name or through a link, stops the run before anything is written, and the input
// stays as it was.
TEST(GroundTruthRun, OutputThatIsAnInputIsRefused) {
    struct Case {
        const char* name;
        std::string imageName;
        std::string truthArgument;
        std::string truthFile;                        // where the truth's bytes are
        std::function<void(const ScratchDir&)> link;  // makes further names, or nothing
        const char* output;
    };
    const Case cases[] = {
        {"truth named ground_truth.png", "image.png", "ground_truth.png", "ground_truth.png",
         nullptr, "ground_truth.png"},
        {"image named classification.png", "classification.png", "truth.png", "truth.png", nullptr,
         "classification.png"},
        {"truth hard-linked as ground_truth.png", "image.png", "truth.png", "truth.png",
         [](const ScratchDir& dir) {
             std::filesystem::create_hard_link(dir.file("truth.png"), dir.file("ground_truth.png"));
         },
         "ground_truth.png"},
        {"truth through a symbolic link to ground_truth.png", "image.png", "labels.png",
         "ground_truth.png",
         [](const ScratchDir& dir) {
             std::filesystem::create_symlink("ground_truth.png", dir.file("labels.png"));
         },
         "ground_truth.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchDir dir;
        dir.writeImage(c.imageName, makeImage(24, 19));
        dir.writeImage(c.truthFile, makeTruth(24, 19));
        if (c.link) {
            c.link(dir);
        }
        const std::vector<std::string> before = dir.entries();
        const std::string image = readFile(dir.file(c.imageName));
        const std::string truth = readFile(dir.file(c.truthFile));

        const RunResult run = runTamrel(dir.path(), {c.imageName, c.truthArgument});

        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, std::string("tamrel: ") + c.output +
                               ": is an input of this run; refusing to overwrite it\n");
        EXPECT_EQ(dir.entries(), before);
        EXPECT_TRUE(readFile(dir.file(c.imageName)) == image) << "the image changed";
        EXPECT_TRUE(readFile(dir.file(c.truthFile)) == truth) << "the ground truth changed";
    }
}

// Guards a failed save of the rendering: the run fails with one line naming ground_truth.png,
// never reports OK!, and leaves no temporary file behind.
TEST(GroundTruthRun, FailedSaveIsReportedAndLeavesNoTemporary) {
    const ScratchDir scratch;
    scratch.writeImage("image.png", makeImage(24, 19));
    scratch.writeImage("truth.png", makeTruth(24, 19));
    // A directory in the way makes the final rename onto ground_truth.png fail.
    scratch.makeDirectory(renderingName);

    const RunResult run = runTamrel(scratch.path(), {"image.png", "truth.png"});

    EXPECT_EQ(run.signal, 0);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_EQ(run.out.find("OK!"), std::string::npos) << "stdout: " << run.out;
    const std::string warning = labelWarning(makeTruth(24, 19), 24, 19);
    ASSERT_EQ(run.err.substr(0, warning.size()), warning);
    const std::vector<std::string> lines = linesOf(run.err.substr(warning.size()));
    ASSERT_EQ(lines.size(), 1u) << "stderr: " << run.err;
    EXPECT_NE(lines[0].find(renderingName), std::string::npos) << lines[0];
    EXPECT_EQ(scratch.entries(),
              (std::vector<std::string>{renderingName, "image.png", "truth.png"}));
    EXPECT_TRUE(std::filesystem::is_directory(scratch.file(renderingName)));
    EXPECT_TRUE(std::filesystem::is_empty(scratch.file(renderingName)));
}

}  // namespace
}  // namespace tamrel::test
