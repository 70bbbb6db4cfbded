#include "model/ModelFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <locale>
#include <ostream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "forestfile/ForestFileError.h"
#include "forestfile/ForestFormat.h"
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

class SettingsReader {
  public:
    SettingsReader(const Json& settings, const std::string& name) : settings(settings), name(name) {}

    [[noreturn]] void fail(const std::string& problem) const {
        throw ForestFileError(name, 2, problem);
    }

    const Json& field(const char* key) const {
        const auto at = settings.find(key);
        if (at == settings.end()) {
            fail(std::string("expected the setting '") + key + "'");
        }
        return *at;
    }

    std::uint64_t unsignedField(const char* key, std::uint64_t largest) const {
        const Json& value = field(key);
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() > largest) {
            fail(std::string("expected '") + key + "' to be a whole number from 0 to " +
                 std::to_string(largest) + ", got " + shown(value));
        }
        return value.get<std::uint64_t>();
    }

    static std::string shown(const Json& value) {
        std::string text = value.dump();
        if (text.size() > 40) {
            text = text.substr(0, 40) + "...";
        }
        return text;
    }

  private:
    const Json& settings;
    const std::string& name;
};

ModelSettings readSettings(const Json& json, const std::string& name,
                           std::vector<std::uint64_t>& treeStreams) {
    const SettingsReader reader(json, name);
    if (!json.is_object()) {
        reader.fail("expected the model's settings as a JSON object, got " +
                    SettingsReader::shown(json));
    }
    static const std::set<std::string> known = {keyChannels, keyIgnore,   keyPatch,
                                                keyProgram,  keySamples,  keySeed,
                                                keySittings, keyTreeRange, keyTreeStreams};
    for (auto at = json.begin(); at != json.end(); ++at) {
        if (known.count(at.key()) == 0) {
            reader.fail("unknown setting '" + at.key().substr(0, 40) +
                        "': the model was written by a newer tamrel");
        }
    }
    ModelSettings settings;
    const Json& program = reader.field(keyProgram);
    if (!program.is_string()) {
        reader.fail("expected 'program' to be a string, got " + SettingsReader::shown(program));
    }
    settings.program = program.get<std::string>();
    settings.patchSide = static_cast<std::uint32_t>(reader.unsignedField(keyPatch, largestPatch));
    if (settings.patchSide < smallestPatch || settings.patchSide % 2 == 0) {
        reader.fail("expected 'patch' to be odd, from 3 to 63, got " +
                    std::to_string(settings.patchSide));
    }
    settings.channels = static_cast<std::uint32_t>(reader.unsignedField(keyChannels, mostChannels));
    if (settings.channels == 0) {
        reader.fail("expected 'channels' to be from 1 to 4, got 0");
    }
    const Json& ignore = reader.field(keyIgnore);
    if (!ignore.is_null()) {
        settings.ignoreValue = static_cast<std::uint32_t>(reader.unsignedField(keyIgnore, 65535));
    }
    settings.seed = reader.unsignedField(keySeed, std::numeric_limits<std::uint64_t>::max());
    settings.sittings = static_cast<std::uint32_t>(
        reader.unsignedField(keySittings, std::numeric_limits<std::uint32_t>::max()));
    settings.samples =
        reader.unsignedField(keySamples, std::numeric_limits<std::uint64_t>::max());
    // A part of a forest trained apart says which trees it holds: [first, end, of all].
    if (json.find(keyTreeRange) != json.end()) {
        const Json& range = json[keyTreeRange];
        const bool shaped = range.is_array() && range.size() == 3 &&
                            std::all_of(range.begin(), range.end(),
                                        [](const Json& value) { return value.is_number_unsigned(); });
        const std::uint64_t largest = std::numeric_limits<std::uint32_t>::max();
        if (!shaped || range[0].get<std::uint64_t>() >= range[1].get<std::uint64_t>() ||
            range[1].get<std::uint64_t>() > range[2].get<std::uint64_t>() ||
            range[2].get<std::uint64_t>() > largest) {
            reader.fail("expected 'tree_range' to be [first, end, trees] with first < end <= "
                        "trees, got " + SettingsReader::shown(range));
        }
        settings.firstTree = range[0].get<std::uint32_t>();
        settings.totalTrees = range[2].get<std::uint32_t>();
    }
    const Json& streams = reader.field(keyTreeStreams);
    if (!streams.is_array()) {
        reader.fail("expected 'tree_streams' to be an array, got " + SettingsReader::shown(streams));
    }
    for (const Json& state : streams) {
        if (!state.is_number_unsigned()) {
            reader.fail("expected 'tree_streams' to hold whole numbers, got " +
                        SettingsReader::shown(state));
        }
        treeStreams.push_back(state.get<std::uint64_t>());
    }
    return settings;
}

Model readPlainForest(std::istream& in, const std::string& name) {
    auto forest = std::make_unique<RandomizedForest>(ForestParameters{});
    forest->load(in, name);
    ModelSettings settings;
    settings.plainForestFile = true;
    settings.patchSide = 13;
    settings.channels = 3;
    if (forest->getFeatureCount() > settings.patchSide * settings.patchSide * settings.channels) {
        throw ForestFileError(name, 2,
                              "expected a forest of at most 507 features, for 13 x 13 patches of "
                              "three channels, got " +
                                  std::to_string(forest->getFeatureCount()));
    }
    return Model(settings, std::move(forest));
}

}  // namespace

Model ModelFile::read(std::istream& in, const std::string& name) {
    // The first line tells a model from a forest file of the two-image run, whose first line
    // is the forest's header.
    std::string first;
    std::streambuf* source = in.rdbuf();
    const std::string prefix = std::string(magic) + " ";
    while (first.size() < prefix.size()) {
        const int c = source->sgetc();
        if (c == std::char_traits<char>::eof() || c != prefix[first.size()]) {
            break;
        }
        first.push_back(static_cast<char>(source->sbumpc()));
    }
    if (first.size() < prefix.size()) {
        if (!first.empty()) {
            throw ForestFileError(name, 1, "expected '" + versionLine() + "' or a forest file");
        }
        return readPlainForest(in, name);
    }
    std::string rest;
    if (!readLine(in, rest, 16) || rest != std::to_string(version)) {
        throw ForestFileError(name, 1,
                              "expected model format " + std::to_string(version) + ", got '" +
                                  rest.substr(0, 16) +
                                  "': the model was written by another version of tamrel");
    }
    std::string line;
    if (!readLine(in, line, maxSettingsBytes)) {
        throw ForestFileError(name, 2, "expected the model's settings within " +
                                           std::to_string(maxSettingsBytes) + " bytes");
    }
    Json json;
    try {
        json = Json::parse(line);
    } catch (const Json::exception& error) {
        throw ForestFileError(name, 2,
                              std::string("expected the model's settings as JSON: ") +
                                  error.what());
    }
    std::vector<std::uint64_t> treeStreams;
    ModelSettings settings = readSettings(json, name, treeStreams);

    auto forest = std::make_unique<RandomizedForest>(ForestParameters{});
    forest->load(in, name, 3);
    const std::uint64_t components =
        std::uint64_t{settings.patchSide} * settings.patchSide * settings.channels;
    if (forest->getFeatureCount() != components) {
        throw ForestFileError(name, 4,
                              "expected a forest of " + std::to_string(components) +
                                  " features, for " + std::to_string(settings.patchSide) + " x " +
                                  std::to_string(settings.patchSide) + " patches of " +
                                  std::to_string(settings.channels) + " channels, got " +
                                  std::to_string(forest->getFeatureCount()));
    }
    if (treeStreams.size() != forest->getTreeCount()) {
        throw ForestFileError(name, 2,
                              "expected a tree stream for each of the " +
                                  std::to_string(forest->getTreeCount()) + " trees, got " +
                                  std::to_string(treeStreams.size()));
    }
    if (settings.totalTrees) {
        const std::uint64_t end = json[keyTreeRange][1].get<std::uint64_t>();
        if (end - settings.firstTree != forest->getTreeCount()) {
            throw ForestFileError(name, 4,
                                  "expected the " + std::to_string(end - settings.firstTree) +
                                      " trees of 'tree_range', got " +
                                      std::to_string(forest->getTreeCount()));
        }
    }
    if (!treeStreams.empty()) {
        forest->setTreeStreams(*settings.seed, treeStreams, settings.firstTree);
    }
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
    json[keySeed] = settings.seed.value_or(0);
    json[keySittings] = settings.sittings;
    json[keySamples] = settings.samples;
    if (settings.totalTrees) {
        json[keyTreeRange] = {settings.firstTree, settings.firstTree + forest.getTreeCount(),
                              *settings.totalTrees};
    }
    json[keyTreeStreams] = forest.treeStreamStates();
    out << versionLine() << "\n" << json.dump() << "\n" << forest;
}

void ModelFile::write(const Model& model, const std::string& path) {
    AtomicFile file(path);
    file.stream().imbue(std::locale::classic());
    write(model, file.stream());
    file.commit();
}

}  // namespace tamrel
