#include "model/ModelFile.h"

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <locale>
#include <ostream>
#include <streambuf>
#include <string>
#include <system_error>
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

// How much of a file's start tells whether it could be a model or forest file at all: its first
// line, up to this many bytes.
constexpr std::size_t headBytes = 512;

bool startsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

// Whether `head`, the first line of a file (its line break included) or its first headBytes,
// plainly belongs to no model and no forest file, whose first lines are text: it starts with
// the signature of an image, or holds a byte that no text does (a control character other
// than white space, or a byte that is not part of UTF-8). A file of some other text is left to
// the readers, whose messages say at which line it goes wrong.
bool isPlainlyNoModel(const std::string& head) {
    // BMP's header holds zero bytes, and JPEG's and PNG's signatures bytes that no UTF-8 holds;
    // these have text signatures.
    const bool gif = startsWith(head, "GIF87a") || startsWith(head, "GIF89a");
    const bool webp =
        head.size() >= 12 && startsWith(head, "RIFF") && head.compare(8, 4, "WEBP") == 0;
    const bool pnm = head.size() >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7' &&
                     std::isspace(static_cast<unsigned char>(head[2])) != 0;
    if (gif || webp || pnm) {
        return true;
    }
    std::size_t following = 0;
    for (std::size_t i = 0; i < head.size(); ++i) {
        const auto byte = static_cast<unsigned char>(head[i]);
        if (following > 0) {
            if ((byte & 0xC0) != 0x80) {
                return true;
            }
            --following;
            continue;
        }
        if (byte < 0x80) {
            const bool space =
                byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
            if ((byte < 0x20 && !space) || byte == 0x7F) {
                return true;
            }
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            following = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            following = 2;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            following = 3;
        } else {
            return true;
        }
    }
    // A character cut at the end of the bytes looked at is no fault of theirs.
    return false;
}

// A reader that takes the stream whole when its trees are to be read at once by `tasks`.
ForestReader forestReaderOf(std::istream& in, const std::string& name, int firstLine,
                            const TreeTasks& tasks) {
    return ForestReader(in, name, firstLine,
                        tasks ? ForestReader::Taking::whole : ForestReader::Taking::inBlocks);
}

Model readPlainForest(std::istream& in, const std::string& name, const TreeTasks& tasks) {
    // Built from what the file holds: nothing is drawn, and no generator is seeded.
    auto forest = std::make_unique<RandomizedForest>(
        forestReaderOf(in, name, 1, tasks).readForest(1, ForestReader::TreeBuild::asLinked, tasks));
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
    return readFrom(in, name, {});
}

Model ModelFile::readFrom(std::istream& in, const std::string& name, const TreeTasks& tasks) {
    // A file that is plainly neither a model nor a forest file, such as an image given for a
    // model, is said to be so, rather than refused at a line that it never had. Its first line
    // is read and then read again: from the same place of a file or a string, or through a
    // buffer that serves it again from a stream that cannot go back.
    std::streambuf* origin = in.rdbuf();
    const auto start = origin->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    std::string head;
    for (int c = origin->sbumpc(); c != std::char_traits<char>::eof(); c = origin->sbumpc()) {
        head.push_back(static_cast<char>(c));
        if (c == '\n' || head.size() == headBytes) {
            break;
        }
    }
    // A first line that starts as a model's does is a model's, however damaged; the reader
    // says where.
    if (!startsWith(head, magic) && isPlainlyNoModel(head)) {
        throw ForestFileError(name, 0, "not a tamrel model or forest file");
    }
    const std::streampos failed(std::streamoff(-1));
    if (start != failed && origin->pubseekpos(start, std::ios_base::in) == start) {
        return readModel(in, name, tasks);
    }
    GivenBack givenBack(head, *origin);
    std::istream again(&givenBack);
    return readModel(again, name, tasks);
}

Model ModelFile::readModel(std::istream& in, const std::string& name, const TreeTasks& tasks) {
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
            return readPlainForest(in, name, tasks);
        }
        // The forest reader reads the header line whole without comparing its words; it gets
        // back the characters taken to tell.
        GivenBack givenBack(first, *source);
        std::istream again(&givenBack);
        return readPlainForest(again, name, tasks);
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
        forestReaderOf(in, name, 3, tasks)
            .readForest(growth.splitCandidates, ForestReader::TreeBuild::asLinked, tasks));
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

std::optional<ModelSettings> ModelFile::settingsOf(const std::string& path) {
    try {
        InputFile file(path, "a model");
        if (!file.isOpen()) {
            return std::nullopt;
        }
        std::string line;
        if (!readLine(file.stream(), line, 32)) {
            return std::nullopt;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line != versionLine() || !readLine(file.stream(), line, maxSettingsBytes)) {
            return std::nullopt;
        }
        return readModelSettings(line, path).settings;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Model ModelFile::read(const std::string& path) {
    return read(path, {});
}

Model ModelFile::read(const std::string& path, const TreeTasks& tasks, std::uint64_t wholeBytes) {
    InputFile file(path, "a model");
    if (!file.isOpen()) {
        throw ForestFileError(path, 0, file.problem());
    }
    // A regular file ends, and can be taken whole for its trees to be read at once, unless it
    // is too large to be held twice.
    std::error_code unknown;
    const std::uintmax_t size = std::filesystem::file_size(path, unknown);
    const bool whole = !unknown && size <= wholeBytes;
    return readFrom(file.stream(), path, whole ? tasks : TreeTasks{});
}

namespace {

// Runs the tasks one after another on the caller's thread.
void inTurn(std::size_t count, const std::function<void(std::size_t)>& task) {
    for (std::size_t i = 0; i < count; ++i) {
        task(i);
    }
}

}  // namespace

void ModelFile::write(const Model& model, std::ostream& out) {
    write(model, out, inTurn);
}

void ModelFile::write(const Model& model, std::ostream& out, const TreeTasks& tasks) {
    const RandomizedForest& forest = model.getForest();
    out << versionLine() << "\n" << writeModelSettings(model.getSettings(), forest) << "\n";
    writeForest(out, forest, tasks);
    // The candidates of the leaves still growing, so that training goes on where it stopped.
    if (forest.getGrowthOptions().chosenSplits()) {
        writeGrowingLeaves(out, forest);
    }
}

void ModelFile::write(const Model& model, const std::string& path) {
    write(model, path, inTurn);
}

void ModelFile::write(const Model& model, const std::string& path, const TreeTasks& tasks) {
    AtomicFile file(path);
    file.stream().imbue(std::locale::classic());
    write(model, file.stream(), tasks);
    file.commit();
}

}  // namespace tamrel
