#pragma once

#include <cstdint>

#include "forest/TreeEdge.h"

namespace tamrel::ForestFormat {

// The fixed texts of the forest file, in the order they appear.
constexpr const char* headerLine = "depth, nb of trees, size of the patches and nb of classes:";
constexpr const char* labelCountsLine = "Occurence of each label during training";
constexpr const char* treeLineStart = "Tree : depth ";
constexpr const char* treeLineLabels = " labels, patch size ";
constexpr const char* nodeCountEnd = " Nodes :";
constexpr const char* innerKind = "S";
constexpr const char* leafKind = "L";
constexpr const char* edgesLine = "Edges :";
// The start of the line after the trees of a model of chosen splits, before the number of its
// growing leaves.
constexpr const char* growingLeavesLine = "Growing leaves : ";
// The start of the first line of a model file written by the train command, which holds
// settings before a forest's text and is not a forest file.
constexpr const char* modelFileStart = "tamrel model";
// The ending that save adds to its base name.
constexpr const char* extension = ".rf";
// The side value of an edge to a left child; any other value means the right child.
constexpr int leftSide = TreeEdge::leftSide;
constexpr int rightSide = TreeEdge::rightSide;

// The most labels a forest may have: label values fit the 8-bit label images that classify
// writes, and a forest claiming more could not be applied; readers refuse it before allocating
// anything for its labels.
constexpr std::uint32_t maxLabelCount = 256;

// The deepest trees a forest file may hold: the depth in its header and in every tree line is at
// most this, so that a walk from a root to a leaf takes at most this many tests and the work of
// classifying with a loaded forest is bounded by its number of trees, which the file holds. A
// depth of 0 or below allows one level below the root, as 1 does.
constexpr std::uint32_t maxDepth = 64;

}  // namespace tamrel::ForestFormat
