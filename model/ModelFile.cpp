#include "model/ModelFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <locale>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "forestfile/ForestFileError.h"
#include "forestfile/ForestFormat.h"
#include "forestfile/ForestReader.h"
#include "forestfile/ForestWriter.h"
#include "io/AtomicFile.h"

namespace tamrel {

namespace {

using Json = nlohmann::json;

// The settings line of any model this tamrel writes stays far below this; a longer one is not
// a model, and reading it whole would let one line take memory without bound.
constexpr std::size_t maxSettingsBytes = std::size_t{16} << 20;
constexpr std::uint32_t smallestPatch = 3;
constexpr std::uint32_t largestPatch = 63;
constexpr std::uint32_t mostChannels = 4;

// The keys of the settings object, in the order json writes them (sorted).
constexpr const char* keyChannels = "channels";
constexpr const char* keyIgnore = "ignore";
constexpr const char* keyPatch = "patch";
constexpr const char* keyProgram = "program";
constexpr const char* keySamples = "samples";
constexpr const char* keySeed = "seed";
constexpr const char* keySittings = "sittings";
constexpr const char* keyTreeRange = "tree_range";
constexpr const char* keyTreeStreams = "tree_streams";
constexpr const char* keySplitCandidates = "split_candidates";
constexpr const char* keySplitAfter = "split_after";
constexpr const char* keyBagging = "bagging";
constexpr const char* keyFeatures = "features";
constexpr const char* keyInputBits = "input_bits";
constexpr const char* keyKeepAlpha = "keep_alpha";
constexpr const char* keyInputMaps = "input_maps";
constexpr const char* keyFeatureMaps = "feature_maps";

// The most candidate tests a growing leaf may hold: far more than gain anything, few enough
// that a leaf's counts stay within a few megabytes.
constexpr std::uint32_t mostSplitCandidates = 4096;

std::string versionLine() {
    return std::string(ModelFile::magic) + " " + std::to_string(ModelFile::version);
}

// Reads up to and including the next line break, at most `limit` characters; false when the
// line is longer. The line break is not kept.
bool readLine(std::istream& in, std::string& line, std::size_t limit) {
    line.clear();
    std::streambuf* source = in.rdbuf();
    for (int c = source->sbumpc(); c != std::char_traits<char>::eof(); c = source->sbumpc()) {
        if (c == '\n') {
            return true;
        }
        if (line.size() == limit) {
            return false;
        }
        line.push_back(static_cast<char>(c));
    }
    return true;
}

// How much of an offending word or value a message shows.
constexpr std::size_t shownLength = 40;

// `text` as a message quotes it: printable ASCII, and cut short when long.
std::string shown(const std::string& text) {
    std::string out;
    for (const char c : text.substr(0, shownLength)) {
        out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    if (text.size() > shownLength) {
        out += "...";
    }
    return out;
}

// The settings, in the order they are checked, and what each must hold.
enum Setting : std::size_t {
    program,
    patch,
    channels,
    ignore,
    seed,
    sittings,
    samples,
    treeStreams,
    // Only in a part of a forest trained apart: which of the forest's trees it holds.
    treeRange,
    // Only for trees that grow other than by random tests: chosen splits, bagging.
    splitCandidates,
    splitAfter,
    bagging,
    // Only for images other than 8-bit grey or colour read as they are: the features, the
    // samples' bits, whether alpha is a channel, and the maps of values to bytes.
    features,
    inputBits,
    keepAlpha,
    inputMaps,
    featureMaps,
    settingCount
};

struct SettingRule {
    const char* key;
    const char* expected;
    // Whether a model without the setting is whole: optional settings have a default.
    bool required = true;
};

constexpr SettingRule rules[settingCount] = {
    {keyProgram, "a string"},
    {keyPatch, "an odd whole number from 3 to 63"},
    {keyChannels, "a whole number from 1 to 4"},
    {keyIgnore, "null or a whole number from 0 to 65535"},
    {keySeed, "null or a whole number from 0 to 18446744073709551615"},
    {keySittings, "a whole number from 0 to 4294967295"},
    {keySamples, "a whole number from 0 to 18446744073709551615"},
    {keyTreeStreams, "an array of whole numbers from 0 to 18446744073709551615"},
    {keyTreeRange, "[first, end, trees], whole numbers with first < end <= trees < 2^32",
     false},
    {keySplitCandidates, "a whole number from 2 to 4096", false},
    {keySplitAfter, "a whole number from 1 to 4294967295", false},
    {keyBagging, "true or false", false},
    {keyFeatures, "\"patch\" or \"multiscale\"", false},
    {keyInputBits, "8 or 16", false},
    {keyKeepAlpha, "true or false", false},
    {keyInputMaps, "an array of numbers, a scale and an offset for every channel", false},
    {keyFeatureMaps, "an array of numbers, a scale and an offset for every feature channel",
     false},
};

// Whether `setting` holds an array of numbers, read element by element.
bool holdsArray(std::size_t setting) {
    return setting == treeStreams || setting == treeRange || setting == inputMaps ||
           setting == featureMaps;
}

// Reads the settings line as the JSON parser reports it, value by value, and checks every
// value as it comes: the line must be one object of the known settings, each once, holding
// only numbers, strings, true, false and null, arrays of whole numbers for the tree streams
// and the tree range, and arrays of numbers for the maps. Anything else stops the parse where
// it is found, so that no value is nested deeper than that and memory stays in proportion to
// the line; every fault is a ForestFileError on line 2 that names the setting and quotes what
// it got.
class SettingsParser {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    SettingsParser(const std::string& name, ModelSettings& settings,
                   std::vector<std::uint64_t>& streams, GrowthOptions& growth)
        : name(name), settings(settings), streams(streams), growth(growth) {}

    // The maps as read, a scale and an offset each, in the order of their channels.
    std::vector<double> inputMapValues;
    std::vector<double> featureMapValues;

    // Parses `line` into the settings and the tree streams.
    void parse(const std::string& line) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            fail("expected the model's settings as a JSON object, got an empty line");
        }
        Json::sax_parse(line, this);
        for (std::size_t s = 0; s < settingCount; ++s) {
            if (!seen[s] && rules[s].required) {
                fail(std::string("expected the setting '") + rules[s].key + "'");
            }
        }
        if (seen[treeRange]) {
            const std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
            if (range.size() != 3 || range[0] >= range[1] || range[1] > range[2] ||
                range[2] > most) {
                current = treeRange;
                std::string text = "[";
                for (std::size_t i = 0; i < range.size(); ++i) {
                    text += (i == 0 ? "" : ",") + std::to_string(range[i]);
                }
                wrong(Value{Value::other, 0, text + "]"});
            }
            settings.firstTree = static_cast<std::uint32_t>(range[0]);
            settings.totalTrees = static_cast<std::uint32_t>(range[2]);
        }
        checkMaps();
        // Candidates are chosen from after some samples: the two settings come together.
        if (seen[splitCandidates] != seen[splitAfter]) {
            fail(std::string("expected '") + keySplitCandidates + "' and '" + keySplitAfter +
                 "' together, got only '" +
                 (seen[splitCandidates] ? keySplitCandidates : keySplitAfter) + "'");
        }
    }

    // The maps, as many as the images' and the features' channels, into the settings: 16-bit
    // images need one per channel and 8-bit ones have none, computed features need one per
    // channel and the patch's own values none.
    void checkMaps() {
        const auto take = [&](std::size_t setting, const std::vector<double>& values,
                              bool needed, std::uint64_t channelCount,
                              std::vector<AffineMap>& maps) {
            const std::string key = rules[setting].key;
            if (!needed) {
                if (seen[setting]) {
                    fail("expected no '" + key + "' for " +
                         (setting == inputMaps ? "8-bit images" : "patch features"));
                }
                return;
            }
            if (!seen[setting]) {
                fail("expected the setting '" + key + "'");
            }
            if (values.size() != 2 * channelCount) {
                fail("expected '" + key + "' to hold " + std::to_string(2 * channelCount) +
                     " numbers, a scale and an offset for each of " +
                     std::to_string(channelCount) + " channels, got " +
                     std::to_string(values.size()));
            }
            for (std::size_t i = 0; i < values.size(); i += 2) {
                maps.push_back(AffineMap{values[i], values[i + 1]});
            }
        };
        take(inputMaps, inputMapValues, settings.inputBits == 16, settings.channels,
             settings.inputMaps);
        take(featureMaps, featureMapValues, settings.features != FeatureKind::patch,
             featureChannelCount(settings.features, settings.channels), settings.featureMaps);
    }

    // The end of the tree range, when there is one: the tree after the part's last.
    std::uint64_t rangeEnd() const { return range.size() == 3 ? range[1] : 0; }

    // The parser's events; each returns true to go on, or throws.
    bool null() { return scalar(Value{Value::null, 0, "null"}); }
    bool boolean(bool value) {
        return scalar(Value{Value::truth, value ? 1u : 0u, value ? "true" : "false"});
    }
    // The parser gives a signed number only for a number written with a minus sign.
    bool number_integer(number_integer_t value) {
        if (mapNumber(static_cast<double>(value))) {
            return true;
        }
        return scalar(Value{Value::other, 0, std::to_string(value)});
    }
    bool number_unsigned(number_unsigned_t value) {
        if (mapNumber(static_cast<double>(value))) {
            return true;
        }
        if (depth == 2 && current == treeStreams) {
            streams.push_back(value);
            return true;
        }
        if (depth == 2 && current == treeRange && range.size() < 3) {
            range.push_back(value);
            return true;
        }
        return scalar(Value{Value::whole, value, std::to_string(value)});
    }
    bool number_float(number_float_t value, const string_t& text) {
        // A number too large for a double reads as infinite, which no map holds.
        if (std::isfinite(value) && mapNumber(value)) {
            return true;
        }
        return scalar(Value{Value::other, 0, text});
    }
    bool string(string_t& value) {
        if (depth == 1 && current == program) {
            settings.program = value;
        }
        if (depth == 1 && current == features) {
            const std::optional<FeatureKind> kind = featureKindNamed(value);
            if (!kind) {
                wrong(Value{Value::other, 0, "\"" + value.substr(0, shownLength) + "\""});
            }
            settings.features = *kind;
            return true;
        }
        // A message shows the start of the string, however long it is.
        return scalar(Value{Value::text, 0, "\"" + value.substr(0, shownLength) + "\""});
    }
    bool binary(binary_t&) { return scalar(Value{Value::other, 0, "binary data"}); }
    bool start_object(std::size_t) {
        if (depth == 0) {
            depth = 1;
            return true;
        }
        return scalar(Value{Value::other, 0, "an object"});
    }
    bool key(string_t& key) {
        current = settingCount;
        for (std::size_t s = 0; s < settingCount; ++s) {
            if (key == rules[s].key) {
                current = s;
            }
        }
        if (current == settingCount) {
            fail("unknown setting '" + shown(key) + "': the model was written by a newer tamrel");
        }
        if (seen[current]) {
            fail("expected each setting once, got '" + key + "' twice");
        }
        seen[current] = true;
        return true;
    }
    bool end_object() { return true; }
    bool start_array(std::size_t) {
        if (depth == 1 && holdsArray(current)) {
            depth = 2;
            return true;
        }
        return scalar(Value{Value::other, 0, "an array"});
    }
    bool end_array() {
        depth = 1;
        return true;
    }
    bool parse_error(std::size_t position, const std::string& lastRead, const Json::exception&) {
        // The parser quotes the whole token it stopped in, which may be most of the line; the
        // end of it shows where.
        const std::size_t tail = shownLength - 3;
        const std::string near =
            lastRead.size() > shownLength ? "..." + lastRead.substr(lastRead.size() - tail)
                                          : lastRead;
        fail("expected the model's settings as JSON, got a syntax error at column " +
             std::to_string(position) + " after '" + shown(near) + "'");
    }

  private:
    struct Value {
        enum Kind { null, whole, text, truth, other } kind;
        std::uint64_t number;
        std::string shown;
    };

    [[noreturn]] void fail(const std::string& problem) const {
        throw ForestFileError(name, 2, problem);
    }

    [[noreturn]] void wrong(const Value& value) const {
        if (depth == 0) {
            fail("expected the model's settings as a JSON object, got " + shown(value.shown));
        }
        if (depth == 2 && current != treeStreams) {
            fail(std::string("expected '") + rules[current].key + "' to be " +
                 rules[current].expected + ", got " + shown(value.shown));
        }
        if (depth == 2) {
            fail(std::string("expected '") + keyTreeStreams + "' to hold whole numbers from 0 to " +
                 std::to_string(std::numeric_limits<std::uint64_t>::max()) + ", got " +
                 shown(value.shown));
        }
        fail(std::string("expected '") + rules[current].key + "' to be " + rules[current].expected +
             ", got " + shown(value.shown));
    }

    bool truth(const Value& value) const {
        if (value.kind != Value::truth) {
            wrong(value);
        }
        return value.number != 0;
    }

    // Takes a number that is an element of a map's array; false for any other number.
    bool mapNumber(double value) {
        if (depth == 2 && current == inputMaps) {
            inputMapValues.push_back(value);
            return true;
        }
        if (depth == 2 && current == featureMaps) {
            featureMapValues.push_back(value);
            return true;
        }
        return false;
    }

    std::uint64_t whole(const Value& value, std::uint64_t smallest, std::uint64_t largest) const {
        if (value.kind != Value::whole || value.number < smallest || value.number > largest) {
            wrong(value);
        }
        return value.number;
    }

    // A value that is not an element of the tree streams: the settings object's own, or one
    // where the object or an element should be.
    bool scalar(const Value& value) {
        if (depth != 1) {
            wrong(value);
        }
        const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
        switch (current) {
            case program:
                if (value.kind != Value::text) {
                    wrong(value);
                }
                break;
            case patch:
                settings.patchSide =
                    static_cast<std::uint32_t>(whole(value, smallestPatch, largestPatch));
                if (settings.patchSide % 2 == 0) {
                    wrong(value);
                }
                break;
            case channels:
                settings.channels = static_cast<std::uint32_t>(whole(value, 1, mostChannels));
                break;
            case ignore:
                if (value.kind != Value::null) {
                    settings.ignoreValue = static_cast<std::uint32_t>(whole(value, 0, 65535));
                }
                break;
            case seed:
                if (value.kind != Value::null) {
                    settings.seed = whole(value, 0, most);
                }
                break;
            case sittings:
                settings.sittings = static_cast<std::uint32_t>(
                    whole(value, 0, std::numeric_limits<std::uint32_t>::max()));
                break;
            case samples:
                settings.samples = whole(value, 0, most);
                break;
            case splitCandidates:
                growth.splitCandidates =
                    static_cast<std::uint32_t>(whole(value, 2, mostSplitCandidates));
                break;
            case splitAfter:
                growth.splitAfter = static_cast<std::uint32_t>(
                    whole(value, 1, std::numeric_limits<std::uint32_t>::max()));
                break;
            case bagging:
                growth.bagging = truth(value);
                break;
            case inputBits:
                settings.inputBits = static_cast<std::uint32_t>(whole(value, 8, 16));
                if (settings.inputBits != 8 && settings.inputBits != 16) {
                    wrong(value);
                }
                break;
            case keepAlpha:
                settings.keepAlpha = truth(value);
                break;
            default:
                wrong(value);
        }
        return true;
    }

    const std::string& name;
    ModelSettings& settings;
    std::vector<std::uint64_t>& streams;
    GrowthOptions& growth;
    std::vector<std::uint64_t> range;
    // 0 outside the settings object, 1 in it, 2 in the tree streams' or the tree range's array.
    int depth = 0;
    // The setting whose value comes next.
    std::size_t current = settingCount;
    bool seen[settingCount] = {};
};

// Serves `taken`, then the rest of `source`.
class GivenBack : public std::streambuf {
  public:
    GivenBack(std::string taken, std::streambuf& source)
        : taken(std::move(taken)), source(source) {
        setg(this->taken.data(), this->taken.data(), this->taken.data() + this->taken.size());
    }

  protected:
    int_type underflow() override {
        const std::streamsize count = source.sgetn(block, sizeof block);
        if (count <= 0) {
            return traits_type::eof();
        }
        setg(block, block, block + count);
        return traits_type::to_int_type(block[0]);
    }

  private:
    std::string taken;
    std::streambuf& source;
    char block[1 << 12];
};

Model readPlainForest(std::istream& in, const std::string& name) {
    // Built from what the file holds: nothing is drawn, and no generator is seeded.
    auto forest = std::make_unique<RandomizedForest>(ForestReader(in, name).readForest());
    ModelSettings settings;
    settings.plainForestFile = true;
    settings.patchSide = 13;
    settings.channels = 3;
    // A model's forest reads every component of its patches and no other, as a model file
    // holds it; a forest file of other components is not one of the two-image run.
    if (forest->getFeatureCount() != settings.patchSide * settings.patchSide * settings.channels) {
        throw ForestFileError(name, 2,
                              "expected a forest of 507 features, for 13 x 13 patches of three "
                              "channels, got " +
                                  std::to_string(forest->getFeatureCount()));
    }
    return Model(settings, std::move(forest));
}

}  // namespace

Model ModelFile::read(std::istream& in, const std::string& name) {
    // The first line tells a model, which starts with the magic, from a forest file of the
    // two-image run, whose first line is the forest's header.
    std::streambuf* source = in.rdbuf();
    const std::string start = magic;
    std::string first;
    while (first.size() < start.size() &&
           source->sgetc() == std::char_traits<char>::to_int_type(start[first.size()])) {
        first.push_back(static_cast<char>(source->sbumpc()));
    }
    if (first.size() < start.size()) {
        if (first.empty()) {
            return readPlainForest(in, name);
        }
        // The forest reader reads the header line whole without comparing its words; it gets
        // back the characters taken to tell.
        GivenBack givenBack(first, *source);
        std::istream again(&givenBack);
        return readPlainForest(again, name);
    }
    std::string rest;
    const bool whole = readLine(in, rest, 32);
    // Line ends of CR LF are read as the forest's are.
    if (whole && !rest.empty() && rest.back() == '\r') {
        rest.pop_back();
    }
    if (!whole || rest != " " + std::to_string(version)) {
        const bool number = whole && rest.size() > 1 && rest[0] == ' ' &&
                            rest.find_first_not_of("0123456789", 1) == std::string::npos;
        if (number) {
            throw ForestFileError(name, 1,
                                  "expected model format " + std::to_string(version) +
                                      ", got format " + shown(rest.substr(1)) +
                                      ": the model was written by another version of tamrel");
        }
        throw ForestFileError(name, 1,
                              "expected '" + versionLine() + "', got '" + shown(start + rest) + "'");
    }
    std::string line;
    if (source->sgetc() == std::char_traits<char>::eof()) {
        throw ForestFileError(name, 2, "expected the model's settings, got end of file");
    }
    if (!readLine(in, line, maxSettingsBytes)) {
        throw ForestFileError(name, 2, "expected the model's settings within " +
                                           std::to_string(maxSettingsBytes) + " bytes");
    }
    ModelSettings settings;
    std::vector<std::uint64_t> treeStreams;
    GrowthOptions growth;
    SettingsParser parser(name, settings, treeStreams, growth);
    parser.parse(line);

    auto forest = std::make_unique<RandomizedForest>(
        ForestReader(in, name, 3).readForest(growth.splitCandidates));
    const std::uint32_t featureChannels =
        featureChannelCount(settings.features, settings.channels);
    const std::uint64_t components =
        std::uint64_t{settings.patchSide} * settings.patchSide * featureChannels;
    if (forest->getFeatureCount() != components) {
        throw ForestFileError(name, 4,
                              "expected a forest of " + std::to_string(components) +
                                  " features, for " + std::to_string(settings.patchSide) + " x " +
                                  std::to_string(settings.patchSide) + " patches of " +
                                  std::to_string(featureChannels) + " channels, got " +
                                  std::to_string(forest->getFeatureCount()));
    }
    // A model without a seed has trees that draw from the process-wide generator, as those of
    // a forest file of the two-image run do; a seeded one has a stream for every tree.
    if (!settings.seed && !treeStreams.empty()) {
        throw ForestFileError(name, 2,
                              "expected no tree streams for a model without a seed, got " +
                                  std::to_string(treeStreams.size()));
    }
    if (settings.seed && treeStreams.size() != forest->getTreeCount()) {
        throw ForestFileError(name, 2,
                              "expected a tree stream for each of the " +
                                  std::to_string(forest->getTreeCount()) + " trees, got " +
                                  std::to_string(treeStreams.size()));
    }
    if (settings.totalTrees && parser.rangeEnd() - settings.firstTree != forest->getTreeCount()) {
        throw ForestFileError(name, 4,
                              "expected the " +
                                  std::to_string(parser.rangeEnd() - settings.firstTree) +
                                  " trees of 'tree_range', got " +
                                  std::to_string(forest->getTreeCount()));
    }
    if (settings.totalTrees && !settings.seed) {
        throw ForestFileError(name, 2, "expected a seed for a part of a forest");
    }
    if ((growth.chosenSplits() || growth.bagging) && !settings.seed) {
        throw ForestFileError(name, 2, "expected a seed for trees of chosen splits or bagging");
    }
    if (!treeStreams.empty()) {
        forest->setTreeStreams(*settings.seed, treeStreams, settings.firstTree);
    }
    forest->setGrowthOptions(growth);
    return Model(std::move(settings), std::move(forest));
}

Model ModelFile::read(const std::string& path) {
    // Only regular files: a directory cannot be read, and a device or a pipe may never end.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        throw ForestFileError(path, 0,
                              S_ISDIR(status.st_mode) ? "is a directory, not a model"
                                                      : "is not a regular file");
    }
    std::ifstream file;
    std::vector<char> buffer(1 << 16);
    file.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    errno = 0;
    file.open(path, std::ios::binary);
    if (!file.is_open()) {
        const int error = errno != 0 ? errno : ENOENT;
        throw ForestFileError(path, 0, std::string("cannot open (") + std::strerror(error) + ")");
    }
    return read(file, path);
}

void ModelFile::write(const Model& model, std::ostream& out) {
    const ModelSettings& settings = model.getSettings();
    const RandomizedForest& forest = model.getForest();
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
    }
    if (settings.inputBits != 8) {
        json[keyInputBits] = settings.inputBits;
        json[keyInputMaps] = flat(settings.inputMaps);
    }
    if (settings.keepAlpha) {
        json[keyKeepAlpha] = true;
    }
    out << versionLine() << "\n" << json.dump() << "\n" << forest;
    // The candidates of the leaves still growing, so that training goes on where it stopped.
    if (growth.chosenSplits()) {
        writeGrowingLeaves(out, forest);
    }
}

void ModelFile::write(const Model& model, const std::string& path) {
    AtomicFile file(path);
    file.stream().imbue(std::locale::classic());
    write(model, file.stream());
    file.commit();
}

}  // namespace tamrel
