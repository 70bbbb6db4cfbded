#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "forest/TreeTasks.h"
#include "forestfile/ForestFormat.h"
#include "forestfile/ForestWriter.h"
#include "model/Model.h"

namespace tamrel {

// The model file that `tamrel train` writes: a line naming the format and its version, one line
// of settings as a JSON object, and then the forest in the text of the forest file that the
// two-image run writes, unchanged:
//
//     tamrel model 1
//     {"channels":3,"ignore":0,"patch":13,"program":"tamrel 0.2.0",...}
//     depth, nb of trees, size of the patches and nb of classes:
//     ...
//
// The forest file reader of the two-image run refuses such a file at its first line. Models
// can also be read from a forest file of the two-image run itself, as 13 x 13 patches of three
// channels. Such a model has no seed, and its trees draw from the process-wide generator; it is
// written with a null seed and no tree streams, where a seeded model has one per tree.
class ModelFile {
  public:
    // The first line of a model file, without the version.
    static constexpr const char* magic = ForestFormat::modelFileStart;
    // The version this tamrel writes, and the newest it reads.
    static constexpr int version = 1;

    // Reads a model file, or a forest file of the two-image run. Throws ForestFileError naming
    // the file and line on any fault: a missing or unreadable file, an unknown format or
    // version, settings that are not the expected JSON object, a forest that is malformed or
    // does not agree with the settings; and naming the file alone, as "not a tamrel model or
    // forest file", when its first line is plainly no text (an image, say).
    static Model read(const std::string& path);
    // The same, with the trees read at once by the tasks of `tasks` (the same model, and the
    // same messages), the file then held in memory while it is read; a file larger than
    // `wholeBytes` is read in turn instead, a block at a time.
    static Model read(const std::string& path, const TreeTasks& tasks,
                      std::uint64_t wholeBytes = readWholeUpTo);
    // The largest model file that read(path, tasks) holds in memory to read its trees at once:
    // beyond it, the memory of a second copy of the model costs more than the time it saves.
    static constexpr std::uint64_t readWholeUpTo = std::uint64_t{1} << 30;
    // Reads from `in`, which messages call `name`.
    static Model read(std::istream& in, const std::string& name);
    // The settings of the model file at `path`, from its first two lines alone, so that work
    // that needs only them can start while the forest is read; none when the file is no model
    // whose settings read (read() then says why).
    static std::optional<ModelSettings> settingsOf(const std::string& path);

    // Writes `model` to `path`, replacing it only once the new file is complete. Throws
    // FileError when it cannot be written.
    static void write(const Model& model, const std::string& path);
    // The same, with the trees' text formatted by the tasks of `tasks` (the same bytes).
    static void write(const Model& model, const std::string& path, const TreeTasks& tasks);
    // Writes the model file's text to `out`.
    static void write(const Model& model, std::ostream& out);
    static void write(const Model& model, std::ostream& out, const TreeTasks& tasks);

    ModelFile() = delete;

  private:
    // Reads a file whose first line is text: a model, or a forest file of the two-image run.
    static Model readModel(std::istream& in, const std::string& name, const TreeTasks& tasks);
    // read(in, name), with the trees read by `tasks` when they are given; `in` must then end.
    static Model readFrom(std::istream& in, const std::string& name, const TreeTasks& tasks);
};

}  // namespace tamrel
