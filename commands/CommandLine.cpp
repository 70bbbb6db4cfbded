/*
 * Turns the program's arguments into one run of a command. The add functions declare each
 * command's options with CLI11 and bind them to structs held by runCommandLine, parsing fills
 * those structs, and the one that matches the command goes to its run function. The order matters:
 * all commands are added first, then collectRepeats relaxes their options, then parsing runs, and
 * only then can repeatedOption and the option counts be read. Exceptions from parsing or from the
 * work end here as a message and an exit status. The mistyped-command check stands apart from the
 * parser and looks at the first argument alone.
 */
#include "commands/CommandLine.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/core.hpp>

#include "commands/ClassifyCommand.h"
#include "commands/Console.h"
#include "commands/EvalCommand.h"
#include "commands/HelpFormatter.h"
#include "commands/InfoCommand.h"
#include "commands/MergeCommand.h"
#include "commands/PoolStart.h"
#include "commands/TrainCommand.h"
#include "commands/TrainPlan.h"
#include "commands/UsageError.h"
#include "forestfile/ForestFormat.h"
#include "histogram/HistogramOperationError.h"
#include "images/ForFile.h"
#include "parallel/WorkerPool.h"

namespace tamrel {

namespace {

// isCommandLine and commandLike both read this list, while the parser gets its commands from the
// add functions, so a new command has to be entered in both places. The order decides which name
// commandLike suggests when two are equally near.
constexpr const char* commandWords[] = {"train", "classify", "eval", "info", "merge", "label"};

// Options that every command takes.
struct CommonOptions {
    // Read when the struct is made, so the default follows the processors this process may use,
    // not a fixed number.
    unsigned threads = WorkerPool::availableProcessors();
    bool quiet = false;
    bool progress = false;
    bool times = false;
};

// Checks that a thread count is a decimal whole number from 1 to maxThreads, and drops its leading
// zeros, which the conversion behind the option would read as octal.
const CLI::Validator threadCount(
    [](std::string& text) -> std::string {
        // Built before the text is changed, so that the message shows what was typed, leading
        // zeros included.
        const std::string problem = "the number of threads must be a whole number from 1 to " +
                                    std::to_string(maxThreads) + ", not " + text;
        // The digits-only test also refuses signs, blanks and a "0x" prefix. The empty text must
        // be caught here because size() - 1 below would wrap around.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
            return problem;
        }
        // For "0008" the first other digit is at 3, so "8" remains. For "000" nothing is found and
        // the minimum is size() - 1 = 2, which leaves a single "0" for the range test to refuse.
        text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
        // The length is tested first so that std::stoi sees at most four digits and cannot throw
        // for a number that is out of its range.
        if (text.size() > 4 || std::stoi(text) < 1 ||
            std::stoi(text) > static_cast<int>(maxThreads)) {
            return problem;
        }
        // An empty string is how a CLI11 validator reports success; any other text becomes the
        // error message.
        return {};
    },
    "");

// Every command binds the same CommonOptions. That works because at most one command is accepted
// in a run, and runCommandLine copies the result into each command's own options afterwards.
void addThreadsOption(CLI::App& command, CommonOptions& common) {
    command
        .add_option("--threads", common.threads,
                    "Threads to work with, 1 to " + std::to_string(maxThreads) +
                        " (default: every processor this process may use, " +
                        std::to_string(WorkerPool::availableProcessors()) + " here)")
        ->transform(threadCount)
        ->type_name("N");
}

void addCommonOptions(CLI::App& command, CommonOptions& common) {
    command.add_flag("-q,--quiet", common.quiet, "Report nothing but errors");
    command.add_flag("--progress", common.progress,
                     "Report progress on standard error even when it is not a terminal");
    command.add_flag("--times", common.times,
                     "Report the time spent reading, computing and writing on standard error");
}

// A range of whole numbers that an option takes; the help says it in the option's description.
CLI::Validator inRange(std::uint32_t least, std::uint32_t most) {
    // Both ends are part of the range. Text that does not convert to a 32-bit unsigned number is
    // refused too, so 4294967296 passes `decimal` but fails here.
    CLI::Validator range = CLI::Range(least, most);
    range.description("");
    return range;
}

// Numbers on the command line are decimal whole numbers below 2^64. The conversion behind the
// options would also read "-1" as the largest unsigned number, "010" as 8 and "0x10" as 16,
// and would not see a number too large for 64 bits. Leading zeros are dropped: "010" is 10.
// As a transform it runs before the checks of the option, on the text they then read.
const CLI::Validator decimal(
    [](std::string& text) -> std::string {
        // Refusing everything but digits here is what keeps "-1" and "0x10" from reaching the
        // conversion. It also guarantees at least one character for the erase below.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
            return "expected a decimal whole number, not " + text;
        }
        // Capping the count at size() - 1 keeps the last digit, so "000" becomes "0" and not an
        // empty text.
        text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
        // With the leading zeros gone, length orders numbers first, and two texts of 20 digits
        // compare as text just as they do as numbers. 18446744073709551615 is 2^64 - 1, the
        // largest value accepted.
        if (text.size() > 20 || (text.size() == 20 && text > "18446744073709551615")) {
            return "expected a number below 2^64, not " + text;
        }
        return {};
    },
    "");

// Checks that a patch side is odd and from smallestPatch to largestPatch.
const CLI::Validator oddPatch(
    [](std::string& text) -> std::string {
        char* end = nullptr;
        // Base 10 is stated, so a leading zero does not switch to octal. A number too large for
        // long comes back as the largest long, which the upper limit then refuses.
        const long side = std::strtol(text.c_str(), &end, 10);
        // An empty text needs its own test, because strtol then leaves `end` at the terminating
        // null, just as after a complete number. The test of *end refuses trailing characters such
        // as those of "5x".
        if (text.empty() || *end != '\0' || side < static_cast<long>(smallestPatch) ||
            side > static_cast<long>(largestPatch) || side % 2 == 0) {
            return "the patch side must be odd, from " + std::to_string(smallestPatch) + " to " +
                   std::to_string(largestPatch) + ", not " + text;
        }
        return {};
    },
    "");

// The options of the command lines that name pairs: IMAGE LABELS arguments and a list of them.
void addPairOptions(CLI::App& command, std::vector<std::string>& pairs, std::string& list) {
    // Neither the arguments nor the list is marked required, since pairs can come from either. A
    // command line with neither therefore still parses, and the question is left to the command.
    // The type name is only what the help shows.
    command.add_option("pairs", pairs, "IMAGE LABELS pairs")->type_name("IMAGE LABELS");
    command
        .add_option("--list", list,
                    "A file of IMAGE<TAB>LABELS lines, paths relative to it (to the working "
                    "directory when it is a pipe)")
        ->type_name("FILE");
}

void addLossyLabelsOption(CLI::App& command, bool& allow) {
    command.add_flag("--allow-lossy-labels", allow, "Accept JPEG label images");
}

void addCropLabelsOption(CLI::App& command, bool& crop) {
    command.add_flag("--crop-labels", crop,
                     "Take a label image larger than its picture in its top-left part");
}

// `what` is the help text, the one thing that differs between the commands that need a model.
// `label` does not use this function because its model is optional.
void addModelOption(CLI::App& command, std::string& model, const char* what) {
    command.add_option("-m,--model", model, what)->required()->type_name("MODEL");
}

// The options of `train`; the options that shape a forest are returned, so that whether they
// were given can be told from their defaults.
struct ShapeOptions {
    // These pointers are borrowed: the command owns its options, so they are valid as long as the
    // CLI::App lives.
    CLI::Option* trees;
    CLI::Option* depth;
    CLI::Option* patch;
    // And the colour of unlabelled pixels, whose default a resumed model overrides.
    CLI::Option* ignoreColour;
};

// `train` and `common` are bound by reference and written during parsing, so both must outlive the
// call to parse.
ShapeOptions addTrainCommand(CLI::App& app, TrainOptions& train, CommonOptions& common) {
    CLI::App& command = *app.add_subcommand("train", "Train a model on images and labels");
    command
        .add_option("-o,--output", train.output,
                    "The model file to write; directories that are missing are made")
        ->required()
        ->type_name("MODEL");
    addPairOptions(command, train.pairArguments, train.listFile);
    ShapeOptions shape{};
    // capture_default_str copies the present value of the variable into the help, so train.trees
    // must already hold its default when the option is added. `decimal` is a transform and goes
    // ahead of the check, so "010" is judged as 10.
    shape.trees =
        command
            .add_option("--trees", train.trees, "Number of trees, 1 to " + std::to_string(maxTrees))
            ->capture_default_str()
            ->transform(decimal)
            ->check(inRange(1u, maxTrees))
            ->type_name("N");
    // The limit is cast so that both ends of the range have the unsigned 32-bit type that inRange
    // takes.
    shape.depth = command
                      .add_option("--depth", train.depth,
                                  "Levels of tests in each tree, 1 to " +
                                      std::to_string(ForestFormat::maxDepth))
                      ->capture_default_str()
                      ->transform(decimal)
                      ->check(inRange(1u, static_cast<std::uint32_t>(ForestFormat::maxDepth)))
                      ->type_name("N");
    // The help spells out 3 to 63, whereas oddPatch takes its limits from smallestPatch and
    // largestPatch, so a change of those constants has to be repeated in this text.
    shape.patch =
        command
            .add_option("--patch", train.patch, "Side of the patch around each pixel: odd, 3 to 63")
            ->capture_default_str()
            ->transform(decimal)
            ->check(oddPatch)
            ->type_name("N");
    // There is no range check because `decimal` already refuses anything from 2^64 up. No default
    // is captured either; the description says in words where the seed comes from.
    command
        .add_option("--seed", train.seed,
                    "Seed of the trees' random streams, below 2^64 (default: from the clock)")
        ->transform(decimal)
        ->type_name("N");
    // Zero is a valid label value, so this range starts at 0, unlike those of the counts around
    // it.
    command
        .add_option("--ignore", train.ignore,
                    "Label value of pixels not to train on, 0 to " +
                        std::to_string(maxIgnoreValue) + " (default: none)")
        ->transform(decimal)
        ->check(inRange(0u, maxIgnoreValue))
        ->type_name("VALUE");
    command
        .add_option("--labels", train.labels,
                    "Number of labels, 1 to " + std::to_string(ForestFormat::maxLabelCount) +
                        " (default: the largest label seen + 1)")
        ->transform(decimal)
        ->check(inRange(1u, ForestFormat::maxLabelCount))
        ->type_name("N");
    addLossyLabelsOption(command, train.allowLossyLabels);
    addCropLabelsOption(command, train.cropLabels);
    command
        .add_option("--label-colours", train.labelColours,
                    "The label images are painted in colours: auto numbers each colour from 1 in "
                    "the order of its #rrggbb; FILE tables them, a line of COLOUR LABEL NAME each")
        ->type_name("auto|FILE");
    // The option is kept because its captured default makes the variable look set even when nobody
    // gave it. Only its count tells the two apart.
    shape.ignoreColour =
        command
            .add_option("--ignore-colour", train.ignoreColour,
                        "With --label-colours: the colour of unlabelled pixels, or none (pixels "
                        "with alpha below half are unlabelled whatever their colour)")
            ->capture_default_str()
            ->type_name("#RRGGBB|none");
    command
        .add_option("--names", train.names,
                    "Names of labels, recorded in the model: LABEL=NAME,LABEL=NAME,...")
        ->type_name("LIST");
    command.add_flag("--allow-one-label", train.allowOneLabel,
                     "Write a model of a single label, which gives that label everywhere");
    command
        .add_option("--resume", train.resume,
                    "Train MODEL further, with its own settings, instead of a new model")
        ->type_name("MODEL");
    command.add_flag("--in-place", train.inPlace,
                     "With --resume, let -o name MODEL itself, replaced atomically");
    // Taken as plain text, as are --names, --features and --preset: parsing accepts any string for
    // them, and nothing in this function looks into it.
    command
        .add_option(
            "--tree-range", train.treeRange,
            "Grow only trees A to B-1 of the forest, a part for tamrel merge (needs --seed)")
        ->type_name("A:B");
    command
        .add_option("--split-candidates", train.splitCandidates,
                    "Candidate tests a leaf chooses its split from, by information gain, 1 to " +
                        std::to_string(maxSplitCandidates) + " (default: 1, random tests)")
        ->transform(decimal)
        ->check(inRange(1u, maxSplitCandidates))
        ->type_name("K");
    // Zero is refused and the upper end is the largest 32-bit value. The default appears only in
    // the description, built from defaultSplitAfter.
    command
        .add_option("--split-after", train.splitAfter,
                    "Samples a leaf sees before it chooses its split (with --split-candidates), 1 "
                    "to 2^32-1 (default: " +
                        std::to_string(defaultSplitAfter) + ")")
        ->transform(decimal)
        ->check(inRange(1u, std::numeric_limits<std::uint32_t>::max()))
        ->type_name("N");
    command.add_flag("--bagging", train.bagging,
                     "Count each sample a Poisson(1) number of times in each tree");
    command
        .add_option("--features", train.features,
                    "What the trees test: patch, the image's values, or multiscale, the "
                    "smoothing, gradient and curvature of L*a*b* at 6 scales (default: patch)")
        ->type_name("KIND");
    command.add_flag("--keep-alpha", train.keepAlpha,
                     "Train on an alpha channel as a channel of its own, not drop it");
    command
        .add_option("--preset", train.preset,
                    "accurate: --features multiscale --patch 3 --trees 20 --split-candidates 24 "
                    "--split-after 128 --bagging")
        ->type_name("NAME");
    addCommonOptions(command, common);
    addThreadsOption(command, common);
    return shape;
}

// Nothing is returned, because no later step needs to know whether one of these options was given.
void addClassifyCommand(CLI::App& app, ClassifyOptions& classify, CommonOptions& common) {
    CLI::App& command = *app.add_subcommand("classify", "Label every pixel of images with a model");
    addModelOption(command, classify.model, "The model to classify with");
    command
        .add_option("-o,--output", classify.outputDirectory,
                    "The directory for the results, made if missing (default: the working "
                    "directory)")
        ->type_name("DIR");
    // Not required, because the images may come from --list instead.
    command.add_option("images", classify.images, "Images to classify")->type_name("IMAGE");
    command
        .add_option("--list", classify.listFile,
                    "A file of images, one a line, paths relative to it (to the working "
                    "directory when it is a pipe)")
        ->type_name("FILE");
    command.add_flag("--probabilities", classify.probabilities,
                     "Also write STEM_probabilities.tif, one page per label");
    // The names must match exactly, case included. IsMember's own description is emptied because
    // the option's text already lists the formats.
    command
        .add_option("--probabilities-format", classify.probabilitiesFormat,
                    "How the probabilities are stored: float32, uint16 (round(p*65535)) or uint8 "
                    "(round(p*255))")
        ->capture_default_str()
        ->check(CLI::IsMember({"float32", "uint16", "uint8"}).description(""))
        ->type_name("FORMAT");
    command.add_flag("--uncertainty", classify.uncertainty,
                     "Also write STEM_uncertainty.png, the posterior's entropy");
    command.add_flag("--interior-only", classify.interiorOnly,
                     "Leave the pixels whose patch leaves the image unclassified");
    command.add_flag("--no-balance", classify.noBalance,
                     "Do not divide by the labels' training frequencies");
    // Stays text, because it takes either two numbers or the word slurm, which no numeric
    // validator would let through.
    command
        .add_option("--shard", classify.shard,
                    "Classify only images i of the list with i mod N == K; slurm: K and N of a "
                    "Slurm array task (default: every image)")
        ->type_name("K/N|slurm");
    addCommonOptions(command, common);
    addThreadsOption(command, common);
}

void addEvalCommand(CLI::App& app, EvalOptions& eval, CommonOptions& common) {
    CLI::App& command =
        *app.add_subcommand("eval", "Measure a model against images with known labels");
    addModelOption(command, eval.model, "The model to measure");
    addPairOptions(command, eval.pairArguments, eval.listFile);
    // The same limits as the --ignore of `train`, so a value that could be used in training can
    // also be given here.
    command
        .add_option("--ignore", eval.ignore,
                    "Label value of pixels not to count, 0 to " + std::to_string(maxIgnoreValue) +
                        " (default: the model's)")
        ->transform(decimal)
        ->check(inRange(0u, maxIgnoreValue))
        ->type_name("VALUE");
    addLossyLabelsOption(command, eval.allowLossyLabels);
    addCropLabelsOption(command, eval.cropLabels);
    command.add_flag("--json", eval.json, "Write one JSON object");
    addCommonOptions(command, common);
    addThreadsOption(command, common);
}

void addMergeCommand(CLI::App& app, MergeOptions& merge, CommonOptions& common) {
    CLI::App& command =
        *app.add_subcommand("merge", "Join the parts of a forest trained with --tree-range");
    command
        .add_option("-o,--output", merge.output,
                    "The model file to write; directories that are missing are made")
        ->required()
        ->type_name("MODEL");
    // Required, so a merge without parts ends as a parse error with status 2 before any work
    // starts.
    command.add_option("parts", merge.parts, "The parts")->required()->type_name("PART");
    addThreadsOption(command, common);
    addCommonOptions(command, common);
}

// The common options are taken here too, although runInfo gets no Console and so does not see
// --quiet, --progress or --times.
void addInfoCommand(CLI::App& app, InfoOptions& info, CommonOptions& common) {
    CLI::App& command = *app.add_subcommand("info", "Describe a model");
    command.add_option("model", info.model, "The model")->required()->type_name("MODEL");
    command.add_flag("--json", info.json, "Write one JSON object");
    addThreadsOption(command, common);
    addCommonOptions(command, common);
}

// Whether `option` takes one value, given once: not a flag, not a list, not a positional.
bool takesOneValue(const CLI::Option& option) {
    // A flag has type size 0 in CLI11, and an option bound to a vector expects more than one
    // value. nonpositional() is true for an option with a dash name, so IMAGE arguments are left
    // out.
    return option.nonpositional() && option.get_type_size() != 0 && option.get_expected_max() == 1;
}

// Lets the options of one value of every command be given more than once while parsing, so
// that repeatedOption can say so in words after it.
void collectRepeats(CLI::App& app) {
    // The filter is what returns every declared command. Called without one, get_subcommands gives
    // the commands already parsed, and at this point there are none.
    for (CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        for (CLI::Option* option : command->get_options()) {
            if (takesOneValue(*option)) {
                // By default CLI11 throws when such an option gets a second value. With TakeLast
                // the parse goes through and the count still shows every time it was given.
                option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
            }
        }
    }
}

// "--seed was given twice; give it once", for the first option of one value that `command`
// was given more than once.
std::optional<std::string> repeatedOption(const CLI::App& command) {
    // Meaningful only after parsing, and only if collectRepeats ran before it; otherwise a repeat
    // has already ended the parse with an exception.
    for (const CLI::Option* option : command.get_options()) {
        if (takesOneValue(*option) && option->count() > 1) {
            // Each time the option is given adds one value, so for these options the count is the
            // number of times: 2 gives "twice", 3 gives "3 times".
            const std::size_t times = option->count();
            return option->get_name() + " was given " +
                   (times == 2 ? std::string("twice") : std::to_string(times) + " times") +
                   "; give it once";
        }
    }
    return std::nullopt;
}

// The options of `label`, with those of `train` that shape a new model; the options whose
// giving matters are returned.
std::vector<CLI::Option*> addLabelCommand(CLI::App& app, LabelOptions& label,
                                          CommonOptions& common) {
    CLI::App& command = *app.add_subcommand(
        "label", "Paint labels on pictures in the browser and watch a model learn them");
    // The training options go into the labeller's own TrainOptions, not into the one that the
    // `train` command fills.
    TrainOptions& train = label.train;
    command.add_option("images", label.images, "The pictures to label")
        ->required()
        ->type_name("IMAGE");
    command.add_option("-m,--model", label.model, "Go on from MODEL instead of a new model")
        ->type_name("MODEL");
    command
        .add_option("--session", label.session,
                    "The directory of the scribbles, model and settings (default: "
                    "STEM.tamrel-session beside the first picture)")
        ->type_name("DIR");
    command.add_option("--host", label.host, "The address to listen on")->capture_default_str();
    // Port 0 is accepted. The limit 65535 is the largest number a 16-bit port can hold.
    command.add_option("--port", label.port, "The port to listen on (default: a free one)")
        ->transform(decimal)
        ->check(CLI::Range(0u, 65535u));
    // The order of the first three entries is fixed: runCommandLine reads trees, depth and patch
    // as elements 0, 1 and 2. New training options belong after them, and they must be pushed here
    // to count as training options given.
    std::vector<CLI::Option*> training;
    training.push_back(command.add_option("--trees", train.trees, "Number of trees")
                           ->capture_default_str()
                           ->transform(decimal)
                           ->check(CLI::Range(1u, maxTrees)));
    training.push_back(
        command.add_option("--depth", train.depth, "Levels of tests in each tree")
            ->capture_default_str()
            ->transform(decimal)
            ->check(CLI::Range(1u, static_cast<std::uint32_t>(ForestFormat::maxDepth))));
    training.push_back(
        command.add_option("--patch", train.patch, "Side of the patch around each pixel")
            ->capture_default_str()
            ->transform(decimal)
            ->check(oddPatch));
    training.push_back(
        command
            .add_option("--seed", train.seed,
                        "Seed of the trees' random streams (default: drawn once for the session)")
            ->transform(decimal));
    training.push_back(command
                           .add_option("--split-candidates", train.splitCandidates,
                                       "Candidate tests a leaf chooses its split from")
                           ->transform(decimal)
                           ->check(CLI::Range(1u, maxSplitCandidates))
                           ->type_name("K"));
    training.push_back(command
                           .add_option("--split-after", train.splitAfter,
                                       "Samples a leaf sees before it chooses its split")
                           ->transform(decimal)
                           ->check(CLI::Range(1u, std::numeric_limits<std::uint32_t>::max()))
                           ->type_name("N"));
    training.push_back(command.add_flag("--bagging", train.bagging,
                                        "Count each sample a Poisson(1) number of times"));
    training.push_back(
        command
            .add_option("--features", train.features, "What the trees test: patch or multiscale")
            ->type_name("KIND"));
    training.push_back(command.add_flag("--keep-alpha", train.keepAlpha,
                                        "Train on an alpha channel as a channel of its own"));
    training.push_back(
        command.add_option("--preset", train.preset, "accurate: the set of train's --preset")
            ->type_name("NAME"));
    // Only --quiet is offered here instead of the whole of addCommonOptions, so for this command
    // `progress` and `times` keep their default of false.
    command.add_flag("-q,--quiet", common.quiet, "Report nothing but errors");
    addThreadsOption(command, common);
    return training;
}

// The command that `app` parsed, or null.
const CLI::App* parsedCommand(const CLI::App& app) {
    // Without a filter this lists the commands that were parsed. Since at most one is accepted,
    // the first is the only one. It also works after a failed parse, which lets the error message
    // name the command.
    const auto commands = app.get_subcommands();
    return commands.empty() ? nullptr : commands[0];
}

// The edits that turn `from` into `to`: letters added, dropped or changed, and neighbours
// swapped, each one edit (the optimal string alignment distance).
std::size_t editDistance(const std::string& from, const std::string& to) {
    // One row and one column more than there are letters, for the empty beginnings. The table
    // therefore has at least one cell, even for two empty words.
    const std::size_t rows = from.size() + 1;
    const std::size_t columns = to.size() + 1;
    std::vector<std::size_t> cost(rows * columns);
    // at(i, j) is the cost of turning the first i letters of `from` into the first j letters of
    // `to`, stored row by row in one vector.
    const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& {
        return cost[i * columns + j];
    };
    // Turning i letters into nothing takes i deletions; the loop after this one does the same for
    // j insertions.
    for (std::size_t i = 0; i < rows; ++i) {
        at(i, 0) = i;
    }
    for (std::size_t j = 0; j < columns; ++j) {
        at(0, j) = j;
    }
    for (std::size_t i = 1; i < rows; ++i) {
        for (std::size_t j = 1; j < columns; ++j) {
            const std::size_t changed = from[i - 1] == to[j - 1] ? 0 : 1;
            // The three choices are dropping a letter of `from`, adding a letter of `to`, and
            // keeping or changing the last letter. Each reads a cell already filled, because rows
            // and columns are walked upwards.
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + changed});
            // For "trian" and "train" at i = 4, j = 4 the last two letters are crossed, so the
            // cost is at(2, 2) + 1 = 1 where two changes would cost 2. The tests of i and j keep
            // the indices from going below zero.
            if (i > 1 && j > 1 && from[i - 1] == to[j - 2] && from[i - 2] == to[j - 1]) {
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
            }
        }
    }
    return at(rows - 1, columns - 1);
}

}  // namespace

std::optional<std::string> commandLike(const std::string& word) {
    // The empty word has to go as well as the paths: it has no letters to compare.
    if (word.empty() || word.find_first_of("/.") != std::string::npos) {
        return std::nullopt;
    }
    std::optional<std::string> nearest;
    // One more than the largest distance accepted, so with the strict comparison below only 0, 1
    // or 2 edits can win, and the result stays empty if no name is that near.
    std::size_t nearestDistance = 3;
    for (const char* command : commandWords) {
        const std::string name = command;
        // A beginning of a name counts as close as a name can be.
        const bool starts = word.size() >= 2 && name.compare(0, word.size(), word) == 0;
        // "cl" begins "classify" and gets 0, although six letters are missing. A single letter
        // does not count as a beginning and is measured by its edits.
        const std::size_t distance = starts ? 0 : editDistance(word, name);
        // Strictly less, so among equally near names the first in commandWords stays.
        if (distance < nearestDistance) {
            nearest = name;
            nearestDistance = distance;
        }
    }
    return nearest;
}

std::optional<std::string> mistypedCommand(int argc, const char* const* argv) {
    // Past this test argv[1] exists, is not a command word and does not start with '-'.
    if (argc < 2 || isCommandLine(argc, argv)) {
        return std::nullopt;
    }
    // A file of that name is an image for the two-image run, as it always was.
    struct stat status {};
    // lstat does not follow a symbolic link, so a link whose target is gone still counts as an
    // existing file. If the call fails for any reason, the word goes on to be compared with the
    // commands.
    if (::lstat(argv[1], &status) == 0) {
        return std::nullopt;
    }
    const std::optional<std::string> command = commandLike(argv[1]);
    if (!command) {
        return std::nullopt;
    }
    return "unknown command '" + std::string(argv[1]) + "'; did you mean '" + *command + "'?";
}

bool isCommandLine(int argc, const char* const* argv) {
    if (argc < 2) {
        return false;
    }
    const char* first = argv[1];
    // An empty first argument is fine here, since its first character is the terminating null. A
    // lone "-" counts as a command line.
    if (first[0] == '-') {
        return true;
    }
    for (const char* word : commandWords) {
        // The whole word must match, so "trai" is not a command here; mistypedCommand picks such
        // words up.
        if (std::strcmp(first, word) == 0) {
            return true;
        }
    }
    return false;
}

int runCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                   const LabelRunner& label) {
    CLI::App app(
        "tamrel learns to label the pixels of images from labelled examples, with an "
        "online randomized forest, and labels new images with what it learnt.\n"
        "Without a command, 'tamrel IMAGE GROUND_TRUTH' trains on the image, writes "
        "ground_truth.png, tamrel.rf and classification.png and classifies the image.",
        "tamrel");
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_version_flag("--version", std::string("tamrel ") + TAMREL_VERSION);
    // At most one command; that there is one is checked after parsing, so that an unknown
    // option before the command is reported as such rather than as a missing command.
    app.require_subcommand(0, 1);
    // The parser writes into these locals. All commands share `common`, and the others belong to
    // one command each.
    CommonOptions common;
    TrainOptions train;
    ClassifyOptions classify;
    EvalOptions eval;
    MergeOptions merge;
    InfoOptions info;
    LabelOptions labelling;
    const ShapeOptions shape = addTrainCommand(app, train, common);
    addClassifyCommand(app, classify, common);
    addEvalCommand(app, eval, common);
    addMergeCommand(app, merge, common);
    addInfoCommand(app, info, common);
    const std::vector<CLI::Option*> labelTraining = addLabelCommand(app, labelling, common);
    // Must come after the last command is added and before parsing, because it changes only the
    // options that exist at this moment.
    collectRepeats(app);

    try {
        // CLI11 reports help and version requests as exceptions derived from ParseError, so their
        // handlers have to come before the general one, or asking for help would end as an error
        // with status 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help, out, err);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help, out, err);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version, out, err);
    } catch (const CLI::ParseError& error) {
        // With a command the message reads "tamrel: train: ... (see tamrel train --help)"; if the
        // parse failed before reaching one, both names are left out and the hint is "tamrel
        // --help".
        const CLI::App* failed = parsedCommand(app);
        const std::string name = failed == nullptr ? std::string() : failed->get_name();
        err << "tamrel: " << (name.empty() ? "" : name + ": ") << error.what() << " (see tamrel "
            << (name.empty() ? "" : name + " ") << "--help)" << std::endl;
        return 2;
    }
    const CLI::App* command = parsedCommand(app);
    if (command == nullptr) {
        err << "tamrel: expected a command: train, classify, eval, info, merge or label (see "
               "tamrel --help)"
            << std::endl;
        return 2;
    }
    const std::string name = command->get_name();
    // A repeated option parses without complaint because of TakeLast, so it has to be refused
    // here, before its last value is used.
    if (const auto repeated = repeatedOption(*command)) {
        err << "tamrel: " << name << ": " << *repeated << std::endl;
        return 2;
    }

    // Made only now, because the flags it takes are set by parsing. The errors above are therefore
    // written straight to `err`, even with --quiet.
    Console console(err, common.quiet, common.progress, common.times);
    // All the structs get the number, whichever command runs, which spares a choice by name here.
    train.threads = classify.threads = eval.threads = labelling.threads = info.threads =
        merge.threads = common.threads;
    // The indices follow the order in which addLabelCommand pushes its options. A count above 0
    // means the option was typed, even if its value equals the default.
    labelling.train.treesGiven = labelTraining[0]->count() > 0;
    labelling.train.depthGiven = labelTraining[1]->count() > 0;
    labelling.train.patchGiven = labelTraining[2]->count() > 0;
    // True if at least one option that addLabelCommand returned was given; --host, --port,
    // --session and --model are not among them.
    labelling.trainingGiven =
        std::any_of(labelTraining.begin(), labelTraining.end(),
                    [](const CLI::Option* option) { return option->count() > 0; });
    train.treesGiven = shape.trees->count() > 0;
    train.depthGiven = shape.depth->count() > 0;
    train.patchGiven = shape.patch->count() > 0;
    train.ignoreColourGiven = shape.ignoreColour->count() > 0;
    // The commands hold a few images at once, allocated and freed by different threads of a
    // pool. glibc would keep a freed image in the arena of the thread that freed it, and raise
    // its threshold for mapping large buffers apart each time one is freed, so that memory
    // would grow with the threads; a fixed threshold maps every buffer of half a megabyte or
    // more apart and gives it back to the system when it is freed.
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
    try {
        int status = 0;
        if (name == "train") {
            status = runTrain(train, console);
        } else if (name == "classify") {
            status = runClassify(classify, console);
        } else if (name == "eval") {
            status = runEval(eval, console, out);
        } else if (name == "merge") {
            status = runMerge(merge, console);
        } else if (name == "label") {
            // The runner is supplied by the caller and is empty by default. The exception is
            // caught below and gives status 2, like other command lines that cannot be run.
            if (!label) {
                throw UsageError("this program has no labeller");
            }
            status = label(labelling, console, out);
        } else {
            // Whatever name is left over is taken for `info`, so a new command needs its own
            // branch before this one.
            status = runInfo(info, out);
        }
        // Reached only if the command returned; an exception skips the times.
        console.reportTimes();
        return status;
    } catch (const UsageError& error) {
        // A command line that parsed but cannot be used is answered like a parse error, with a
        // hint at the help and status 2.
        err << "tamrel: " << name << ": " << error.what() << " (see tamrel " << name << " --help)"
            << std::endl;
        return 2;
    } catch (const std::bad_alloc&) {
        console.error("out of memory");
    } catch (const HistogramOperationError&) {
        console.error("a model's leaf histograms do not match its label count");
    } catch (const cv::Exception& error) {
        // cv::Exception and std::bad_alloc derive from std::exception, so their handlers must stay
        // ahead of the general one to give their own messages.
        console.error(openCvProblem(error));
    } catch (const std::exception& error) {
        console.error(error.what());
    }
    // Each handler that does not return on its own ends here, with the status for work that
    // failed.
    return 1;
}

}  // namespace tamrel
