/*
 * Describes a model as text or as one JSON object. Reading, walking and releasing the trees go
 * through tasks made from one pool, while the writing is done by the calling thread. factsOf walks
 * the forest through describeTrees and adds the label and sample counts; modelInfoJson and
 * describe both write from its result, so the two forms start from the same figures. A line added
 * to one form has to be added to the other by hand. The forest is released last, because the
 * description reads it.
 */
#include "commands/InfoCommand.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/LabelColours.h"
#include "commands/PoolStart.h"
#include "forest/LabelCounts.h"
#include "forest/LeafNode.h"
#include "model/ModelFile.h"

namespace tamrel {

namespace {

// What one walk finds in one tree. The nodes include the leaves, and the depth is the number of
// steps from the root to the deepest node, so a tree that is a lone leaf has 1 node, 1 leaf and
// depth 0.
struct TreeFacts {
    std::uint64_t nodes = 0;
    std::uint64_t leaves = 0;
    std::uint32_t depthReached = 0;
};

// Walks every tree once, each by a task of `tasks`: its facts, and for each inner node the
// patch positions its test reads, counted over all channels.
std::vector<TreeFacts> describeTrees(const RandomizedForest& forest, std::uint32_t side,
                                     const TreeTasks& tasks, std::vector<std::uint64_t>& tested) {
    // The number of positions in a patch of one channel, which is also the length of every count
    // vector here.
    const std::uint32_t area = side * side;
    const TreeView roots = forest.getTrees();
    std::vector<TreeFacts> facts(roots.size());
    std::vector<std::vector<std::uint64_t>> testedByTree(roots.size());
    // Each task writes only the slots of its own tree in facts and testedByTree, both sized
    // beforehand, so the tasks need no lock. The counts are added up only after runTreeTasks
    // returns.
    runTreeTasks(tasks, roots.size(), [&](std::size_t t) {
        TreeFacts& tree = facts[t];
        std::vector<std::uint64_t>& counts = testedByTree[t];
        counts.assign(area, 0);
        // The nodes still to visit, each with its level, kept as a stack of our own so that a deep
        // tree does not use up the thread's call stack. The order of visits does not matter to
        // sums and a maximum.
        std::vector<std::pair<const RandomizedTree*, std::uint32_t>> pending{{roots[t], 0}};
        while (!pending.empty()) {
            // The pair is copied out, not referred to, because pop_back ends the life of the
            // element and a later emplace_back may move the storage.
            const auto [node, level] = pending.back();
            pending.pop_back();
            ++tree.nodes;
            tree.depthReached = std::max(tree.depthReached, level);
            if (node->isLeaf()) {
                ++tree.leaves;
                continue;
            }
            const SplitTest& test = node->getTest();
            // An index runs through the patch of one channel after another, so the remainder drops
            // the channel: with a side of 3 the area is 9, and index 13 counts for position 4, the
            // middle of the patch.
            const auto count = [&](std::uint32_t index) { ++counts[index % area]; };
            count(test.getFirstIndex());
            // Only a kind with its lowest bit set has its second index counted. Such a test adds
            // two to the total, both at the same position when its two indices differ only by
            // channel.
            if ((test.getKind() & 1u) != 0) {
                count(test.getSecondIndex());
            }
            for (const RandomizedTree* child : {node->getLeft(), node->getRight()}) {
                // An inner node may lack a child. The gap is neither a node nor a leaf here and
                // does not deepen the tree.
                if (child != nullptr) {
                    pending.emplace_back(child, level + 1);
                }
            }
        }
    });
    // Whatever the caller's vector held is replaced, and it gets its full length even for a forest
    // without trees, so that the printing code can index every position.
    tested.assign(area, 0);
    for (const std::vector<std::uint64_t>& counts : testedByTree) {
        for (std::uint32_t i = 0; i < area; ++i) {
            tested[i] += counts[i];
        }
    }
    return facts;
}

// What both descriptions of a model are made of.
struct ModelFacts {
    std::vector<TreeFacts> trees;
    std::uint32_t depthReached = 0;
    // How often each patch position is tested, and each label's training count.
    std::vector<std::uint64_t> tested;
    // Indexed by label, with an entry for every label of the forest, which lets the writers look a
    // label up directly.
    std::vector<double> trained;
    // How often the model was trained and on how many samples. A forest file of the two-image
    // run records no training history; it was trained once, on the samples its label counts hold.
    std::uint32_t sittings = 0;
    std::uint64_t samples = 0;
};

ModelFacts factsOf(const Model& model, const TreeTasks& tasks) {
    const RandomizedForest& forest = model.getForest();
    ModelFacts facts;
    facts.trees = describeTrees(forest, model.getSettings().patchSide, tasks, facts.tested);
    for (const TreeFacts& tree : facts.trees) {
        facts.depthReached = std::max(facts.depthReached, tree.depthReached);
    }
    for (std::uint32_t label = 0; label < forest.getLabelCount(); ++label) {
        facts.trained.push_back(LabelCounts::trained(forest.getLabelHistogram(), label));
    }
    const ModelSettings& settings = model.getSettings();
    facts.sittings = settings.sittings;
    facts.samples = settings.samples;
    // The settings' two values are overwritten for such a file, with the samples worked out from
    // the label counts gathered just above.
    if (settings.plainForestFile) {
        facts.sittings = 1;
        facts.samples = 0;
        for (const double count : facts.trained) {
            // Each count is rounded before it is added: 2.6 and 1.4 give 3 + 1 = 4. A count of
            // zero or less adds nothing, which also keeps a negative number from wrapping round in
            // the unsigned sum.
            facts.samples += count > 0.0 ? static_cast<std::uint64_t>(std::llround(count)) : 0;
        }
    }
    return facts;
}

}  // namespace

std::string modelInfoJson(const Model& model, const TreeTasks& tasks) {
    const ModelSettings& settings = model.getSettings();
    const RandomizedForest& forest = model.getForest();
    const ModelFacts facts = factsOf(model, tasks);
    const std::uint32_t depthReached = facts.depthReached;
    const std::vector<TreeFacts>& trees = facts.trees;
    const std::vector<std::uint64_t>& tested = facts.tested;
    const std::vector<double>& trained = facts.trained;
    // The object keeps its keys sorted by name, so the order of the assignments below does not
    // show in the output. A value that does not apply or is not known is written as null, with its
    // key still present.
    nlohmann::json json;
    json["file"] = settings.plainForestFile ? "forest" : "model";
    json["program"] =
        settings.plainForestFile ? nlohmann::json(nullptr) : nlohmann::json(settings.program);
    json["trees"] = forest.getTreeCount();
    json["depth"] = forest.getDepth();
    json["depth_reached"] = depthReached;
    json["patch"] = settings.patchSide;
    json["channels"] = settings.channels;
    json["input_bits"] = settings.inputBits;
    json["keep_alpha"] = settings.keepAlpha;
    json["features"] = nameOf(settings.features);
    json["feature_channels"] = featureChannelCount(settings.features, settings.channels);
    // Null for plain patches only. The conversion is given for other features whatever the number
    // of channels, whereas the text form names it only from 3 channels on.
    json["lab_conversion"] = settings.features == FeatureKind::patch
                                 ? nlohmann::json(nullptr)
                                 : nlohmann::json(nameOf(settings.labConversion));
    json["seed"] = settings.seed ? nlohmann::json(*settings.seed) : nlohmann::json(nullptr);
    json["ignore"] =
        settings.ignoreValue ? nlohmann::json(*settings.ignoreValue) : nlohmann::json(nullptr);
    const GrowthOptions& growth = forest.getGrowthOptions();
    json["split_candidates"] = growth.splitCandidates;
    // The settings of chosen splits are null when the tests are random, so that a reader does not
    // take them for values in use; split_candidates is written either way.
    json["split_after"] =
        growth.chosenSplits() ? nlohmann::json(growth.splitAfter) : nlohmann::json(nullptr);
    json["bagging"] = growth.bagging;
    json["split_rule"] = !growth.chosenSplits() ? nlohmann::json(nullptr)
                         : growth.splitRule == GrowthOptions::SplitRule::expected
                             ? nlohmann::json("expected")
                             : nlohmann::json("fixed");
    json["order"] = settings.shuffledOrder ? "shuffled" : "pair by pair";
    json["missing_child"] =
        settings.missingChild == MissingChild::parentCounts ? "parent" : "uniform";
    json["sittings"] = facts.sittings;
    json["samples"] = facts.samples;
    const LabelTable& table = settings.labelTable;
    json["painted_in_colours"] = table.paintedInColours();
    json["unlabelled_colour"] = table.unlabelledColour()
                                    ? nlohmann::json(LabelTable::hexOf(*table.unlabelledColour()))
                                    : nlohmann::json(nullptr);
    // Made an array before anything is added, so that an empty list is written as [] and not as
    // null. The same goes for the two arrays below.
    json["labels"] = nlohmann::json::array();
    for (std::uint32_t label = 0; label < forest.getLabelCount(); ++label) {
        const std::string& name = table.nameOf(label);
        json["labels"].push_back(
            {{"label", label},
             {"trained", trained[label]},
             {"colour", drawingHexOf(settings, label)},
             {"name", name.empty() ? nlohmann::json(nullptr) : nlohmann::json(name)}});
    }
    json["per_tree"] = nlohmann::json::array();
    for (const TreeFacts& tree : trees) {
        json["per_tree"].push_back(
            {{"nodes", tree.nodes}, {"leaves", tree.leaves}, {"depth_reached", tree.depthReached}});
    }
    json["tested_positions"] = nlohmann::json::array();
    for (std::uint32_t dy = 0; dy < settings.patchSide; ++dy) {
        // One inner array for each row of the patch, top to bottom: with a side of 3, row 1 takes
        // entries 3 to 5 of the flat counts.
        json["tested_positions"].push_back(
            std::vector<std::uint64_t>(tested.begin() + dy * settings.patchSide,
                                       tested.begin() + (dy + 1) * settings.patchSide));
    }
    // Without an indent argument the whole object comes out on one line, with no line break at its
    // end; describe adds that.
    return json.dump();
}

namespace {

// What runInfo writes of `model`, read from options.model.
void describe(const Model& model, const InfoOptions& options, const TreeTasks& tasks,
              std::ostream& out) {
    // Returns before factsOf is called below, as modelInfoJson calls it itself and the trees would
    // otherwise be walked twice.
    if (options.json) {
        out << modelInfoJson(model, tasks) << "\n";
        return;
    }
    const ModelSettings& settings = model.getSettings();
    const RandomizedForest& forest = model.getForest();
    const ModelFacts facts = factsOf(model, tasks);
    const std::uint32_t depthReached = facts.depthReached;
    const std::vector<TreeFacts>& trees = facts.trees;
    const std::vector<std::uint64_t>& tested = facts.tested;
    const std::vector<double>& trained = facts.trained;

    out << "model      " << options.model << " ("
        << (settings.plainForestFile ? std::string("forest file of the two-image run")
                                     : "written by " + settings.program)
        << ")\n";
    out << "trees      " << forest.getTreeCount() << "\n";
    out << "depth      " << forest.getDepth() << " (reached " << depthReached << ")\n";
    out << "patch      " << settings.patchSide << " x " << settings.patchSide << "\n";
    out << "channels   " << settings.channels << " of " << settings.inputBits << "-bit samples"
        << (settings.keepAlpha ? ", alpha kept" : "") << "\n";
    out << "features   " << nameOf(settings.features);
    if (settings.features != FeatureKind::patch) {
        out << ", " << featureChannelCount(settings.features, settings.channels) << " channels";
        // With fewer than 3 channels there is no colour to convert, so no conversion is named.
        if (settings.channels >= 3) {
            out << ", colour to L*a*b* by "
                << (settings.labConversion == LabConversion::formula ? "formula"
                                                                     : "OpenCV's tables");
        }
    }
    out << "\n";
    out << "seed       " << (settings.seed ? std::to_string(*settings.seed) : "unknown") << "\n";
    out << "ignore     " << (settings.ignoreValue ? std::to_string(*settings.ignoreValue) : "none")
        << "\n";
    const GrowthOptions& growth = forest.getGrowthOptions();
    out << "splits     "
        << (growth.chosenSplits()
                ? "chosen from " + std::to_string(growth.splitCandidates) + " candidates after " +
                      (growth.splitRule == GrowthOptions::SplitRule::expected
                           ? "the samples a leaf's level can expect, at most "
                           : "") +
                      std::to_string(growth.splitAfter) + " samples" +
                      (settings.shuffledOrder ? ", in an order shuffled over every pair" : "")
                : std::string("random tests"))
        << "\n";
    out << "bagging    " << (growth.bagging ? "yes" : "no") << "\n";
    out << "missing    "
        << (settings.missingChild == MissingChild::parentCounts
                ? "a missing child answers with the counts of the node above it"
                : "a missing child answers with the uniform distribution")
        << "\n";
    out << "trained    " << facts.sittings << (facts.sittings == 1 ? " time, " : " times, ")
        << facts.samples << " samples\n";
    const LabelTable& table = settings.labelTable;
    // The unlabelled colour is told only for labels painted in colours, and its absence then reads
    // as transparent. The JSON form gives both values in every case.
    if (table.paintedInColours()) {
        out << "painted    labels painted in their colours, unlabelled pixels "
            << (table.unlabelledColour() ? LabelTable::hexOf(*table.unlabelledColour())
                                         : std::string("transparent"))
            << "\n";
    }
    out << "\nlabel  trained     colour   name\n";
    for (std::uint32_t label = 0; label < forest.getLabelCount(); ++label) {
        const std::string& name = table.nameOf(label);
        // setw holds for the next value only and has to be repeated, while left stays in force
        // until right is set. The widths 7 and 12 match the heading above, so a change to one
        // needs the other.
        out << std::left << std::setw(7) << label << std::setw(12)
            << static_cast<std::uint64_t>(trained[label]) << drawingHexOf(settings, label)
            << (name.empty() ? "" : "  " + name) << "\n";
    }
    out << std::right << "\ntree   nodes    leaves   depth\n";
    for (std::size_t t = 0; t < trees.size(); ++t) {
        out << std::left << std::setw(7) << t << std::setw(9) << trees[t].nodes << std::setw(9)
            << trees[t].leaves << trees[t].depthReached << "\n";
    }
    // Columns are at least 4 wide, and otherwise one wider than the longest count, so that
    // neighbours never touch: a largest count of 12345 gives 6.
    std::size_t width = 4;
    for (const std::uint64_t count : tested) {
        width = std::max(width, std::to_string(count).size() + 1);
    }
    // The numbers of the grid are aligned to the right, which also undoes the left alignment that
    // the tables set on the caller's stream.
    out << std::right << "\ntests per patch position (rows top to bottom)\n";
    for (std::uint32_t dy = 0; dy < settings.patchSide; ++dy) {
        for (std::uint32_t dx = 0; dx < settings.patchSide; ++dx) {
            out << std::setw(static_cast<int>(width)) << tested[dy * settings.patchSide + dx];
        }
        out << "\n";
    }
}

}  // namespace

int runInfo(const InfoOptions& options, std::ostream& out) {
    // The pool comes first because the tasks made from it serve all three steps: reading,
    // describing and releasing the trees.
    WorkerPool pool(options.threads);
    const TreeTasks tasks = treeTasksOf(pool);
    Model model = ModelFile::read(options.model, tasks);
    describe(model, options, tasks, out);
    // The threads that read the trees let them go: one thread freeing a large forest node by
    // node would take longer than reading it did.
    model.releaseForest()->releaseTrees(tasks);
    return 0;
}

}  // namespace tamrel
