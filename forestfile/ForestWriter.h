#pragma once

#include <iosfwd>
#include <string>

namespace tamrel {

class RandomizedForest;
class RandomizedTree;

// Writes the whole forest file text: the header, the label counts and one section per tree. The
// nodes of each tree are written numbered from 0 in pre-order; the forest is not changed.
std::ostream& operator<<(std::ostream& out, const RandomizedForest& forest);

// Writes the section of one tree: the tree line, the node count, a line per node in pre-order
// and a line per edge in the order of its child, the nodes numbered from 0 in pre-order.
std::ostream& operator<<(std::ostream& out, const RandomizedTree& root);

// Writes `forest` to the file `path` so that the file is either complete or untouched; throws
// FileError naming the file when it cannot be written.
void writeForestFile(const RandomizedForest& forest, const std::string& path);

}  // namespace tamrel
