#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "forestfile/TreeEdge.h"

namespace tamrel {

class RandomizedForest;
class RandomizedTree;

// Writes the whole forest file text: the header, the label counts and one section per tree.
// Numbers every tree's nodes first, which is the only change it makes to the forest.
std::ostream& operator<<(std::ostream& out, RandomizedForest& forest);

// Writes the section of one tree whose nodes are already numbered: the tree line, the node
// count, a line per node in pre-order and a line per edge in the order of its child.
std::ostream& operator<<(std::ostream& out, const RandomizedTree& root);

// Appends the nodes of the tree below `root` in pre-order and, just before each child's
// subtree, the edge that leads to it.
void collectTreeNodes(const RandomizedTree& root, std::vector<const RandomizedTree*>& nodes,
                      std::vector<TreeEdge>& edges);

// Writes `forest` to the file `path` so that the file is either complete or untouched; throws
// FileError naming the file when it cannot be written.
void writeForestFile(RandomizedForest& forest, const std::string& path);

}  // namespace tamrel
