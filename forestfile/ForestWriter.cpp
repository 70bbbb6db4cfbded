#include "forestfile/ForestWriter.h"

#include <locale>
#include <ostream>

#include "forest/LeafNode.h"
#include "forest/RandomizedForest.h"
#include "forestfile/ForestFormat.h"
#include "io/AtomicFile.h"

namespace tamrel {

void collectTreeNodes(const RandomizedTree& root, std::vector<const RandomizedTree*>& nodes,
                      std::vector<TreeEdge>& edges) {
    // Each entry is a node still to be listed, with the edge that leads to it; the root has
    // none. The right child goes on the list first so that the left subtree comes out first.
    struct Pending {
        const RandomizedTree* node;
        const RandomizedTree* parent;
        int side;
    };
    std::vector<Pending> pending{{&root, nullptr, 0}};
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        if (next.parent != nullptr) {
            edges.push_back({next.parent->getId(), next.node->getId(), next.side});
        }
        nodes.push_back(next.node);
        if (next.node->getRight() != nullptr) {
            pending.push_back({next.node->getRight(), next.node, ForestFormat::rightSide});
        }
        if (next.node->getLeft() != nullptr) {
            pending.push_back({next.node->getLeft(), next.node, ForestFormat::leftSide});
        }
    }
}

std::ostream& operator<<(std::ostream& out, const RandomizedTree& root) {
    std::vector<const RandomizedTree*> nodes;
    std::vector<TreeEdge> edges;
    root.collectNodes(nodes, edges);

    out << ForestFormat::treeLineStart << root.getDepth() << ", " << root.getLabelCount()
        << ForestFormat::treeLineLabels << root.getFeatureCount() << " " << root.getMinValue()
        << " " << root.getMaxValue() << "\n";
    out << nodes.size() << ForestFormat::nodeCountEnd << "\n";
    const int labelCount = root.getLabelCount();
    for (const RandomizedTree* node : nodes) {
        out << node->getId();
        if (node->isLeaf()) {
            const auto& leaf = static_cast<const LeafNode&>(*node);
            out << " " << ForestFormat::leafKind << " ";
            for (int j = 0; j < labelCount; ++j) {
                writeCount(out, leaf.bin(static_cast<std::uint32_t>(j))) << " ";
            }
        } else {
            out << " " << ForestFormat::innerKind << " " << node->getTest();
        }
        out << "\n";
    }
    out << ForestFormat::edgesLine << "\n";
    for (const TreeEdge& edge : edges) {
        out << edge.parentId << " " << edge.childId << " " << edge.side << "\n";
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, RandomizedForest& forest) {
    forest.numberTreeNodes();
    out << ForestFormat::headerLine << "\n";
    out << forest.getDepth() << " " << forest.getTreeCount() << " " << forest.getFeatureCount()
        << " " << forest.getMinValue() << " " << forest.getMaxValue() << " "
        << forest.getLabelCount() << "\n";
    out << "\n";
    out << ForestFormat::labelCountsLine << "\n";
    out << forest.getLabelHistogram() << "\n\n";
    for (const auto& tree : forest.getTrees()) {
        out << *tree;
    }
    return out << "\n\n";
}

void writeForestFile(RandomizedForest& forest, const std::string& path) {
    AtomicFile file(path);
    file.stream().imbue(std::locale::classic());
    file.stream() << forest;
    file.commit();
}

}  // namespace tamrel
