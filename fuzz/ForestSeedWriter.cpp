// Writes the seed corpus of the forest reader fuzzer: forest files of small trained forests,
// and malformed variants of them, one per kind of fault the reader must reject.
//
//     ForestSeedWriter DIRECTORY

#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "features/IFeatureVector.h"
#include "forest/RandomGenerator.h"
#include "forest/RandomizedForest.h"
#include "forestfile/ForestWriter.h"

namespace {

class Values final : public tamrel::IFeatureVector {
  public:
    explicit Values(std::vector<double> values) : values(std::move(values)) {}
    std::unique_ptr<IFeatureVector> clone() const override {
        return std::make_unique<Values>(*this);
    }
    double value(std::uint32_t index) const override { return values[index]; }
    std::int32_t size() const override { return static_cast<std::int32_t>(values.size()); }

  private:
    std::vector<double> values;
};

// The text of a forest trained on `samples` random 8-bit vectors, repeatable for its seed.
std::string trainedForest(std::uint32_t labels, std::uint32_t depth, std::uint32_t trees,
                          int samples, std::uint32_t seed) {
    tamrel::RandomizedForest forest(labels, true, depth, trees, 507, 0.0, 255.0);
    tamrel::RandomGenerator::seed(seed);
    forest.reset();
    for (int i = 0; i < samples; ++i) {
        std::vector<double> values(507);
        for (double& value : values) {
            value = tamrel::RandomGenerator::draw() % 256;
        }
        forest.train(Values(values), tamrel::RandomGenerator::draw() % labels);
    }
    std::ostringstream text;
    text << forest;
    return text.str();
}

// A file of `trees` sparse trees of depth `depth`, a root and two leaves each.
std::string sparseTrees(int trees, int depth) {
    const std::string d = std::to_string(depth);
    std::string text = "depth, nb of trees, size of the patches and nb of classes:\n" + d + " " +
                       std::to_string(trees) +
                       " 507 0 255 2\n\nOccurence of each label during training\n4 3 \n\n";
    for (int t = 0; t < trees; ++t) {
        text += "Tree : depth " + d +
                ", 2 labels, patch size 507 0 255\n3 Nodes :\n0 S 507 0 255 12 300 87.3399 0 \n"
                "1 L 2 0 \n2 L 1 2 \nEdges :\n0 1 1\n0 2 0\n";
    }
    return text + "\n\n";
}

// A one-tree file whose tree is a chain of `count` nodes, as deep as the file says it is: each
// inner node's left child is the next, and the last is a leaf.
std::string chain(int count) {
    const std::string d = std::to_string(count);
    std::string text = "depth, nb of trees, size of the patches and nb of classes:\n" + d +
                       " 1 507 0 255 2\n\nOccurence of each label during training\n4 3 \n\n"
                       "Tree : depth " +
                       d + ", 2 labels, patch size 507 0 255\n" + d + " Nodes :\n";
    for (int i = 0; i + 1 < count; ++i) {
        text += std::to_string(i) + " S 507 0 255 1 2 10 0 \n";
    }
    text += std::to_string(count - 1) + " L 1 0 \nEdges :\n";
    for (int k = 0; k + 1 < count; ++k) {
        text += std::to_string(k) + " " + std::to_string(k + 1) + " 1\n";
    }
    return text + "\n\n";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: ForestSeedWriter DIRECTORY" << std::endl;
        return 2;
    }
    const std::string directory = argv[1];
    const std::string small = trainedForest(3, 3, 2, 12, 1);
    const std::string example =
        "depth, nb of trees, size of the patches and nb of classes:\n1 1 507 0 255 2\n\n"
        "Occurence of each label during training\n4 3 \n\n"
        "Tree : depth 1, 2 labels, patch size 507 0 255\n3 Nodes :\n"
        "0 S 507 0 255 12 300 87.3399 0 \n1 L 2 0 \n2 L 1 2 \nEdges :\n0 1 1\n0 2 0\n\n\n";
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"valid-example.rf", example},
        {"valid-small.rf", small},
        {"valid-nine-labels.rf", trainedForest(9, 4, 2, 10, 2)},
        {"valid-untrained.rf", trainedForest(2, 12, 1, 0, 3)},
        {"valid-no-trees.rf", trainedForest(4, 5, 0, 0, 4)},
        {"lenient-side-and-kind.rf", replaced(replaced(example, "0 2 0", "0 2 7"), "1 L", "1 x")},
        {"lenient-repeated-id.rf",
         replaced(replaced(example, "2 L 1 2 \n", "1 L 9 9 \n"), "0 2 0", "0 5 0")},
        {"bad-truncated.rf", small.substr(0, small.size() / 2)},
        {"bad-token.rf", replaced(example, "87.3399", "eighty")},
        {"bad-zero-labels.rf", replaced(example, "507 0 255 2", "507 0 255 0")},
        {"bad-label-mismatch.rf", replaced(example, "2 labels", "3 labels")},
        {"bad-no-nodes.rf", replaced(example, "3 Nodes", "0 Nodes")},
        {"bad-unknown-parent.rf", replaced(example, "0 2 0", "9 2 0")},
        {"bad-two-parents.rf", replaced(example, "0 2 0", "0 1 0")},
        {"bad-cycle.rf",
         replaced(replaced(example, "1 L 2 0", "1 S 507 0 255 1 2 3 0"), "0 2 0", "1 1 0")},
        {"bad-unreachable.rf", replaced(example, "0 2 0", "0 7 0")},
        {"bad-too-deep.rf",
         replaced(replaced(example, "1 L 2 0", "1 S 507 0 255 1 2 3 0"), "0 2 0", "1 2 0")},
        {"bad-index.rf", replaced(example, "12 300", "12 5070")},
        {"bad-trailing.rf", example + "trailing\n"},
        // Two shapes that once cost far more than their size: 4,200 trees of depth 16 made
        // training lay out 2^16 entries a tree, and a chain of 10^5 nodes made every pixel walk
        // 10^5 levels, which the depth bound now refuses.
        {"valid-many-sparse-trees.rf", sparseTrees(4200, 16)},
        {"bad-deep-chain.rf", chain(100000)},
    };
    for (const auto& [name, text] : seeds) {
        std::ofstream out(directory + "/" + name, std::ios::binary);
        out << text;
        if (!out) {
            std::cerr << "ForestSeedWriter: " << directory << "/" << name << ": cannot write"
                      << std::endl;
            return 1;
        }
    }
    return 0;
}
