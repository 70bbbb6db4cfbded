/*
 * Joins separately trained ranges of trees into one whole model. The parts are read, sorted by
 * their first tree and walked once, which checks their settings against the first part and their
 * ranges against each other. Only then are the trees of the later parts appended to the first
 * part's forest, in tree order, and the result written. Directories are made and the output is
 * written after all these checks, so a refused merge leaves neither behind.
 */
#include "commands/MergeCommand.h"

#include <algorithm>
#include <stdexcept>

#include "commands/PoolStart.h"
#include "commands/UsageError.h"
#include "io/FileError.h"
#include "io/OutputPaths.h"
#include "model/ModelFile.h"

namespace tamrel {

namespace {

// A model together with the path it came from, which the messages need after sorting has changed
// the order.
struct Part {
    std::string path;
    Model model;
};

// The last tree is included: a part with first tree 4 and 4 trees reads "trees 4 to 7".
std::string rangeText(const Part& part) {
    const std::uint32_t first = part.model.getSettings().firstTree;
    return "trees " + std::to_string(first) + " to " +
           std::to_string(first + part.model.getForest().getTreeCount() - 1);
}

// The first setting in which two parts differ, or nothing.
std::string differingSetting(const Model& first, const Model& second) {
    const ModelSettings& a = first.getSettings();
    const ModelSettings& b = second.getSettings();
    // The growth options belong to the forest, the rest to the settings. The first tree is not
    // compared, as it has to differ between parts; tree parameters and label counts are left to
    // appendTrees.
    if (first.getForest().getGrowthOptions() != second.getForest().getGrowthOptions()) {
        return "growth of trees (split candidates or bagging)";
    }
    if (a.program != b.program) {
        return "the tamrel that wrote them";
    }
    if (a.patchSide != b.patchSide) {
        return "patch";
    }
    if (a.channels != b.channels) {
        return "channels";
    }
    if (a.ignoreValue != b.ignoreValue) {
        return "ignored value";
    }
    if (a.inputBits != b.inputBits || a.keepAlpha != b.keepAlpha) {
        return "images' sample depth or alpha channel";
    }
    if (a.features != b.features || a.inputMaps != b.inputMaps || a.featureMaps != b.featureMaps ||
        a.labConversion != b.labConversion) {
        return "features or their maps of values to bytes";
    }
    if (a.seed != b.seed) {
        return "seed";
    }
    if (a.sittings != b.sittings || a.samples != b.samples) {
        return "training samples";
    }
    if (a.missingChild != b.missingChild) {
        return "rule for missing children";
    }
    if (a.shuffledOrder != b.shuffledOrder) {
        return "training order";
    }
    if (a.totalTrees != b.totalTrees) {
        return "number of trees of the whole forest";
    }
    if (a.labelTable != b.labelTable) {
        return "labels' names or colours";
    }
    // An empty text means the two agree; runMerge tests for it.
    return {};
}

}  // namespace

int runMerge(const MergeOptions& options, Console& console) {
    if (options.parts.empty()) {
        throw UsageError("expected the parts to merge");
    }
    // The output path is looked at before any part is read, so a bad one is refused without that
    // work.
    refuseOutputsThatAreInputs(options.parts, {options.output});
    checkDirectoriesCanBeMade(directoryOf(options.output));
    WorkerPool pool(options.threads);
    warnOfThreadsNotStarted(pool, console);
    const TreeTasks tasks = treeTasksOf(pool);
    std::vector<Part> parts;
    for (const std::string& path : options.parts) {
        Model model = ModelFile::read(path, tasks);
        // A recorded total marks a part, and the check of the last tree below reads it without
        // testing again.
        if (!model.getSettings().totalTrees) {
            throw FileError(path, "is a whole model, not a part of one trained with --tree-range");
        }
        parts.push_back({path, std::move(model)});
    }
    // Parts may be given in any order. Of two that start at the same tree, the one given later
    // stays later and is the one refused as overlapping.
    std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) {
        return a.model.getSettings().firstTree < b.model.getSettings().firstTree;
    });
    // Taken after the sort, which moves the models about. It stands for all the parts once the
    // loop has found no difference.
    const ModelSettings& settings = parts.front().model.getSettings();
    // The tree that the next part must start with. Parts of trees 0 to 3 and 4 to 7 take it from 0
    // to 4 to 8.
    std::uint32_t next = 0;
    for (const Part& part : parts) {
        const std::string differing = differingSetting(parts.front().model, part.model);
        if (!differing.empty()) {
            throw FileError(part.path, "differs from " + parts.front().path + " in its " +
                                           differing + ": the parts are not of one forest");
        }
        const std::uint32_t first = part.model.getSettings().firstTree;
        if (first < next) {
            throw FileError(part.path, "holds " + rangeText(part) + ", which overlap the trees " +
                                           "before tree " + std::to_string(next) +
                                           " of the other parts");
        }
        // With `next` at 4, a part starting at 6 reports trees 4 to 5 missing, and one starting at
        // 5 reports tree 4.
        if (first > next) {
            throw FileError(part.path,
                            "holds " + rangeText(part) + ": no part holds " +
                                (first - 1 == next ? "tree " + std::to_string(next)
                                                   : "trees " + std::to_string(next) + " to " +
                                                         std::to_string(first - 1)));
        }
        next = first + part.model.getForest().getTreeCount();
    }
    // The loop finds gaps only in front of a part; trees missing at the end show up here.
    if (next != *settings.totalTrees) {
        throw FileError(parts.back().path, "is the last part, ending at tree " +
                                               std::to_string(next - 1) + ", but the forest has " +
                                               std::to_string(*settings.totalTrees) + " trees");
    }

    // A copy, as the fields that mark a part must go: a total left in place would make the result
    // count as a part again.
    ModelSettings whole = settings;
    whole.firstTree = 0;
    whole.totalTrees.reset();
    std::unique_ptr<RandomizedForest> forest = parts.front().model.releaseForest();
    // The sorted order puts each tree at its own number in the whole forest.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        try {
            forest->appendTrees(std::move(parts[i].model.getForest()));
        } catch (const std::invalid_argument&) {
            // Turned into an error that names the part, which appendTrees cannot know.
            throw FileError(parts[i].path,
                            "differs from " + parts.front().path +
                                " in its trees' parameters or label counts: the parts are not "
                                "of one forest");
        }
    }
    Model model(whole, std::move(forest));
    makeDirectories(directoryOf(options.output));
    ModelFile::write(model, options.output, tasks);
    console.note("merged " + std::to_string(parts.size()) + " parts of " +
                 std::to_string(model.getForest().getTreeCount()) + " trees into " +
                 options.output);
    // Comes last, since the note above still reads the tree count from the model's forest.
    model.releaseForest()->releaseTrees(tasks);
    return 0;
}

}  // namespace tamrel
