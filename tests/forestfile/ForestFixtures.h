#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/IFeatureVector.h"
#include "forest/FakeFeatureVectors.h"
#include "forest/LeafNode.h"
#include "forest/RandomizedForest.h"
#include "forestfile/ForestWriter.h"
#include "support/ScratchDir.h"

namespace tamrel::test {

// The text of the one-tree example forest built by exampleForest().
inline const char* exampleText() {
    return "depth, nb of trees, size of the patches and nb of classes:\n"
           "1 1 507 0 255 2\n"
           "\n"
           "Occurence of each label during training\n"
           "4 3 \n"
           "\n"
           "Tree : depth 1, 2 labels, patch size 507 0 255\n"
           "3 Nodes :\n"
           "0 S 507 0 255 12 300 87.3399 0 \n"
           "1 L 2 0 \n"
           "2 L 1 2 \n"
           "Edges :\n"
           "0 1 1\n"
           "0 2 0\n"
           "\n"
           "\n";
}

inline std::unique_ptr<LeafNode> leafWith(std::vector<double> counts) {
    auto leaf = std::make_unique<LeafNode>(static_cast<int>(counts.size()));
    for (std::size_t i = 0; i < counts.size(); ++i) {
        leaf->bin(static_cast<std::uint32_t>(i)) = counts[i];
    }
    return leaf;
}

// One tree of depth 1 over 2 labels and 507 features: the root's threshold test on component 12
// at 87.3398541215247 sends values below it to a leaf that counted label 0 twice and the rest
// to one that counted label 0 once and label 1 twice; the label counts are 4 and 3.
inline std::unique_ptr<RandomizedForest> exampleForest() {
    auto forest = std::make_unique<RandomizedForest>(2, false, 1, 1, 507, 0.0, 255.0);
    const VectorFeatures anything(std::vector<double>(507, 0.0));
    for (const std::uint32_t label : {0u, 0u, 0u, 1u, 1u}) {
        forest->train(anything, label);
    }
    RandomizedTree root(1, 2, SplitTest(507, 0.0, 255.0, 12, 300, 87.3398541215247, 0));
    root.setLeft(leafWith({2, 0}));
    root.setRight(leafWith({1, 2}));
    forest->replaceTree(0, root);
    return forest;
}

inline std::string textOf(const RandomizedForest& forest) {
    std::ostringstream out;
    out << forest;
    return out.str();
}

// `text` with every `from` replaced by `to`; `from` must occur, so that a case cannot test the
// unchanged text by mistake.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    if (at == std::string::npos) {
        throw std::logic_error("the text holds no '" + from + "' to replace");
    }
    for (; at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// `text` up to its first tree section, then `section` and the two empty lines that end a file.
inline std::string withTree(const std::string& text, const std::string& section) {
    return text.substr(0, text.find("Tree :")) + section + "\n\n";
}

// Writes `text` as the file `name` in `directory` and returns its path.
inline std::string writeText(const ScratchDir& directory, const std::string& name,
                             const std::string& text) {
    directory.writeBytes(name, text);
    return directory.file(name);
}

}  // namespace tamrel::test
