#include "model/ModelSettingsJson.h"

#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "forest/RandomizedForest.h"
#include "forestfile/ForestFileError.h"
#include "labels/LabelTable.h"
#include "model/SettingsDocument.h"

namespace tamrel {

namespace {

using Json = nlohmann::json;
using Scalar = SettingsDocument::Scalar;

constexpr std::uint64_t most64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t most32 = std::numeric_limits<std::uint32_t>::max();

// The keys of the settings object; json writes them sorted.
constexpr const char* keyProgram = "program";
constexpr const char* keyPatch = "patch";
constexpr const char* keyChannels = "channels";
constexpr const char* keyIgnore = "ignore";
constexpr const char* keySeed = "seed";
constexpr const char* keySittings = "sittings";
constexpr const char* keySamples = "samples";
constexpr const char* keyTreeStreams = "tree_streams";
constexpr const char* keyTreeRange = "tree_range";
constexpr const char* keySplitCandidates = "split_candidates";
constexpr const char* keySplitAfter = "split_after";
constexpr const char* keyBagging = "bagging";
constexpr const char* keyFeatures = "features";
constexpr const char* keyInputBits = "input_bits";
constexpr const char* keyKeepAlpha = "keep_alpha";
constexpr const char* keyInputMaps = "input_maps";
constexpr const char* keyFeatureMaps = "feature_maps";
constexpr const char* keyMissingChild = "missing_child";
constexpr const char* keyOrder = "order";
constexpr const char* keySplitRule = "split_rule";
constexpr const char* keyLabConversion = "lab_conversion";
constexpr const char* keyLabelNames = "label_names";
constexpr const char* keyLabelColours = "label_colours";
constexpr const char* keyUnlabelledColour = "unlabelled_colour";
// The values of keyMissingChild; a model without the setting has the uniform rule.
constexpr const char* missingChildParent = "parent";
constexpr const char* missingChildUniform = "uniform";

// What a setting holds.
enum class Type {
    text,
    // A whole number from `smallest` to `largest` that `allowed` allows, or null too.
    whole,
    wholeOrNull,
    truth,
    // One of the names of the kinds of features.
    featureName,
    // One of the names of the rules of a missing child.
    missingChildName,
    // The one name of a training order, and of a split rule, other than the defaults.
    orderName,
    splitRuleName,
    // One of the names of the colour conversions of computed channels.
    labConversionName,
    // Arrays of whole numbers from `smallest` to `largest`, of finite numbers, and of strings.
    wholes,
    numbers,
    texts,
    // A colour "#rrggbb", or null too.
    colourOrNull,
};

// A value that its rule took, for the rule's `take`.
struct Taken {
    const Scalar* value;
    SettingsDocument::Array* array;
};

// One setting: its key, what it holds, whether a whole model must have it, how a message says
// what was expected, and what it sets.
struct Rule {
    const char* key;
    Type type;
    std::uint64_t smallest;
    std::uint64_t largest;
    bool required;
    const char* expected;
    void (*take)(const Taken&, SettingsRead&);
    bool (*allowed)(std::uint64_t) = nullptr;
    // For arrays, how a message says what the elements must be, when not as `expected`.
    const char* elements = nullptr;
};

bool odd(std::uint64_t value) {
    return value % 2 == 1;
}

bool eightOrSixteen(std::uint64_t value) {
    return value == 8 || value == 16;
}

std::uint32_t narrow(std::uint64_t value) {
    return static_cast<std::uint32_t>(value);
}

// The most candidate tests a growing leaf may hold: far more than gain anything, few enough
// that a leaf's counts stay within a few megabytes.
constexpr std::uint64_t mostSplitCandidates = 4096;

// The rules of every setting, in the order their defaults and faults are checked.
const Rule rules[] = {
    {keyProgram, Type::text, 0, 0, true, "a string",
     [](const Taken& t, SettingsRead& read) { read.settings.program = t.value->text; }},
    {keyPatch, Type::whole, 3, 63, true, "an odd whole number from 3 to 63",
     [](const Taken& t, SettingsRead& read) { read.settings.patchSide = narrow(t.value->whole); },
     odd},
    {keyChannels, Type::whole, 1, 4, true, "a whole number from 1 to 4",
     [](const Taken& t, SettingsRead& read) { read.settings.channels = narrow(t.value->whole); }},
    {keyIgnore, Type::wholeOrNull, 0, 65535, true, "null or a whole number from 0 to 65535",
     [](const Taken& t, SettingsRead& read) {
         if (t.value->kind != Scalar::Kind::null) {
             read.settings.ignoreValue = narrow(t.value->whole);
         }
     }},
    {keySeed, Type::wholeOrNull, 0, most64, true,
     "null or a whole number from 0 to 18446744073709551615",
     [](const Taken& t, SettingsRead& read) {
         if (t.value->kind != Scalar::Kind::null) {
             read.settings.seed = t.value->whole;
         }
     }},
    {keySittings, Type::whole, 0, most32, true, "a whole number from 0 to 4294967295",
     [](const Taken& t, SettingsRead& read) { read.settings.sittings = narrow(t.value->whole); }},
    {keySamples, Type::whole, 0, most64, true, "a whole number from 0 to 18446744073709551615",
     [](const Taken& t, SettingsRead& read) { read.settings.samples = t.value->whole; }},
    {keyTreeStreams, Type::wholes, 0, most64, true,
     "an array of whole numbers from 0 to 18446744073709551615",
     [](const Taken& t, SettingsRead& read) { read.treeStreams = std::move(t.array->values); },
     nullptr, "hold whole numbers from 0 to 18446744073709551615"},
    // Only in a part of a forest trained apart: which of the forest's trees it holds.
    {keyTreeRange, Type::wholes, 0, most32, false,
     "[first, end, trees], whole numbers with first < end <= trees < 2^32",
     [](const Taken& t, SettingsRead& read) {
         const std::vector<std::uint64_t>& range = t.array->values;
         read.settings.firstTree = narrow(range[0]);
         read.rangeEnd = range[1];
         read.settings.totalTrees = narrow(range[2]);
     }},
    // Only for trees that grow other than by random tests: chosen splits, bagging.
    {keySplitCandidates, Type::whole, 2, mostSplitCandidates, false,
     "a whole number from 2 to 4096",
     [](const Taken& t, SettingsRead& read) {
         read.growth.splitCandidates = narrow(t.value->whole);
     }},
    {keySplitAfter, Type::whole, 1, most32, false, "a whole number from 1 to 4294967295",
     [](const Taken& t, SettingsRead& read) { read.growth.splitAfter = narrow(t.value->whole); }},
    {keyBagging, Type::truth, 0, 0, false, "true or false",
     [](const Taken& t, SettingsRead& read) { read.growth.bagging = t.value->truth; }},
    // Only for images other than 8-bit grey or colour read as they are: the features, the
    // samples' bits, whether alpha is a channel, and the maps of values to bytes.
    {keyFeatures, Type::featureName, 0, 0, false, "\"patch\" or \"multiscale\"",
     [](const Taken& t, SettingsRead& read) {
         read.settings.features = *featureKindNamed(t.value->text);
     }},
    {keyInputBits, Type::whole, 8, 16, false, "8 or 16",
     [](const Taken& t, SettingsRead& read) { read.settings.inputBits = narrow(t.value->whole); },
     eightOrSixteen},
    {keyKeepAlpha, Type::truth, 0, 0, false, "true or false",
     [](const Taken& t, SettingsRead& read) { read.settings.keepAlpha = t.value->truth; }},
    // Only for models whose trees answer other than with the uniform distribution where a walk
    // ends at a missing child.
    {keyMissingChild, Type::missingChildName, 0, 0, false, "\"uniform\" or \"parent\"",
     [](const Taken& t, SettingsRead& read) {
         read.settings.missingChild = t.value->text == missingChildParent
                                          ? MissingChild::parentCounts
                                          : MissingChild::uniform;
     }},
    // Only for models trained in an order shuffled over all their pairs.
    {keyOrder, Type::orderName, 0, 0, false, "\"shuffled\"",
     [](const Taken&, SettingsRead& read) { read.settings.shuffledOrder = true; }},
    // Only for leaves that wait for the samples their level can expect.
    {keySplitRule, Type::splitRuleName, 0, 0, false, "\"expected\"",
     [](const Taken&, SettingsRead& read) {
         read.growth.splitRule = GrowthOptions::SplitRule::expected;
     }},
    // Only for computed channels whose colours become L*a*b* other than by OpenCV's tables.
    {keyLabConversion, Type::labConversionName, 0, 0, false, "\"opencv\" or \"formula\"",
     [](const Taken& t, SettingsRead& read) {
         read.settings.labConversion = *labConversionNamed(t.value->text);
     }},
    // Only for models whose labels have names, or were painted in colours: a name and a colour
    // for each label from 0, empty for a label without, and the colour of unlabelled pixels.
    // They are checked against each other once every setting is read (checkLabelTable).
    {keyLabelNames, Type::texts, 0, 0, false, "an array of label names",
     [](const Taken&, SettingsRead&) {}, nullptr, "hold strings"},
    {keyLabelColours, Type::texts, 0, 0, false, "an array of colours \"#rrggbb\" or \"\"",
     [](const Taken&, SettingsRead&) {}, nullptr, "hold strings"},
    {keyUnlabelledColour, Type::colourOrNull, 0, 0, false, "null or a colour \"#rrggbb\"",
     [](const Taken&, SettingsRead&) {}},
    // The maps are taken once their number is checked against the channels (checkMaps).
    {keyInputMaps, Type::numbers, 0, 0, false,
     "an array of numbers, a scale and an offset for every channel",
     [](const Taken&, SettingsRead&) {}},
    {keyFeatureMaps, Type::numbers, 0, 0, false,
     "an array of numbers, a scale and an offset for every feature channel",
     [](const Taken&, SettingsRead&) {}},
};

const Rule* ruleOf(const std::string& key) {
    for (const Rule& rule : rules) {
        if (key == rule.key) {
            return &rule;
        }
    }
    return nullptr;
}

// Reads the document by the rules; every fault is a ForestFileError on line 2.
class SettingsReader {
  public:
    explicit SettingsReader(const std::string& name) : name(name) {}

    SettingsRead read(const std::string& line) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            fail("expected the model's settings as a JSON object, got an empty line");
        }
        std::optional<SettingsDocument::Fault> fault;
        SettingsDocument document = SettingsDocument::parse(line, fault);
        // The settings before a fault are checked first, as they come before it in the line.
        for (SettingsDocument::Entry& entry : document.getEntries()) {
            if (fault && fault->kind != SettingsDocument::Fault::twice &&
                &entry == &document.getEntries().back()) {
                break;
            }
            take(entry);
        }
        if (fault) {
            report(*fault);
        }
        for (const Rule& rule : rules) {
            if (rule.required && document.find(rule.key) == nullptr) {
                fail(std::string("expected the setting '") + rule.key + "'");
            }
        }
        SettingsDocument::Entry* range = findIn(document, keyTreeRange);
        if (range != nullptr) {
            const std::vector<std::uint64_t>& values = range->array.values;
            if (values.size() != 3 || values[0] >= values[1] || values[1] > values[2]) {
                std::string text = "[";
                for (std::size_t i = 0; i < values.size(); ++i) {
                    text += (i == 0 ? "" : ",") + std::to_string(values[i]);
                }
                wrong(*ruleOf(keyTreeRange), text + "]");
            }
            ruleOf(keyTreeRange)->take(Taken{&range->value, &range->array}, result);
        }
        checkMaps(document);
        checkLabelTable(document);
        if (document.find(keyLabConversion) != nullptr &&
            result.settings.features == FeatureKind::patch) {
            fail(std::string("expected no '") + keyLabConversion + "' for patch features");
        }
        // Candidates are chosen from after some samples: the two settings come together.
        const bool candidates = document.find(keySplitCandidates) != nullptr;
        if (candidates != (document.find(keySplitAfter) != nullptr)) {
            fail(std::string("expected '") + keySplitCandidates + "' and '" + keySplitAfter +
                 "' together, got only '" + (candidates ? keySplitCandidates : keySplitAfter) +
                 "'");
        }
        return result;
    }

  private:
    [[noreturn]] void fail(const std::string& problem) const {
        throw ForestFileError(name, 2, problem);
    }

    [[noreturn]] void wrong(const Rule& rule, const std::string& shown) const {
        fail(std::string("expected '") + rule.key + "' to be " + rule.expected + ", got " +
             shownText(shown));
    }

    [[noreturn]] void wrongElement(const Rule& rule, const std::string& shown) const {
        if (rule.elements != nullptr) {
            fail(std::string("expected '") + rule.key + "' to " + rule.elements + ", got " +
                 shownText(shown));
        }
        wrong(rule, shown);
    }

    const Rule& known(const std::string& key) const {
        const Rule* rule = ruleOf(key);
        if (rule == nullptr) {
            fail("unknown setting '" + shownText(key) +
                 "': the model was written by a newer "
                 "tamrel");
        }
        return *rule;
    }

    [[noreturn]] void report(const SettingsDocument::Fault& fault) const {
        using Fault = SettingsDocument::Fault;
        switch (fault.kind) {
            case Fault::syntax:
                fail(fault.message);
            case Fault::notAnObject:
                fail("expected the model's settings as a JSON object, got " +
                     shownText(fault.shown));
            case Fault::twice:
                known(fault.key);
                fail("expected each setting once, got '" + fault.key + "' twice");
            case Fault::nested:
                break;
        }
        const Rule& rule = known(fault.key);
        if (fault.inArray && (rule.type == Type::wholes || rule.type == Type::numbers)) {
            wrongElement(rule, fault.shown);
        }
        wrong(rule, fault.shown);
    }

    // Checks one setting by its rule and takes what it holds.
    void take(SettingsDocument::Entry& entry) {
        const Rule& rule = known(entry.key);
        const Scalar& value = entry.value;
        const auto whole = [&](bool nullAllowed) {
            if (nullAllowed && value.kind == Scalar::Kind::null) {
                return;
            }
            if (value.kind != Scalar::Kind::whole || value.whole < rule.smallest ||
                value.whole > rule.largest ||
                (rule.allowed != nullptr && !rule.allowed(value.whole))) {
                wrong(rule, value.shown);
            }
        };
        switch (rule.type) {
            case Type::text:
                if (value.kind != Scalar::Kind::text) {
                    wrong(rule, value.shown);
                }
                break;
            case Type::whole:
                whole(false);
                break;
            case Type::wholeOrNull:
                whole(true);
                break;
            case Type::truth:
                if (value.kind != Scalar::Kind::truth) {
                    wrong(rule, value.shown);
                }
                break;
            case Type::featureName:
                if (value.kind != Scalar::Kind::text || !featureKindNamed(value.text)) {
                    wrong(rule, value.shown);
                }
                break;
            case Type::orderName:
                if (value.kind != Scalar::Kind::text || value.text != "shuffled") {
                    wrong(rule, value.shown);
                }
                break;
            case Type::splitRuleName:
                if (value.kind != Scalar::Kind::text || value.text != "expected") {
                    wrong(rule, value.shown);
                }
                break;
            case Type::labConversionName:
                if (value.kind != Scalar::Kind::text || !labConversionNamed(value.text)) {
                    wrong(rule, value.shown);
                }
                break;
            case Type::missingChildName:
                if (value.kind != Scalar::Kind::text ||
                    (value.text != missingChildParent && value.text != missingChildUniform)) {
                    wrong(rule, value.shown);
                }
                break;
            case Type::wholes:
                if (value.kind != Scalar::Kind::array) {
                    wrong(rule, value.shown);
                }
                if (entry.array.firstNotWhole) {
                    wrongElement(rule, entry.array.firstNotWhole->shown);
                }
                for (const std::uint64_t element : entry.array.values) {
                    if (element < rule.smallest || element > rule.largest) {
                        wrongElement(rule, std::to_string(element));
                    }
                }
                // The range is checked as a whole once every setting is read.
                if (rule.key == std::string(keyTreeRange)) {
                    return;
                }
                break;
            case Type::numbers:
                if (value.kind != Scalar::Kind::array) {
                    wrong(rule, value.shown);
                }
                if (entry.array.firstNotNumber) {
                    wrongElement(rule, entry.array.firstNotNumber->shown);
                }
                break;
            case Type::texts:
                if (value.kind != Scalar::Kind::array) {
                    wrong(rule, value.shown);
                }
                if (entry.array.firstNotText) {
                    wrongElement(rule, entry.array.firstNotText->shown);
                }
                break;
            case Type::colourOrNull:
                if (value.kind != Scalar::Kind::null &&
                    (value.kind != Scalar::Kind::text || !LabelTable::colourNamed(value.text))) {
                    wrong(rule, value.shown);
                }
                break;
        }
        rule.take(Taken{&value, &entry.array}, result);
    }

    // The maps, as many as the images' and the features' channels: 16-bit images need one per
    // channel and 8-bit ones have none, computed features need one per channel and the patch's
    // own values none.
    void checkMaps(const SettingsDocument& document) {
        ModelSettings& settings = result.settings;
        const auto take = [&](const char* key, bool needed, std::uint64_t channelCount,
                              const char* without, std::vector<AffineMap>& maps) {
            const SettingsDocument::Entry* entry = document.find(key);
            if (!needed) {
                if (entry != nullptr) {
                    fail(std::string("expected no '") + key + "' for " + without);
                }
                return;
            }
            if (entry == nullptr) {
                fail(std::string("expected the setting '") + key + "'");
            }
            const SettingsDocument::Array& values = entry->array;
            if (values.size() != 2 * channelCount) {
                fail(std::string("expected '") + key + "' to hold " +
                     std::to_string(2 * channelCount) +
                     " numbers, a scale and an offset for each of " + std::to_string(channelCount) +
                     " channels, got " + std::to_string(values.size()));
            }
            for (std::size_t i = 0; i < values.size(); i += 2) {
                maps.push_back(AffineMap{values.numberAt(i), values.numberAt(i + 1)});
            }
        };
        take(keyInputMaps, settings.inputBits == 16, settings.channels, "8-bit images",
             settings.inputMaps);
        take(keyFeatureMaps, settings.features != FeatureKind::patch,
             featureChannelCount(settings.features, settings.channels), "patch features",
             settings.featureMaps);
    }

    // The names and colours of the labels: valid names, colours or empty strings, a colour for
    // no two labels, and the colour of unlabelled pixels only for labels painted in colours,
    // which leave the value 0 to unlabelled pixels.
    void checkLabelTable(const SettingsDocument& document) {
        LabelTable& table = result.settings.labelTable;
        const SettingsDocument::Entry* names = document.find(keyLabelNames);
        const SettingsDocument::Entry* colours = document.find(keyLabelColours);
        const SettingsDocument::Entry* unlabelled = document.find(keyUnlabelledColour);
        if (names != nullptr) {
            for (std::size_t label = 0; label < names->array.texts.size(); ++label) {
                const std::string& name = names->array.texts[label];
                const std::optional<std::string> fault = LabelTable::faultOfName(name);
                if (!name.empty() && fault) {
                    fail("expected the name of label " + std::to_string(label) + " in '" +
                         keyLabelNames + "' to be a name, got \"" + shownText(name) + "\", which " +
                         *fault);
                }
                if (!name.empty()) {
                    table.setName(static_cast<std::uint32_t>(label), name);
                }
            }
        }
        if ((colours != nullptr) != (unlabelled != nullptr)) {
            fail(std::string("expected '") + keyLabelColours + "' and '" + keyUnlabelledColour +
                 "' together, got only '" +
                 (colours != nullptr ? keyLabelColours : keyUnlabelledColour) + "'");
        }
        if (colours == nullptr) {
            return;
        }
        if (result.settings.ignoreValue != 0u) {
            fail(
                std::string("expected 'ignore' to be 0 for labels painted in colours, whose "
                            "unlabelled pixels read as 0"));
        }
        const std::optional<Rgb> none = unlabelled->value.kind == Scalar::Kind::null
                                            ? std::nullopt
                                            : LabelTable::colourNamed(unlabelled->value.text);
        table.paintInColours(none);
        for (std::size_t label = 0; label < colours->array.texts.size(); ++label) {
            const std::string& text = colours->array.texts[label];
            if (text.empty()) {
                continue;
            }
            const std::optional<Rgb> colour = LabelTable::colourNamed(text);
            if (!colour) {
                fail("expected the colour of label " + std::to_string(label) + " in '" +
                     keyLabelColours + "' to be \"#rrggbb\" or \"\", got \"" + shownText(text) +
                     "\"");
            }
            if (label == 0) {
                fail(std::string("expected no colour for label 0 in '") + keyLabelColours +
                     "': it is the value of unlabelled pixels");
            }
            if (*colour == none || table.labelOfColour(*colour)) {
                fail("expected every colour in '" + std::string(keyLabelColours) +
                     "' once and none the unlabelled one, got " + text + " twice");
            }
            table.setColour(static_cast<std::uint32_t>(label), *colour);
        }
    }

    static SettingsDocument::Entry* findIn(SettingsDocument& document, const char* key) {
        for (SettingsDocument::Entry& entry : document.getEntries()) {
            if (entry.key == key) {
                return &entry;
            }
        }
        return nullptr;
    }

    const std::string& name;
    SettingsRead result;
};

}  // namespace

SettingsRead readModelSettings(const std::string& line, const std::string& name) {
    return SettingsReader(name).read(line);
}

std::string writeModelSettings(const ModelSettings& settings, const RandomizedForest& forest) {
    Json json = Json::object();
    json[keyProgram] = settings.program;
    json[keyPatch] = settings.patchSide;
    json[keyChannels] = settings.channels;
    json[keyIgnore] = settings.ignoreValue ? Json(*settings.ignoreValue) : Json(nullptr);
    json[keySeed] = settings.seed ? Json(*settings.seed) : Json(nullptr);
    json[keySittings] = settings.sittings;
    json[keySamples] = settings.samples;
    if (settings.totalTrees) {
        json[keyTreeRange] = {settings.firstTree, settings.firstTree + forest.getTreeCount(),
                              *settings.totalTrees};
    }
    json[keyTreeStreams] = forest.treeStreamStates();
    // Settings of growth are written only when they differ from the random tests' defaults,
    // which older models leave out.
    const GrowthOptions& growth = forest.getGrowthOptions();
    if (growth.chosenSplits()) {
        json[keySplitCandidates] = growth.splitCandidates;
        json[keySplitAfter] = growth.splitAfter;
    }
    if (growth.bagging) {
        json[keyBagging] = true;
    }
    // So are those of images other than 8-bit ones read as they are.
    const auto flat = [](const std::vector<AffineMap>& maps) {
        std::vector<double> values;
        for (const AffineMap& map : maps) {
            values.push_back(map.scale);
            values.push_back(map.offset);
        }
        return values;
    };
    if (settings.features != FeatureKind::patch) {
        json[keyFeatures] = nameOf(settings.features);
        json[keyFeatureMaps] = flat(settings.featureMaps);
        if (settings.labConversion != LabConversion::opencvTables) {
            json[keyLabConversion] = nameOf(settings.labConversion);
        }
    }
    if (settings.inputBits != 8) {
        json[keyInputBits] = settings.inputBits;
        json[keyInputMaps] = flat(settings.inputMaps);
    }
    if (settings.keepAlpha) {
        json[keyKeepAlpha] = true;
    }
    if (settings.missingChild == MissingChild::parentCounts) {
        json[keyMissingChild] = missingChildParent;
    }
    if (settings.shuffledOrder) {
        json[keyOrder] = "shuffled";
    }
    if (growth.splitRule == GrowthOptions::SplitRule::expected) {
        json[keySplitRule] = "expected";
    }
    const LabelTable& table = settings.labelTable;
    bool named = false;
    for (const std::string& name : table.names()) {
        named = named || !name.empty();
    }
    if (named) {
        json[keyLabelNames] = table.names();
    }
    if (table.paintedInColours()) {
        json[keyLabelColours] = table.colours();
        json[keyUnlabelledColour] = table.unlabelledColour()
                                        ? Json(LabelTable::hexOf(*table.unlabelledColour()))
                                        : Json(nullptr);
    }
    return json.dump();
}

}  // namespace tamrel
