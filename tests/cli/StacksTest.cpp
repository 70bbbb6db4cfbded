// End-to-end runs of the commands on TIFF stacks, files of several pages as microscopes write
// them: classify classifies every page into files of its own, train and eval take page k of an
// image with page k of its labels, each exactly as if the pages were files of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/CommandFixtures.h"

namespace tamrel::test {
namespace {

// Page k of a stack: a scene of two colours split at a column of its own, with noise, so that
// the pages differ and a forest learns something of each.
Scene pageScene(int page) {
    Scene scene = twoColourScene(28, 22, 8 + 2 * page);
    cv::Mat noise(scene.image.size(), CV_8UC3);
    cv::RNG random(static_cast<std::uint64_t>(page) + 1);
    random.fill(noise, cv::RNG::UNIFORM, 0, 24 + page);
    scene.image += noise;
    return scene;
}

// Every page as a file of its own, pageK.png and pageK_labels.png, and all of them as one
// stack of images and one of labels.
void writePages(const ScratchDir& dir, int pages, const std::string& stack,
                const std::string& labelStack) {
    std::vector<cv::Mat> images;
    std::vector<cv::Mat> labels;
    for (int page = 0; page < pages; ++page) {
        const Scene scene = pageScene(page);
        const std::string name = "page" + std::to_string(page + 1);
        writeScene(dir, name + ".png", name + "_labels.png", scene);
        images.push_back(scene.image);
        labels.push_back(scene.labels);
    }
    writeTiffStack(dir.file(stack), images);
    writeTiffStack(dir.file(labelStack), labels);
}

std::vector<std::string> pairsOfPages(int pages) {
    std::vector<std::string> pairs;
    for (int page = 1; page <= pages; ++page) {
        pairs.push_back("page" + std::to_string(page) + ".png");
        pairs.push_back("page" + std::to_string(page) + "_labels.png");
    }
    return pairs;
}

// Guards classify of a stack: every page is classified, into files named after the page (its
// number padded to the digits of the page count, so that they sort), each byte for byte what
// classifying that page as a file of its own writes; a one-page TIFF keeps the names of any
// image.
TEST(Stacks, ClassifyWritesEveryPageAsThatPageAlone) {
    const ScratchDir dir;
    const int pages = 10;
    writePages(dir, pages, "stack.tif", "stack_labels.tif");
    writeTiffStack(dir.file("single.tif"), {pageScene(3).image});
    ASSERT_NO_FATAL_FAILURE(trainModel(
        dir, "m.model",
        {"--trees", "3", "page1.png", "page1_labels.png", "page6.png", "page6_labels.png"}));
    const std::vector<std::string> outputs = {"--probabilities", "--uncertainty"};
    std::vector<std::string> stackRun = {"classify", "-q", "-m", "m.model", "-o", "stack"};
    stackRun.insert(stackRun.end(), outputs.begin(), outputs.end());
    stackRun.insert(stackRun.end(), {"stack.tif", "single.tif"});
    const RunResult stack = runTamrel(dir.path(), stackRun);
    ASSERT_EQ(stack.exitCode, 0) << stack.err;
    EXPECT_EQ(stack.err, "");

    std::vector<std::string> alone = {"classify", "-q", "-m", "m.model", "-o", "alone"};
    alone.insert(alone.end(), outputs.begin(), outputs.end());
    for (int page = 1; page <= pages; ++page) {
        alone.push_back("page" + std::to_string(page) + ".png");
    }
    const RunResult pagesAlone = runTamrel(dir.path(), alone);
    ASSERT_EQ(pagesAlone.exitCode, 0) << pagesAlone.err;

    std::vector<std::string> expected = {"legend.png"};
    for (int page = 1; page <= pages; ++page) {
        const std::string number = (page < 10 ? "0" : "") + std::to_string(page);
        for (const char* suffix :
             {"_labels.png", "_colour.png", "_probabilities.tif", "_uncertainty.png"}) {
            const std::string written = "stack_page" + number + suffix;
            expected.push_back(written);
            SCOPED_TRACE(written);
            const std::string bytes = readFile(dir.file("stack/" + written));
            EXPECT_FALSE(bytes.empty());
            EXPECT_TRUE(bytes == readFile(dir.file("alone/page" + std::to_string(page) + suffix)));
        }
    }
    for (const char* suffix :
         {"_labels.png", "_colour.png", "_probabilities.tif", "_uncertainty.png"}) {
        expected.push_back(std::string("single") + suffix);
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> inStack;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("stack"))) {
        inStack.push_back(entry.path().filename().string());
    }
    std::sort(inStack.begin(), inStack.end());
    EXPECT_EQ(inStack, expected);
    EXPECT_TRUE(readFile(dir.file("stack/single_labels.png")) ==
                readFile(dir.file("alone/page4_labels.png")));
}

// Guards train and eval of stacks: a pair of stacks trains the model byte for byte that its
// pages give as pairs of their own, in the order of the pages, with one thread or many, for
// trees that grow as samples come and for chosen splits (whose order is shuffled over the
// pages), and for labels painted in colours, a colour of a later page included; eval counts
// every page, as it counts the pages given as pairs.
TEST(Stacks, TrainAndEvalTakeEveryPageAsPairsOfTheirOwn) {
    const ScratchDir dir;
    const int pages = 3;
    writePages(dir, pages, "stack.tif", "stack_labels.tif");
    // The labels painted in colours: page 3's label 5 in a colour of its own.
    std::vector<cv::Mat> painted;
    for (int page = 0; page < pages; ++page) {
        const cv::Mat labels = pageScene(page).labels;
        cv::Mat colours(labels.size(), CV_8UC3, cv::Scalar(200, 40, 10));
        colours.setTo(page == 2 ? cv::Scalar(10, 220, 30) : cv::Scalar(10, 30, 230), labels == 5);
        dir.writeImage("painted" + std::to_string(page + 1) + ".png", colours);
        painted.push_back(colours);
    }
    writeTiffStack(dir.file("painted.tif"), painted);

    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool colours;
    };
    const Case cases[] = {
        {"random tests", {"--threads", "1"}, false},
        {"random tests, threads", {"--threads", "4"}, false},
        {"chosen splits",
         {"--threads", "3", "--split-candidates", "4", "--split-after", "8"},
         false},
        {"colours", {"--threads", "2", "--label-colours", "auto"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> fromStack = {"train",   "-q", "--seed", "5",
                                              "--trees", "4",  "-o",     "stack.model"};
        std::vector<std::string> fromPages = {"train",   "-q", "--seed", "5",
                                              "--trees", "4",  "-o",     "pages.model"};
        fromStack.insert(fromStack.end(), c.options.begin(), c.options.end());
        fromPages.insert(fromPages.end(), c.options.begin(), c.options.end());
        fromStack.insert(fromStack.end(),
                         {"stack.tif", c.colours ? "painted.tif" : "stack_labels.tif"});
        for (int page = 1; page <= pages; ++page) {
            fromPages.push_back("page" + std::to_string(page) + ".png");
            fromPages.push_back((c.colours ? "painted" : "page") + std::to_string(page) +
                                (c.colours ? ".png" : "_labels.png"));
        }
        const RunResult stack = runTamrel(dir.path(), fromStack);
        ASSERT_EQ(stack.exitCode, 0) << stack.err;
        const RunResult separate = runTamrel(dir.path(), fromPages);
        ASSERT_EQ(separate.exitCode, 0) << separate.err;
        const std::string model = readFile(dir.file("stack.model"));
        EXPECT_FALSE(model.empty());
        EXPECT_TRUE(model == readFile(dir.file("pages.model"))) << "the models differ";
    }

    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "m.model", {"--trees", "2", "page2.png", "page2_labels.png"}));
    const RunResult stack =
        runTamrel(dir.path(), {"eval", "--json", "-m", "m.model", "stack.tif", "stack_labels.tif"});
    ASSERT_EQ(stack.exitCode, 0) << stack.err;
    std::vector<std::string> separate = {"eval", "--json", "-m", "m.model"};
    for (const std::string& file : pairsOfPages(pages)) {
        separate.push_back(file);
    }
    const RunResult pagesAlone = runTamrel(dir.path(), separate);
    ASSERT_EQ(pagesAlone.exitCode, 0) << pagesAlone.err;
    EXPECT_EQ(stack.out, pagesAlone.out);
    EXPECT_EQ(nlohmann::json::parse(stack.out)["pixels"], pages * 28 * 22);
}

}  // namespace
}  // namespace tamrel::test
