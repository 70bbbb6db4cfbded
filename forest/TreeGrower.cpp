/*
 * Passes samples down one tree and makes the nodes they call for, in one of two modes. With random
 * growth, trainBelow hands each repeat to descend, which fills in the path to a leaf. With chosen
 * splits, trainBelow walks to a leaf, counts the sample in its candidates and, once splitAfterAt's
 * wait is over, has split put an inner node with two new leaves in its place. Bagging counts and
 * new nodes draw from one stream, so the order of calls shapes the tree.
 */
#include "forest/TreeGrower.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "forest/GrowthLimitError.h"
#include "forest/LeafNode.h"

namespace tamrel {

// The options, the stream and `leaves` are held by reference or pointer and must outlive the
// grower; the root is only read here.
TreeGrower::TreeGrower(const GrowthOptions& options, RandomStream& stream,
                       const RandomizedTree& root, GrowingLeaves* leaves)
    : options(options),
      stream(stream),
      leaves(leaves),
      rootDepth(root.getDepth()),
      labelCount(root.getLabelCount()),
      featureCount(root.getFeatureCount()),
      minValue(root.getMinValue()),
      maxValue(root.getMaxValue()) {}

std::uint32_t TreeGrower::times() {
    if (!options.bagging) {
        return 1;
    }
    // A uniform number of 30 bits from two draws, turned into a count by the cumulative
    // distribution of the Poisson distribution of mean 1.
    const std::uint32_t high = stream.draw();
    // Two statements fix which draw is the high half; within one expression the order would be
    // unspecified.
    const std::uint32_t low = stream.draw();
    const double uniform = static_cast<double>((high << 15) | low) / 1073741824.0;
    std::uint32_t count = 0;
    double probability = std::exp(-1.0);
    double cumulative = probability;
    // For a uniform of 0.8 the sum goes 0.368, 0.736, 0.920, so the count is 2. The bound of 64
    // ends the loop should rounding keep the sum below the uniform.
    while (uniform >= cumulative && count < 64) {
        ++count;
        probability /= count;
        cumulative += probability;
    }
    return count;
}

std::uint64_t TreeGrower::growingLeafBytes(const GrowthOptions& options, std::uint32_t labelCount) {
    const std::uint64_t perCandidate = sizeof(SplitTest) + 4 * sizeof(std::uint32_t) +
                                       2 * std::uint64_t{labelCount} * sizeof(double);
    return sizeof(LeafNode) + sizeof(SplitCandidates) + options.splitCandidates * perCandidate;
}

void TreeGrower::descend(RandomizedTree& from, std::int64_t depth,
                         const IFeatureVector& featureVector, std::uint32_t label,
                         RandomStream& stream) {
    // The depth value falls by one per level; it is kept wide so that it cannot overflow
    // below the most negative depth a node may hold. The walk reads the nodes' members
    // directly, without a virtual call per level.
    std::int64_t remaining = depth;
    RandomizedTree* node = &from;
    while (!node->leaf) {
        std::unique_ptr<RandomizedTree>& next =
            node->test.evaluate(featureVector) ? node->left : node->right;
        if (!next) {
            // From a depth of 3, missing nodes get the depth values 2 and 1 and the third is a
            // leaf; a depth of 1 or less gives a leaf at once.
            if (remaining <= 1) {
                next = std::make_unique<LeafNode>(node->labelCount);
            } else {
                next = std::make_unique<RandomizedTree>(
                    static_cast<int>(remaining - 1), node->labelCount,
                    SplitTest(node->getFeatureCount(), node->getMinValue(), node->getMaxValue(),
                              stream));
            }
        }
        node = next.get();
        --remaining;
    }
    static_cast<LeafNode*>(node)->bin(label) += 1.0;
}

std::uint32_t TreeGrower::splitAfterAt(std::uint32_t level) const {
    if (options.splitRule == GrowthOptions::SplitRule::fixed) {
        return options.splitAfter;
    }
    // Samples are taken to halve at each level, and once more: 8000 expected give 8000 >> 4 = 500
    // at level 3. Level 63 would shift by the full 64 bits, which is undefined. splitAfter caps
    // the result even where it is below splitLeast.
    const std::uint64_t expected = level >= 63 ? 0 : options.expectedSamples >> (level + 1);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(
        options.splitAfter, std::max<std::uint64_t>(GrowthOptions::splitLeast, expected)));
}

std::unique_ptr<LeafNode> TreeGrower::newLeaf(std::uint32_t level) {
    auto leaf = std::make_unique<LeafNode>(labelCount);
    // Below the last level of inner nodes a leaf stays a leaf.
    if (static_cast<std::int64_t>(level) < rootDepth) {
        // With `most` at 5, the sixth growing leaf throws before its candidates are allocated.
        if (leaves != nullptr && ++leaves->count > leaves->most) {
            throw GrowthLimitError(leaves->leafBytes, leaves->limitBytes);
        }
        leaf->setCandidates(std::make_unique<SplitCandidates>(
            options.splitCandidates, static_cast<std::uint32_t>(labelCount), featureCount, minValue,
            maxValue, stream));
    }
    return leaf;
}

bool TreeGrower::split(RandomizedTree& parent, bool left, std::uint32_t level, LeafNode& leaf) {
    const SplitCandidates& candidates = *leaf.getCandidates();
    const int chosen = candidates.best();
    // No candidate is worth splitting by; the leaf stays and keeps counting until the next try.
    if (chosen < 0) {
        return false;
    }
    const SplitTest& test = candidates.getTests()[static_cast<std::size_t>(chosen)];
    auto inner = std::make_unique<RandomizedTree>(
        static_cast<int>(std::max<std::int64_t>(rootDepth - std::int64_t{level},
                                                std::numeric_limits<int>::min())),
        labelCount, test);
    // The children start with what the chosen test sent to their side.
    for (const int side : {0, 1}) {
        // Side 0 is the left child here, while TreeEdge::leftSide is 1. Both children are counted
        // before the old leaf is taken off, so growing children need room for two more. A throw
        // leaves `parent` unchanged.
        std::unique_ptr<LeafNode> child = newLeaf(level + 1);
        const double* counts = candidates.sideCounts(static_cast<std::uint32_t>(chosen), side);
        for (int i = 0; i < labelCount; ++i) {
            child->bin(static_cast<std::uint32_t>(i)) = counts[i];
        }
        if (side == 0) {
            inner->setLeft(std::move(child));
        } else {
            inner->setRight(std::move(child));
        }
    }
    // The leaf that split goes; its children took its place among the growing leaves.
    if (leaves != nullptr) {
        --leaves->count;
    }
    // This replaces the old leaf, so `leaf`, `candidates` and `test` must not be used afterwards.
    if (left) {
        parent.setLeft(std::move(inner));
    } else {
        parent.setRight(std::move(inner));
    }
    return true;
}

void TreeGrower::countIn(LeafNode& leaf, const IFeatureVector& featureVector,
                         const ByteWindow* window, std::uint32_t label, std::uint32_t times) {
    if (window != nullptr) {
        leaf.getCandidates()->count(*window, label, times);
    } else {
        leaf.getCandidates()->count(featureVector, label, times);
    }
}

bool TreeGrower::trainBelow(RandomizedTree& parent, std::uint32_t level,
                            const IFeatureVector& featureVector, const ByteWindow* window,
                            std::uint32_t label, std::uint32_t times) {
    // Bagging left the sample out, so it must not make nodes or draw from the stream.
    if (times == 0) {
        return false;
    }
    if (!options.chosenSplits()) {
        // The tree's own growth, from the depth value that training passes down to `parent`.
        const bool left = parent.getTest().evaluate(featureVector);
        // Looked up before the loop, because the first descent creates the missing child.
        const bool grows = (left ? parent.getLeft() : parent.getRight()) == nullptr;
        const std::int64_t depth = std::int64_t{rootDepth} - level;
        const int reached =
            static_cast<int>(std::max<std::int64_t>(depth, std::numeric_limits<int>::min()));
        for (std::uint32_t i = 0; i < times; ++i) {
            descend(parent, reached, featureVector, label, stream);
        }
        return grows;
    }
    RandomizedTree* node = &parent;
    while (true) {
        const bool left = node->getTest().evaluate(featureVector);
        RandomizedTree* child = left ? node->getLeft() : node->getRight();
        ++level;
        const auto weight = static_cast<double>(times);
        if (child == nullptr) {
            std::unique_ptr<LeafNode> leaf = newLeaf(level);
            leaf->bin(label) += weight;
            if (leaf->isGrowing()) {
                countIn(*leaf, featureVector, window, label, times);
            }
            // The pointer moves into the parent next; this reference still reaches the leaf.
            LeafNode& made = *leaf;
            if (left) {
                node->setLeft(std::move(leaf));
            } else {
                node->setRight(std::move(leaf));
            }
            if (made.isGrowing() && made.getCandidates()->getSeen() >= splitAfterAt(level)) {
                split(*node, left, level, made);
            }
            return true;
        }
        if (child->isLeaf()) {
            auto& leaf = static_cast<LeafNode&>(*child);
            leaf.bin(label) += weight;
            if (!leaf.isGrowing()) {
                return false;
            }
            SplitCandidates& candidates = *leaf.getCandidates();
            const double before = candidates.getSeen();
            countIn(leaf, featureVector, window, label, times);
            // A split is tried each time the samples seen pass a multiple of the leaf's wait.
            const double after = candidates.getSeen();
            // At least 1, so that a wait of 0 cannot divide by zero.
            const double every = std::max<double>(splitAfterAt(level), 1.0);
            // With a wait of 100, going from 99 to 102 samples triggers a try, although 100 itself
            // was skipped; the next comes at 200 or just past it.
            if (after >= every && std::floor(after / every) > std::floor(before / every)) {
                // The candidates counted this sample already, so the children start with it;
                // walking on into them would count it twice.
                return split(*node, left, level, leaf);
            }
            return false;
        }
        node = child;
    }
}

}  // namespace tamrel
