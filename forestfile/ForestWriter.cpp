/*
 * Turns a forest in memory into the text of a forest file. Both whole-forest writers start with
 * writeHead and leave each tree to the tree's operator<<, one straight into the stream, the other
 * through a string per tree that is joined in tree order. A node's number is its position in the
 * vector that collectNodes fills. The growing-leaves section relies on the same numbering, so its
 * tree and leaf numbers point back at lines written earlier.
 */
#include "forestfile/ForestWriter.h"

#include <locale>
#include <ostream>
#include <sstream>
#include <vector>

#include "forest/LeafNode.h"
#include "forest/RandomizedForest.h"
#include "forest/TreeEdge.h"
#include "forestfile/ForestFormat.h"
#include "io/AtomicFile.h"

namespace tamrel {

std::ostream& operator<<(std::ostream& out, const RandomizedTree& root) {
    std::vector<const RandomizedTree*> nodes;
    std::vector<TreeEdge> edges;
    // Node lines take their number from the index in `nodes`, while edge lines print the ids
    // stored in `edges`, so both must come from this one call. A root with two leaves gives nodes
    // 0, 1, 2 and the edges "0 1 1" (left) and "0 2 0" (right).
    root.collectNodes(nodes, edges);

    out << ForestFormat::treeLineStart << root.getDepth() << ", " << root.getLabelCount()
        << ForestFormat::treeLineLabels << root.getFeatureCount() << " " << root.getMinValue()
        << " " << root.getMaxValue() << "\n";
    out << nodes.size() << ForestFormat::nodeCountEnd << "\n";
    // The root's label count sets the length of every leaf line, so each leaf must have at least
    // that many bins.
    const int labelCount = root.getLabelCount();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const RandomizedTree* node = nodes[i];
        out << i;
        if (node->isLeaf()) {
            const auto& leaf = static_cast<const LeafNode&>(*node);
            out << " " << ForestFormat::leafKind << " ";
            for (int j = 0; j < labelCount; ++j) {
                // A space follows the last count too: counts 2 and 0 end the line as "2 0 " before
                // the newline.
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

namespace {

// What comes before the trees: the header, the forest's parameters and its label counts.
void writeHead(std::ostream& out, const RandomizedForest& forest) {
    out << ForestFormat::headerLine << "\n";
    out << forest.getDepth() << " " << forest.getTreeCount() << " " << forest.getFeatureCount()
        << " " << forest.getMinValue() << " " << forest.getMaxValue() << " "
        << forest.getLabelCount() << "\n";
    out << "\n";
    out << ForestFormat::labelCountsLine << "\n";
    out << forest.getLabelHistogram() << "\n\n";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const RandomizedForest& forest) {
    writeHead(out, forest);
    for (const auto& tree : forest.getTrees()) {
        out << *tree;
    }
    return out << "\n\n";
}

void writeForest(std::ostream& out, const RandomizedForest& forest, const TreeTasks& tasks) {
    writeHead(out, forest);
    const auto& trees = forest.getTrees();
    // Each section is formatted as `out` would format it: its locale, flags and precision.
    const std::locale locale = out.getloc();
    const std::ios_base::fmtflags flags = out.flags();
    const std::streamsize precision = out.precision();
    std::vector<std::string> sections(trees.size());
    // Tasks never touch `out`. Each fills only its own element of a vector sized beforehand, and
    // the loop below needs them all finished when this call returns.
    runTreeTasks(tasks, trees.size(), [&](std::size_t t) {
        std::ostringstream section;
        section.imbue(locale);
        section.flags(flags);
        section.precision(precision);
        section << *trees[t];
        sections[t] = std::move(section).str();
    });
    for (std::string& section : sections) {
        out << section;
        // Swapping with an empty string releases the section's memory at once, which clear() need
        // not do.
        std::string().swap(section);
    }
    out << "\n\n";
}

void writeGrowingLeaves(std::ostream& out, const RandomizedForest& forest) {
    struct Growing {
        std::size_t tree;
        std::size_t number;
        const SplitCandidates* candidates;
    };
    // Leaves are gathered first because their number is printed ahead of them. The candidate
    // pointers are borrowed from the forest.
    std::vector<Growing> growing;
    std::size_t treeIndex = 0;
    for (const auto& tree : forest.getTrees()) {
        std::vector<const RandomizedTree*> nodes;
        std::vector<TreeEdge> edges;
        tree->collectNodes(nodes, edges);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i]->isLeaf()) {
                const auto& leaf = static_cast<const LeafNode&>(*nodes[i]);
                if (leaf.isGrowing()) {
                    growing.push_back({treeIndex, i, leaf.getCandidates()});
                }
            }
        }
        // Trees without growing leaves are counted as well, keeping the index equal to the tree's
        // position.
        ++treeIndex;
    }
    out << ForestFormat::growingLeavesLine << growing.size() << "\n";
    for (const Growing& leaf : growing) {
        out << leaf.tree << " " << leaf.number << " ";
        writeCount(out, leaf.candidates->getSeen()) << " ";
        const std::uint32_t labels = leaf.candidates->getLabelCount();
        const std::vector<SplitTest>& tests = leaf.candidates->getTests();
        for (std::uint32_t c = 0; c < tests.size(); ++c) {
            out << tests[c];
            // Side 0 comes first and is the left one by the header's order, the reverse of
            // TreeEdge::side. Three candidates with two labels give 3 * 2 * 2 = 12 counts.
            for (const int side : {0, 1}) {
                const double* counts = leaf.candidates->sideCounts(c, side);
                for (std::uint32_t j = 0; j < labels; ++j) {
                    writeCount(out, counts[j]) << " ";
                }
            }
        }
        out << "\n";
    }
}

void writeForestFile(const RandomizedForest& forest, const std::string& path) {
    AtomicFile file(path);
    // The classic locale keeps a global locale from grouping digits or changing the decimal point.
    file.stream().imbue(std::locale::classic());
    file.stream() << forest;
    file.commit();
}

}  // namespace tamrel
