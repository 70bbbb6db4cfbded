/*
 * Implements the leaf end of a tree, where training adds one to the bin of the sample's label.
 * Copying and label growth keep the histogram and the optional split candidates together, and a
 * copy gets candidates of its own.
 */
#include "forest/LeafNode.h"

namespace tamrel {

LeafNode::LeafNode(int labelCount)
    : RandomizedTree(0, labelCount, 1, 0.0, 255.0),
      histogram(static_cast<std::uint32_t>(labelCount)) {
    // The tree walks read this flag before they cast a node to LeafNode.
    leaf = true;
}

LeafNode::LeafNode(const LeafNode& other)
    : RandomizedTree(other, ShallowCopy{}),
      histogram(other.histogram),
      candidates(other.candidates ? std::make_unique<SplitCandidates>(*other.candidates)
                                  : nullptr) {}

void LeafNode::copyFrom(const RandomizedTree& other) {
    depth = other.getDepth();
    labelCount = other.getLabelCount();
    featureCount = other.getFeatureCount();
    id = other.getId();
    if (other.isLeaf()) {
        const auto& leafOther = static_cast<const LeafNode&>(other);
        histogram = leafOther.histogram;
        candidates = leafOther.candidates ? std::make_unique<SplitCandidates>(*leafOther.candidates)
                                          : nullptr;
    }
}

LeafNode::~LeafNode() = default;

void LeafNode::growLabelCount(int count) {
    if (count <= labelCount) {
        return;
    }
    Histogram grown(static_cast<std::uint32_t>(count));
    // Stops at the old size because bin() wraps around: growing 2 labels to 4, reading on would
    // copy old counts into the new bins.
    for (std::uint32_t i = 0; i < histogram.getSize(); ++i) {
        grown.bin(i) = histogram.bin(i);
    }
    histogram = std::move(grown);
    labelCount = count;
    if (candidates) {
        candidates->growLabelCount(static_cast<std::uint32_t>(count));
    }
}

void LeafNode::train(const IFeatureVector&, std::uint32_t label, int) {
    histogram.bin(label) += 1.0;
}

}  // namespace tamrel
