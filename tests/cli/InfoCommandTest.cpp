// End-to-end runs of `tamrel info` on a model that train wrote and on the two-image run's
// forest file, as text and as JSON.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CommandFixtures.h"

namespace tamrel::test {
namespace {

// The lines of `text` from the one that starts with `heading` to the next empty line.
std::vector<std::string> section(const std::string& text, const std::string& heading) {
    // A heading that never appears gives an empty vector, so callers check the number of rows
    // before they index into it.
    std::vector<std::string> lines;
    bool inside = false;
    for (const std::string& line : linesOf(text)) {
        if (!inside) {
            // rfind with position 0 can only match at the start of the line, so this is a prefix
            // test. The heading line itself is skipped by the continue, and rows therefore start
            // at index 0.
            inside = line.rfind(heading, 0) == 0;
            continue;
        }
        // The first empty line ends the section. A section that is last in the text ends with the
        // text instead.
        if (line.empty()) {
            break;
        }
        lines.push_back(line);
    }
    return lines;
}

// The whitespace-separated words of `line`.
std::vector<std::string> words(const std::string& line) {
    // Extraction skips runs of blanks, so comparisons built on this do not depend on column widths
    // or padding. A blank line gives no words.
    std::istringstream in(line);
    std::vector<std::string> all;
    for (std::string word; in >> word;) {
        all.push_back(word);
    }
    return all;
}

// Guards what info tells of a trained model, in both forms: its options, seed, ignore value,
// samples, each label's training count and colour, each tree's facts (nodes = inner nodes +
// leaves, never deeper than the depth), and a patch-sized table of tested positions that
// counts each inner node's one or two positions.
TEST(InfoCommand, DescribesATrainedModel) {
    const ScratchDir dir;
    const Scene scene = twoColourScene(30, 24, 14);
    writeScene(dir, "image.png", "labels.png", scene);
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "m.model",
                   {"--trees", "3", "--depth", "6", "--patch", "5", "--seed", "9", "--ignore", "2",
                    "--allow-one-label", "image.png", "labels.png"}));
    // A 5 x 5 patch reaches 2 pixels from its centre, so the border is 2 and a 30 x 24 scene has
    // 26 x 20 = 520 interior pixels. Those with the ignored label 2 drop out, as they do in
    // training.
    const std::uint64_t fives = interiorCounts(scene.labels, 2, 2u).at(5);

    const nlohmann::json json = infoJson(dir, "m.model");
    // Indexing a JSON value that is not an object by key throws, so the test stops here if the
    // output has another shape.
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json["trees"], 3);
    EXPECT_EQ(json["depth"], 6);
    EXPECT_EQ(json["patch"], 5);
    EXPECT_EQ(json["channels"], 3);
    EXPECT_EQ(json["seed"], 9);
    EXPECT_EQ(json["ignore"], 2);
    // The total equals the count of label 5 alone: with label 2 ignored, no other label trains,
    // which is why the model is trained with --allow-one-label.
    EXPECT_EQ(json["samples"], fives);
    EXPECT_EQ(json["split_candidates"], 1);
    EXPECT_EQ(json["split_after"], nullptr);
    EXPECT_EQ(json["bagging"], false);
    // The list is indexed by label and runs from 0 to 5, so labels without a single sample still
    // have an entry, with a count of 0.
    ASSERT_EQ(json["labels"].size(), 6u);
    EXPECT_EQ(json["labels"][0]["colour"], "#e69f00");
    EXPECT_EQ(json["labels"][0]["name"], nullptr);
    EXPECT_EQ(json["painted_in_colours"], false);
    EXPECT_EQ(json["labels"][5]["trained"], fives);
    EXPECT_EQ(json["labels"][2]["trained"], 0);
    ASSERT_EQ(json["per_tree"].size(), 3u);
    std::uint64_t inner = 0;
    std::uint32_t deepest = 0;
    for (const nlohmann::json& tree : json["per_tree"]) {
        EXPECT_LE(tree["depth_reached"].get<std::uint32_t>(), 6u);
        // More nodes than leaves means that the tree has split at least once. The difference is
        // its number of inner nodes, summed here for the bounds on the tested positions.
        EXPECT_GT(tree["nodes"].get<std::uint64_t>(), tree["leaves"].get<std::uint64_t>());
        inner += tree["nodes"].get<std::uint64_t>() - tree["leaves"].get<std::uint64_t>();
        deepest = std::max(deepest, tree["depth_reached"].get<std::uint32_t>());
    }
    EXPECT_EQ(json["depth_reached"], deepest);
    ASSERT_EQ(json["tested_positions"].size(), 5u);
    std::uint64_t tested = 0;
    for (const nlohmann::json& row : json["tested_positions"]) {
        ASSERT_EQ(row.size(), 5u);
        for (const nlohmann::json& count : row) {
            tested += count.get<std::uint64_t>();
        }
    }
    // With 10 inner nodes, for example, the table must sum to between 10, if each tests one
    // position, and 20, if each tests two.
    EXPECT_GE(tested, inner);
    EXPECT_LE(tested, 2 * inner);

    // The text form is checked against values taken from the JSON above, so the two forms must
    // agree on the same model file.
    const RunResult text = runTamrel(dir.path(), {"info", "m.model"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.err, "");
    const std::vector<std::string> lines = linesOf(text.out);
    ASSERT_GE(lines.size(), 12u) << text.out;
    EXPECT_EQ(lines[0],
              std::string("model      m.model (written by tamrel ") + TAMREL_VERSION + ")");
    EXPECT_EQ(lines[1], "trees      3");
    EXPECT_EQ(lines[2], "depth      6 (reached " + std::to_string(deepest) + ")");
    EXPECT_EQ(lines[3], "patch      5 x 5");
    EXPECT_EQ(lines[4], "channels   3 of 8-bit samples");
    EXPECT_EQ(lines[5], "features   patch");
    EXPECT_EQ(lines[6], "seed       9");
    EXPECT_EQ(lines[7], "ignore     2");
    EXPECT_EQ(lines[8], "splits     random tests");
    EXPECT_EQ(lines[9], "bagging    no");
    EXPECT_EQ(lines[10], "missing    a missing child answers with the counts of the node above it");
    EXPECT_EQ(lines[11], "trained    1 time, " + std::to_string(fives) + " samples");
    const std::vector<std::string> labels = section(text.out, "label  trained");
    ASSERT_EQ(labels.size(), 6u) << text.out;
    // Comparing the whole row also shows that nothing follows the colour for a label without a
    // name.
    EXPECT_EQ(words(labels[5]), (std::vector<std::string>{"5", std::to_string(fives), "#d55e00"}));
    EXPECT_EQ(words(labels[0]), (std::vector<std::string>{"0", "0", "#e69f00"}));
    const std::vector<std::string> trees = section(text.out, "tree   nodes");
    ASSERT_EQ(trees.size(), 3u) << text.out;
    for (std::size_t t = 0; t < 3; ++t) {
        const nlohmann::json& tree = json["per_tree"][t];
        // dump() writes a JSON integer as plain digits, which makes it comparable with the words
        // of the text table. Trees are numbered from 0.
        EXPECT_EQ(words(trees[t]),
                  (std::vector<std::string>{std::to_string(t), tree["nodes"].dump(),
                                            tree["leaves"].dump(), tree["depth_reached"].dump()}));
    }
    const std::vector<std::string> positions = section(text.out, "tests per patch position");
    ASSERT_EQ(positions.size(), 5u) << text.out;
    for (std::size_t row = 0; row < 5; ++row) {
        std::vector<std::string> counts;
        for (const nlohmann::json& count : json["tested_positions"][row]) {
            counts.push_back(count.dump());
        }
        EXPECT_EQ(words(positions[row]), counts) << "row " << row;
    }

    // How the trees of a model of chosen splits and bagging grow.
    ASSERT_NO_FATAL_FAILURE(
        trainModel(dir, "chosen.model",
                   {"--trees", "2", "--patch", "5", "--seed", "9", "--split-candidates", "6",
                    "--split-after", "40", "--bagging", "image.png", "labels.png"}));
    // This model is trained without --ignore, so it does not need --allow-one-label.
    const nlohmann::json chosen = infoJson(dir, "chosen.model");
    EXPECT_EQ(chosen["split_candidates"], 6);
    EXPECT_EQ(chosen["split_after"], 40);
    EXPECT_EQ(chosen["bagging"], true);
    const std::vector<std::string> chosenLines =
        linesOf(runTamrel(dir.path(), {"info", "chosen.model"}).out);
    // The exit code of this run is not looked at, so a run that printed too little stops here
    // before its lines are indexed.
    ASSERT_GE(chosenLines.size(), 11u);
    EXPECT_EQ(chosenLines[8],
              "splits     chosen from 6 candidates after the samples a leaf's level can expect, at "
              "most 40 "
              "samples, in an order shuffled over every pair");
    EXPECT_EQ(chosenLines[9], "bagging    yes");
}

// Guards info on the two-image run's forest file: a forest of nine labels with the interior's
// label counts, read as 13 x 13 colour patches, with no seed, ignore value or program, trained
// once on every interior pixel, as its label counts tell.
TEST(InfoCommand, DescribesTheTwoImageRunsForestFile) {
    const ScratchDir dir;
    const Scene scene = twoColourScene(30, 24, 14);
    writeScene(dir, "image.png", "labels.png", scene);
    // The two-image run leaves tamrel.rf in its working directory, and the info calls below read
    // it from there.
    const RunResult trained = runTamrel(dir.path(), {"image.png", "labels.png"});
    ASSERT_EQ(trained.exitCode, 0) << trained.err;

    const nlohmann::json json = infoJson(dir, "tamrel.rf");
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json["file"], "forest");
    EXPECT_EQ(json["program"], nullptr);
    EXPECT_EQ(json["seed"], nullptr);
    EXPECT_EQ(json["ignore"], nullptr);
    EXPECT_EQ(json["trees"], 10);
    EXPECT_EQ(json["depth"], 12);
    EXPECT_EQ(json["patch"], 13);
    EXPECT_EQ(json["channels"], 3);
    EXPECT_EQ(json["labels"].size(), 9u);
    // The border is 6 here because a 13 x 13 patch reaches 6 pixels from its centre.
    EXPECT_EQ(trainedCounts(json), interiorCounts(scene.labels, 6));
    EXPECT_EQ(json["tested_positions"].size(), 13u);
    // Twice the border of 6 comes off each side: 18 x 12 = 216 samples. No label is ignored, so
    // every interior pixel counts.
    const std::uint64_t interior = (30 - 12) * (24 - 12);
    EXPECT_EQ(json["sittings"], 1);
    EXPECT_EQ(json["samples"], interior);

    const RunResult text = runTamrel(dir.path(), {"info", "tamrel.rf"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    const std::vector<std::string> lines = linesOf(text.out);
    ASSERT_GE(lines.size(), 6u) << text.out;
    EXPECT_EQ(lines[0], "model      tamrel.rf (forest file of the two-image run)");
    EXPECT_EQ(lines[3], "patch      13 x 13");
    EXPECT_EQ(lines[4], "channels   3 of 8-bit samples");
    EXPECT_EQ(lines[6], "seed       unknown");
    // The line is searched for in the whole output, so this check does not depend on its position.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "trained    1 time, " + std::to_string(interior) + " samples"),
              lines.end())
        << text.out;
    // All nine labels get a row, including those that the scene does not contain.
    EXPECT_EQ(section(text.out, "label  trained").size(), 9u);
    EXPECT_EQ(section(text.out, "tests per patch position").size(), 13u);
}

}  // namespace
}  // namespace tamrel::test
