#include "model/ModelFile.h"

#include <istream>
#include <locale>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>

#include "forestfile/ForestFileError.h"
#include "forestfile/ForestFormat.h"
#include "forestfile/ForestReader.h"
#include "forestfile/ForestWriter.h"
#include "io/AtomicFile.h"
#include "io/InputFile.h"
#include "model/ModelSettingsJson.h"
#include "model/SettingsDocument.h"

namespace tamrel {

namespace {

// The settings line of any model this tamrel writes stays far below this; a longer one is not
// a model, and reading it whole would let one line take memory without bound.
constexpr std::size_t maxSettingsBytes = std::size_t{16} << 20;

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

// Serves `taken`, then the rest of `source`.
class GivenBack : public std::streambuf {
  public:
    GivenBack(std::string taken, std::streambuf& source) : taken(std::move(taken)), source(source) {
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
                                      ", got format " + shownText(rest.substr(1)) +
                                      ": the model was written by another version of tamrel");
        }
        throw ForestFileError(
            name, 1, "expected '" + versionLine() + "', got '" + shownText(start + rest) + "'");
    }
    std::string line;
    if (source->sgetc() == std::char_traits<char>::eof()) {
        throw ForestFileError(name, 2, "expected the model's settings, got end of file");
    }
    if (!readLine(in, line, maxSettingsBytes)) {
        throw ForestFileError(
            name, 2,
            "expected the model's settings within " + std::to_string(maxSettingsBytes) + " bytes");
    }
    SettingsRead read = readModelSettings(line, name);
    ModelSettings& settings = read.settings;
    const std::vector<std::uint64_t>& treeStreams = read.treeStreams;
    const GrowthOptions& growth = read.growth;

    auto forest = std::make_unique<RandomizedForest>(
        ForestReader(in, name, 3).readForest(growth.splitCandidates));
    const std::uint32_t featureChannels = featureChannelCount(settings.features, settings.channels);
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
    if (settings.labelTable.extent() > forest->getLabelCount()) {
        throw ForestFileError(name, 2,
                              "expected names and colours of at most the forest's " +
                                  std::to_string(forest->getLabelCount()) + " labels, got " +
                                  std::to_string(settings.labelTable.extent()));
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
    if (settings.totalTrees && read.rangeEnd - settings.firstTree != forest->getTreeCount()) {
        throw ForestFileError(name, 4,
                              "expected the " + std::to_string(read.rangeEnd - settings.firstTree) +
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
    InputFile file(path, "a model");
    if (!file.isOpen()) {
        throw ForestFileError(path, 0, file.problem());
    }
    return read(file.stream(), path);
}

void ModelFile::write(const Model& model, std::ostream& out) {
    const RandomizedForest& forest = model.getForest();
    out << versionLine() << "\n"
        << writeModelSettings(model.getSettings(), forest) << "\n"
        << forest;
    // The candidates of the leaves still growing, so that training goes on where it stopped.
    if (forest.getGrowthOptions().chosenSplits()) {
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
