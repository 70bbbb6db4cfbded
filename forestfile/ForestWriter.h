#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>

#include "forest/TreeTasks.h"

namespace tamrel {

class RandomizedForest;
class RandomizedTree;

// Writes the whole forest file text: the header, the label counts and one section per tree. The
// nodes of each tree are written numbered from 0 in pre-order; the forest is not changed.
std::ostream& operator<<(std::ostream& out, const RandomizedForest& forest);

// Writes what operator<< writes, byte for byte, with each tree's section formatted apart by a
// task of `tasks` first: the text of a large forest takes the single thread that writes it
// tens of milliseconds.
void writeForest(std::ostream& out, const RandomizedForest& forest, const TreeTasks& tasks);

// Writes the section of one tree: the tree line, the node count, a line per node in pre-order
// and a line per edge in the order of its child, the nodes numbered from 0 in pre-order.
std::ostream& operator<<(std::ostream& out, const RandomizedTree& root);

// Writes the section of growing leaves that follows the trees in a model of chosen splits, as
// ForestReader::readForest(candidateCount) reads it: "Growing leaves : N" and a line per
// growing leaf, tree by tree and in pre-order within each: the tree's index, the leaf's number,
// the samples it has seen and, per candidate, its test and its label counts on the left and
// then the right side.
void writeGrowingLeaves(std::ostream& out, const RandomizedForest& forest);

// Writes `forest` to the file `path` so that the file is either complete or untouched; throws
// FileError naming the file when it cannot be written.
void writeForestFile(const RandomizedForest& forest, const std::string& path);

}  // namespace tamrel
