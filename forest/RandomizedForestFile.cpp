// The forest's own save and load, as the two-image run calls them. They are the one place where
// forest/ reaches up into forestfile/, whose reader and writer know the file's text: everything
// else reads and writes forests through forestfile/ itself, which works on the forest's
// contents.

#include <istream>

#include "forest/RandomizedForest.h"
#include "forestfile/ForestFormat.h"
#include "forestfile/ForestReader.h"
#include "forestfile/ForestWriter.h"

namespace tamrel {

// Everything is read into separate contents first, so a fault anywhere in the file leaves the
// forest as it was. The trees are rebuilt through copyFrom, as this load always has.
void RandomizedForest::load(const std::string& path) {
    adopt(ForestReader::readFile(path, ForestReader::TreeBuild::throughCopyFrom));
}

void RandomizedForest::load(std::istream& in, const std::string& name) {
    adopt(ForestReader(in, name).readForest(ForestReader::TreeBuild::throughCopyFrom));
}

void RandomizedForest::save(const std::string& baseName) {
    writeForestFile(*this, baseName + ForestFormat::extension);
}

}  // namespace tamrel
