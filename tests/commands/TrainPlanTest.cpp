/*
 * Checks how training options are resolved before any training runs: options merged with a resumed
 * model's settings, a preset expanded into the options it stands for, and a new model's options
 * turned into a tree range, a feature kind and growth settings. The functions under test return
 * their result and report a refused combination by throwing UsageError, so the tests inspect
 * either the returned value or the exception. The resuming rules are a table: each row edits a
 * fresh pair of options and model, which one loop then resolves and compares with the row's
 * expectation. The other two tests build up or copy an options object step by step, so the order
 * of their statements matters.
 */
#include "commands/TrainPlan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "commands/UsageError.h"

namespace tamrel {
namespace {

// A model trained with --ignore 0 and seed 7, of 10 trees of depth 12 over 13 x 13 patches of
// random tests, six labels.
ResumedModel aModel() {
    // The features, growth and alpha settings keep their defaults here. The first row of the table
    // relies on that when it expects patch features, one split candidate, no split-after and no
    // bagging.
    ResumedModel model;
    // The refusal texts in the table quote this path, as in "a.model has 10 trees", so changing it
    // breaks those rows.
    model.path = "a.model";
    model.trees = 10;
    model.depth = 12;
    model.patchSide = 13;
    model.labelCount = 6;
    model.hasTreeStreams = true;
    model.seed = 7;
    // Zero is a real label value here, not a mark for "none". A model that skipped nothing has
    // this field reset instead.
    model.ignore = 0;
    return model;
}

// Guards the rules of resuming, case by case: the model's settings are taken where options
// are not given (its ignored value above all, which a resumed training that forgot it would
// train as a label), options that repeat them are accepted, and those that would change them
// are refused with a line naming the option.
TEST(TrainPlan, ResumingTakesTheModelsSettingsAndRefusesOthers) {
    struct Case {
        const char* name;
        // Takes both objects because a row may need to alter what the user gave, what the model
        // holds, or both.
        std::function<void(TrainOptions&, ResumedModel&)> change;
        // Empty: accepted, and then `check` holds.
        std::string refusal;
        // Rows that expect a refusal leave this empty, as there is no result to check.
        std::function<bool(const TrainOptions&)> check;
    };
    const Case cases[] = {
        {"nothing given", [](TrainOptions&, ResumedModel&) {}, "",
         [](const TrainOptions& o) {
             return o.trees == 10 && o.depth == 12 && o.patch == 13 && o.seed == 7u &&
                    o.ignore == 0u && o.features == "patch" && !o.bagging &&
                    o.splitCandidates == 1u && !o.splitAfter;
         }},
        {"the model's ignored value kept", [](TrainOptions&, ResumedModel& m) { m.ignore = 4; }, "",
         [](const TrainOptions& o) { return o.ignore == 4u; }},
        {"the ignored value repeated", [](TrainOptions& o, ResumedModel&) { o.ignore = 0; }, "",
         [](const TrainOptions& o) { return o.ignore == 0u; }},
        {"another ignored value given", [](TrainOptions& o, ResumedModel&) { o.ignore = 3; },
         "--ignore 3 would change what the model skips: a.model skips label 0", nullptr},
        {"an ignored value for a model that skipped nothing",
         [](TrainOptions& o, ResumedModel& m) {
             // The given 0 must be told apart from a model with no ignored value, so comparing the
             // two as plain numbers with a default of 0 would miss this refusal.
             o.ignore = 0;
             m.ignore.reset();
         },
         "--ignore 0 would change what the model skips: a.model skips nothing", nullptr},
        {"a model that ignored nothing", [](TrainOptions&, ResumedModel& m) { m.ignore.reset(); },
         "", [](const TrainOptions& o) { return !o.ignore; }},
        {"the trees repeated",
         [](TrainOptions& o, ResumedModel&) {
             // The trees have a separate flag that marks them as given, so a row sets the flag
             // along with the number.
             o.trees = 10;
             o.treesGiven = true;
         },
         "", [](const TrainOptions& o) { return o.trees == 10; }},
        {"other trees",
         [](TrainOptions& o, ResumedModel&) {
             o.trees = 11;
             o.treesGiven = true;
         },
         "--trees 11 would change the model's shape: a.model has 10 trees",
         {}},
        {"another depth",
         [](TrainOptions& o, ResumedModel&) {
             // Only a part of the message is required, since the loop searches for this text
             // inside it.
             o.depth = 8;
             o.depthGiven = true;
         },
         "--depth 8",
         {}},
        {"another patch",
         [](TrainOptions& o, ResumedModel&) {
             o.patch = 7;
             o.patchGiven = true;
         },
         "--patch 7",
         {}},
        {"another seed",
         [](TrainOptions& o, ResumedModel&) { o.seed = 8; },
         "--seed 8 would change the model's random streams",
         {}},
        {"the seed repeated", [](TrainOptions& o, ResumedModel&) { o.seed = 7; }, "",
         [](const TrainOptions& o) { return o.seed == 7u; }},
        {"a forest file of the two-image run takes the seed given",
         [](TrainOptions& o, ResumedModel& m) {
             // Without tree streams and a stored seed there is nothing for the given seed to
             // contradict, so 3 is accepted, while 8 against the stored 7 is refused above.
             m.hasTreeStreams = false;
             m.seed.reset();
             o.seed = 3;
         },
         "", [](const TrainOptions& o) { return o.seed == 3u; }},
        {"and 0 without one",
         [](TrainOptions&, ResumedModel& m) {
             m.hasTreeStreams = false;
             m.seed.reset();
         },
         "", [](const TrainOptions& o) { return o.seed == 0u; }},
        {"other features",
         [](TrainOptions& o, ResumedModel&) { o.features = "multiscale"; },
         "--features multiscale",
         {}},
        {"the model's features repeated",
         [](TrainOptions& o, ResumedModel& m) {
             // The options name the features by text and the model by an enum value, so both sides
             // are set to make them agree.
             o.features = "multiscale";
             m.features = FeatureKind::multiscale;
         },
         "", [](const TrainOptions& o) { return o.features == "multiscale"; }},
        {"alpha kept for a model that dropped it",
         [](TrainOptions& o, ResumedModel&) { o.keepAlpha = true; },
         "--keep-alpha",
         {}},
        {"the model's alpha taken", [](TrainOptions&, ResumedModel& m) { m.keepAlpha = true; }, "",
         [](const TrainOptions& o) { return o.keepAlpha; }},
        {"chosen splits for random tests",
         [](TrainOptions& o, ResumedModel&) { o.splitCandidates = 24; },
         "--split-candidates 24",
         {}},
        {"a split after for random tests",
         [](TrainOptions& o, ResumedModel&) { o.splitAfter = 32; },
         "--split-after 32 would change the model's shape: a.model has random tests",
         {}},
        {"bagging for a model without",
         [](TrainOptions& o, ResumedModel&) { o.bagging = true; },
         "--bagging",
         {}},
        {"the model's growth taken",
         [](TrainOptions&, ResumedModel& m) {
             // The order is split candidates, split-after, bagging, as the check below reads them
             // back.
             m.growth = GrowthOptions{24, 256, true};
         },
         "",
         [](const TrainOptions& o) {
             return o.splitCandidates == 24u && o.splitAfter == 256u && o.bagging;
         }},
        {"fewer labels than the model's",
         [](TrainOptions& o, ResumedModel&) { o.labels = 5; },
         "--labels 5 would drop labels",
         {}},
        {"the model's labels given", [](TrainOptions& o, ResumedModel&) { o.labels = 6; }, "",
         [](const TrainOptions& o) { return o.labels == 6u; }},
        {"a range of trees",
         [](TrainOptions& o, ResumedModel&) { o.treeRange = "0:5"; },
         "--tree-range is taken from the model",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrainOptions options;
        options.resume = "a.model";
        // Built anew for each row, so that one row's edits don't reach the next.
        ResumedModel model = aModel();
        c.change(options, model);
        try {
            const TrainOptions resolved = resumingOptions(options, model);
            // Reached only if nothing was thrown, so a row that expects a refusal fails here.
            EXPECT_EQ(c.refusal, "");
            // Tests the function before calling it: an accepted row without a check fails rather
            // than throwing on an empty std::function.
            EXPECT_TRUE(c.check && c.check(resolved));
        } catch (const UsageError& error) {
            // Needed beside the search below: an empty text is found at position 0 of any message,
            // so a row that should have been accepted would otherwise pass when refused.
            EXPECT_NE(c.refusal, "");
            EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
        }
    }
}

// Guards the preset: it sets its options, refuses any of them given beside it, and is for a
// new model only.
TEST(TrainPlan, APresetSetsItsOptionsAndRefusesThemGiven) {
    TrainOptions options;
    options.preset = "accurate";
    const TrainOptions set = withPreset(options);
    EXPECT_EQ(set.features, "multiscale");
    EXPECT_EQ(set.patch, 3u);
    EXPECT_EQ(set.trees, 20u);
    EXPECT_EQ(set.splitCandidates, 24u);
    EXPECT_EQ(set.splitAfter, 128u);
    EXPECT_TRUE(set.bagging);
    EXPECT_EQ(withPreset(TrainOptions{}).features, "") << "no preset, nothing set";
    TrainOptions fewer = options;
    // The number of trees is the one setting that may be given beside the preset: 4 replaces the
    // preset's 20.
    fewer.trees = 4;
    fewer.treesGiven = true;
    EXPECT_EQ(withPreset(fewer).trees, 4u) << "trees given beside the preset";

    const std::function<void(TrainOptions&)> refused[] = {
        [](TrainOptions& o) { o.features = "patch"; },
        [](TrainOptions& o) { o.patchGiven = true; },
        [](TrainOptions& o) { o.splitCandidates = 2; },
        [](TrainOptions& o) { o.splitAfter = 2; },
        [](TrainOptions& o) { o.bagging = true; },
        [](TrainOptions& o) { o.resume = "a.model"; },
        [](TrainOptions& o) { o.preset = "fast"; },
    };
    for (const auto& change : refused) {
        // Copies the options that hold only the preset, so each refusal comes from a single
        // change.
        TrainOptions given = options;
        change(given);
        EXPECT_THROW(withPreset(given), UsageError);
    }
}

// Guards the forest a new model's options describe: its range of trees, its features and how
// its trees grow.
TEST(TrainPlan, TheOptionsDescribeTheForest) {
    TrainOptions options;
    options.trees = 10;
    // With no range given, the range ends at the number of trees.
    EXPECT_EQ(treeRangeOf(options).end, 10u);
    options.treeRange = "2:5";
    EXPECT_THROW(treeRangeOf(options), UsageError) << "a range needs a seed";
    // The same range is accepted from here on, and the seed stays set so that the refusals below
    // are due to the range text alone.
    options.seed = 1;
    EXPECT_EQ(treeRangeOf(options).first, 2u);
    EXPECT_EQ(treeRangeOf(options).end, 5u);
    // In turn: an empty range, a reversed one, an end past the 10 trees, text that isn't numbers,
    // no colon, and no first tree.
    for (const char* range : {"5:5", "5:2", "0:11", "a:b", "3", ":3"}) {
        options.treeRange = range;
        EXPECT_THROW(treeRangeOf(options), UsageError) << range;
    }
    // Default options leave the features empty, which counts as patch.
    EXPECT_EQ(featureKindOf(TrainOptions{}), FeatureKind::patch);
    options.features = "mosaic";
    EXPECT_THROW(featureKindOf(options), UsageError);

    TrainOptions growing;
    EXPECT_FALSE(growthOf(growing).chosenSplits());
    growing.splitAfter = 10;
    EXPECT_THROW(growthOf(growing), UsageError) << "a split after without candidates";
    // Split-after is still 10 from the step above, so adding candidates is what makes the pair
    // acceptable.
    growing.splitCandidates = 8;
    EXPECT_EQ(growthOf(growing).splitAfter, 10u);
    // The 8 candidates remain, so this shows the default that applies when splits are chosen and
    // no split-after is given.
    growing.splitAfter.reset();
    EXPECT_EQ(growthOf(growing).splitAfter, defaultSplitAfter);
}

}  // namespace
}  // namespace tamrel
