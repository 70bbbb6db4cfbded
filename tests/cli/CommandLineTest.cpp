// End-to-end runs of the command line around the commands: help, the version, and how a run
// is told from the two-image run.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "cli/CommandFixtures.h"

namespace tamrel::test {
namespace {

// Guards help and the version: each exits 0 with its text on standard output alone, and each
// command's help lists that command's own options.
TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
    struct Case {
        std::vector<std::string> arguments;
        std::string fragment;
    };
    const Case cases[] = {
        {{"--help"}, "classify"},
        {{"-h"}, "eval"},
        {{"train", "--help"}, "--allow-lossy-labels"},
        {{"classify", "--help"}, "--interior-only"},
        {{"eval", "--help"}, "--ignore"},
        {{"info", "-h"}, "--json"},
        {{"--version"}, "tamrel"},
    };
    const ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
        const RunResult run = runTamrel(dir.path(), c.arguments);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_NE(run.out.find(c.fragment), std::string::npos) << run.out;
    }
    EXPECT_EQ(runTamrel(dir.path(), {"--version"}).out,
              std::string("tamrel ") + TAMREL_VERSION + "\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// Guards the defaults in the help: each option that has one says it at the end of its
// description, and the help of every command fits lines of 100 characters.
TEST(CommandLine, HelpShowsEveryDefault) {
    struct Case {
        const char* command;
        const char* option;
        const char* fallback;
    };
    const Case cases[] = {
        {"train", "--trees N", "10"},
        {"train", "--depth N", "12"},
        {"train", "--patch N", "13"},
        {"train", "--seed N", "from the clock"},
        {"train", "--ignore VALUE", "none"},
        {"train", "--labels N", "the largest label seen + 1"},
        {"train", "--split-candidates K", "1, random tests"},
        {"train", "--split-after N", "256"},
        {"train", "--features KIND", "patch"},
        {"train", "--threads N", "every processor this process may use"},
        {"classify", "-o,--output DIR", "the working directory"},
        {"classify", "--probabilities-format FORMAT", "float32"},
        {"classify", "--shard K/N|slurm", "every image"},
        {"classify", "--threads N", "every processor this process may use"},
        {"eval", "--ignore VALUE", "the model's"},
        {"eval", "--threads N", "every processor this process may use"},
    };
    const ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.option);
        const RunResult run = runTamrel(dir.path(), {c.command, "--help"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The option's entry: its line and those that continue its description.
        std::size_t start = run.out.find("  " + std::string(c.option) + " ");
        if (start == std::string::npos) {
            start = run.out.find("  " + std::string(c.option) + "\n");
        }
        ASSERT_NE(start, std::string::npos) << run.out;
        std::size_t end = start;
        do {
            end = run.out.find('\n', end + 1);
        } while (end != std::string::npos && run.out.compare(end + 1, 4, "    ") == 0);
        std::string entry;
        for (const char ch : run.out.substr(start, end - start)) {
            if (ch != '\n' && !(ch == ' ' && !entry.empty() && entry.back() == ' ')) {
                entry.push_back(ch);
            }
        }
        EXPECT_NE(entry.find("(default: " + std::string(c.fallback)), std::string::npos) << entry;
    }
    for (const char* command : {"train", "classify", "eval", "info", "merge"}) {
        for (const std::string& line : linesOf(runTamrel(dir.path(), {command, "--help"}).out)) {
            EXPECT_LE(line.size(), 100u) << command << ": " << line;
        }
    }
}

// Guards the way to the two-image run for an image named like a command: ./train is the image
// and gives the two-image run, output and forest file as ever; train itself is the command.
TEST(CommandLine, ImageNamedLikeACommandIsPassedAsDotSlash) {
    const ScratchDir dir;
    const Scene scene = twoColourScene(30, 24, 14);
    dir.writeBytes("train", encodeImage(".png", scene.image));
    dir.writeImage("labels.png", scene.labels);

    const RunResult run = runTamrel(dir.path(), {"./train", "labels.png"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Training...OK!\nTesting...OK!\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"classification.png", "ground_truth.png",
                                                       "labels.png", "tamrel.rf", "train"}));
    EXPECT_EQ(readFile(dir.file("tamrel.rf")).rfind("depth, nb of trees", 0), 0u);

    const RunResult command = runTamrel(dir.path(), {"train", "labels.png"});
    EXPECT_EQ(command.exitCode, 2);
    EXPECT_NE(command.err.find("train"), std::string::npos) << command.err;
    EXPECT_EQ(command.out, "");
}

// Guards the answer to a mistyped command: a first word that is no file and is close to a
// command's name (a letter dropped, added, changed or swapped, up to two, or the name's start)
// is refused with status 2 and the name it most likely meant, before anything is read or
// written. A word that names a file, or a path that is close to nothing, stays the two-image
// run's image.
TEST(CommandLine, MistypedCommandIsNamedWithWhatItMeant) {
    const ScratchDir dir;
    struct Case {
        std::vector<std::string> arguments;
        const char* meant;
    };
    const Case cases[] = {
        {{"trian", "-o", "m.model", "image.png", "labels.png"}, "train"},
        {{"tarin"}, "train"},
        {{"clasify", "-m", "m.model", "image.png"}, "classify"},
        {{"classiyf"}, "classify"},
        {{"evla", "-m", "m.model"}, "eval"},
        {{"val"}, "eval"},
        {{"inf", "m.model"}, "info"},
        {{"Info"}, "info"},
        {{"marge", "-o", "m.model"}, "merge"},
        {{"cl"}, "classify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        const RunResult run = runTamrel(dir.path(), c.arguments);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "tamrel: unknown command '" + c.arguments[0] + "'; did you mean '" +
                               c.meant + "'?\n");
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});

    // A file called like a mistyped command is the image of a two-image run; so is a path that
    // does not exist, which that run then reports missing; and a word close to no command.
    const Scene scene = twoColourScene(30, 24, 14);
    dir.writeBytes("trian", encodeImage(".png", scene.image));
    dir.writeImage("labels.png", scene.labels);
    const RunResult image = runTamrel(dir.path(), {"trian", "labels.png"});
    ASSERT_EQ(image.exitCode, 0) << image.err;
    EXPECT_EQ(image.out, "Training...OK!\nTesting...OK!\n");
    for (const std::string missing : {"tran.png", "sub/trian", "photograph"}) {
        SCOPED_TRACE(missing);
        const RunResult run = runTamrel(dir.path(), {missing, "labels.png"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err.rfind("tamrel: " + missing + ": ", 0), 0u) << run.err;
    }
}

// Guards what goes where: with --progress (standard error is no terminal here) each command
// reports its items done on standard error and nothing on standard output, so eval's JSON
// stays one clean object; --quiet leaves errors alone, warnings and notes silenced.
TEST(CommandLine, ProgressGoesToStandardErrorAndQuietLeavesErrors) {
    const ScratchDir dir;
    const Scene scene = twoColourScene(30, 24, 14);
    writeScene(dir, "image.png", "labels.png", scene);
    cv::Mat withAlpha;
    cv::cvtColor(scene.image, withAlpha, cv::COLOR_BGR2BGRA);
    dir.writeImage("alpha.png", withAlpha);

    const RunResult trained =
        runTamrel(dir.path(), {"train", "--progress", "--seed", "1", "-o", "m.model", "image.png",
                               "labels.png", "image.png", "labels.png"});
    ASSERT_EQ(trained.exitCode, 0) << trained.err;
    EXPECT_EQ(trained.out, "");
    const std::vector<std::string> lines = linesOf(trained.err);
    ASSERT_GE(lines.size(), 2u) << trained.err;
    EXPECT_EQ(lines[lines.size() - 2].rfind("tamrel: train: pair 2 of 2, 100%", 0), 0u)
        << trained.err;
    EXPECT_EQ(lines.back().rfind("tamrel: trained 10 trees on ", 0), 0u) << trained.err;

    const RunResult classified =
        runTamrel(dir.path(), {"classify", "--progress", "-m", "m.model", "image.png"});
    ASSERT_EQ(classified.exitCode, 0) << classified.err;
    EXPECT_EQ(classified.out, "");
    EXPECT_EQ(classified.err.rfind("tamrel: classify: image 1 of 1, 100%", 0), 0u)
        << classified.err;

    const RunResult evaluated = runTamrel(
        dir.path(), {"eval", "--json", "--progress", "-m", "m.model", "image.png", "labels.png"});
    ASSERT_EQ(evaluated.exitCode, 0) << evaluated.err;
    EXPECT_EQ(linesOf(evaluated.out).size(), 1u) << evaluated.out;
    EXPECT_TRUE(nlohmann::json::parse(evaluated.out, nullptr, false).is_object()) << evaluated.out;
    EXPECT_EQ(evaluated.err.rfind("tamrel: eval: pair 1 of 1, 100%", 0), 0u) << evaluated.err;

    const RunResult quiet =
        runTamrel(dir.path(), {"train", "-q", "-o", "quiet.model", "alpha.png", "labels.png"});
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    const RunResult failed =
        runTamrel(dir.path(), {"train", "--quiet", "-o", "none.model", "image.png", "missing.png"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(linesOf(failed.err).size(), 2u) << failed.err;
}

// Guards that progress changes nothing but standard error: with --progress every command
// writes the bytes it writes without it, model, results and standard output alike, and says
// only progress lines besides its own; without it, on no terminal, standard error holds what
// it always did. The picture is large enough for the pass to take a while on one thread.
TEST(CommandLine, ProgressChangesNothingButStandardError) {
    const ScratchDir dir;
    writeScene(dir, "image.png", "labels.png", imbalancedScene());
    const Scene large = twoColourScene(900, 700, 400);
    writeScene(dir, "large.png", "large_labels.png", large);
    // Whether a line of standard error is a progress line of `command`.
    const auto isProgress = [](const std::string& line, const std::string& command) {
        return line.rfind("tamrel: " + command + ": ", 0) == 0 &&
               line.find('%') != std::string::npos;
    };
    // The lines of `err` that are no progress line of `command`, nor a warning of the fixture's
    // labels (which look like strokes over an unlabelled value).
    const auto otherLines = [&](const std::string& err, const std::string& command) {
        std::vector<std::string> others;
        for (const std::string& line : linesOf(err)) {
            if (line.rfind("tamrel: warning: ", 0) != 0 && !isProgress(line, command)) {
                others.push_back(line);
            }
        }
        return others;
    };
    std::string evaluated;
    for (const bool progress : {false, true}) {
        SCOPED_TRACE(progress ? "--progress" : "no --progress");
        const std::string suffix = progress ? "_progress" : "";
        std::vector<std::string> train = {"train",
                                          "--seed",
                                          "1",
                                          "--threads",
                                          "2",
                                          "-o",
                                          "m" + suffix + ".model",
                                          "image.png",
                                          "labels.png",
                                          "large.png",
                                          "large_labels.png"};
        std::vector<std::string> shuffled = {
            "train",         "--seed", "1",  "--split-candidates",    "4",
            "--split-after", "16",     "-o", "s" + suffix + ".model", "image.png",
            "labels.png"};
        std::vector<std::string> classify = {
            "classify",      "-m", "m.model",      "--threads", "1",
            "--uncertainty", "-o", "out" + suffix, "large.png"};
        std::vector<std::string> eval = {"eval",       "-m",        "m.model",         "image.png",
                                         "labels.png", "large.png", "large_labels.png"};
        for (std::vector<std::string>* arguments : {&train, &shuffled, &classify, &eval}) {
            if (progress) {
                arguments->push_back("--progress");
            }
            const RunResult run = runTamrel(dir.path(), *arguments);
            ASSERT_EQ(run.exitCode, 0) << run.err;
            const std::string& command = (*arguments)[0];
            const std::vector<std::string> others = otherLines(run.err, command);
            if (command == "train") {
                ASSERT_EQ(others.size(), 1u) << run.err;
                EXPECT_EQ(others[0].rfind("tamrel: trained ", 0), 0u) << run.err;
            } else {
                EXPECT_EQ(others, std::vector<std::string>{}) << run.err;
            }
            const std::vector<std::string> lines = linesOf(run.err);
            EXPECT_EQ(
                std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return isProgress(line, command); }),
                progress)
                << run.err;
            if (command == "eval") {
                if (!progress) {
                    evaluated = run.out;
                }
                EXPECT_EQ(run.out, evaluated);
            } else {
                EXPECT_EQ(run.out, "");
            }
        }
    }
    EXPECT_TRUE(readFile(dir.file("m_progress.model")) == readFile(dir.file("m.model")));
    EXPECT_TRUE(readFile(dir.file("s_progress.model")) == readFile(dir.file("s.model")));
    for (const std::string name :
         {"large_labels.png", "large_colour.png", "large_uncertainty.png"}) {
        EXPECT_TRUE(readFile(dir.file("out_progress/" + name)) == readFile(dir.file("out/" + name)))
            << name;
    }
}

}  // namespace
}  // namespace tamrel::test
