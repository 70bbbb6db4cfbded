#include "forest/RandomizedTree.h"

#include <limits>
#include <utility>

#include "forest/LeafNode.h"
#include "forest/RandomGenerator.h"
#include "forest/TreeEdge.h"
#include "forest/TreeGrower.h"

namespace tamrel {

RandomizedTree::RandomizedTree(int depth, int labelCount, std::uint32_t featureCount,
                               double minValue, double maxValue)
    : featureCount(featureCount),
      test(featureCount, minValue, maxValue),
      depth(depth),
      labelCount(labelCount) {}

RandomizedTree::RandomizedTree(int depth, int labelCount, const SplitTest& test)
    : featureCount(test.getFeatureCount()), test(test), depth(depth), labelCount(labelCount) {}

RandomizedTree::RandomizedTree(const RandomizedTree& other, ShallowCopy)
    : leaf(other.leaf),
      featureCount(other.featureCount),
      test(other.test),
      depth(other.depth),
      labelCount(other.labelCount),
      id(other.id) {}

RandomizedTree::RandomizedTree(const RandomizedTree& other) : RandomizedTree(other, ShallowCopy{}) {
    // Copy the subtree level by level from a work list of (source, copy) pairs.
    std::vector<std::pair<const RandomizedTree*, RandomizedTree*>> pending{{&other, this}};
    while (!pending.empty()) {
        const auto [source, copy] = pending.back();
        pending.pop_back();
        if (source->left) {
            copy->left = shallowClone(*source->left);
            pending.emplace_back(source->left.get(), copy->left.get());
        }
        if (source->right) {
            copy->right = shallowClone(*source->right);
            pending.emplace_back(source->right.get(), copy->right.get());
        }
    }
}

std::unique_ptr<RandomizedTree> RandomizedTree::shallowClone(const RandomizedTree& node) {
    if (node.leaf) {
        return std::make_unique<LeafNode>(static_cast<const LeafNode&>(node));
    }
    return std::unique_ptr<RandomizedTree>(new RandomizedTree(node, ShallowCopy{}));
}

RandomizedTree::~RandomizedTree() {
    // Destroy both subtrees in constant stack space: while the top node has a left child it is
    // rotated to the right, and a node without a left child is deleted once its right subtree
    // has been taken over, so no node is deleted while it still holds a child.
    for (std::unique_ptr<RandomizedTree>* side : {&left, &right}) {
        std::unique_ptr<RandomizedTree> node = std::move(*side);
        while (node) {
            if (node->left) {
                std::unique_ptr<RandomizedTree> child = std::move(node->left);
                node->left = std::move(child->right);
                child->right = std::move(node);
                node = std::move(child);
            } else {
                std::unique_ptr<RandomizedTree> next = std::move(node->right);
                node.reset();
                node = std::move(next);
            }
        }
    }
}

void RandomizedTree::copyNodeFrom(const RandomizedTree& other) {
    depth = other.depth;
    labelCount = other.labelCount;
    featureCount = other.featureCount;
    test = other.test;
    id = other.id;
    left.reset();
    right.reset();
}

void RandomizedTree::copyFrom(const RandomizedTree& other) {
    // The work list holds two kinds of step, taken in the order of a recursive copy: copying a
    // source node into an existing target, and creating the child on one side of a target for
    // a source child. A child is created only after the whole subtree to its left is copied,
    // so the generator is advanced in the same order as by the recursion.
    struct Step {
        RandomizedTree* target;
        const RandomizedTree* source;
        std::unique_ptr<RandomizedTree> RandomizedTree::*side;  // null: copy source into target
    };
    std::vector<Step> pending{{this, &other, nullptr}};
    while (!pending.empty()) {
        const Step step = pending.back();
        pending.pop_back();
        if (step.side == nullptr) {
            if (step.target->leaf) {
                step.target->copyFrom(*step.source);
                continue;
            }
            step.target->copyNodeFrom(*step.source);
            if (step.source->right) {
                pending.push_back({step.target, step.source->right.get(), &RandomizedTree::right});
            }
            if (step.source->left) {
                pending.push_back({step.target, step.source->left.get(), &RandomizedTree::left});
            }
            continue;
        }
        RandomizedTree& parent = *step.target;
        std::unique_ptr<RandomizedTree> child;
        if (step.source->leaf) {
            child = std::make_unique<LeafNode>(parent.labelCount);
        } else {
            // The child's own copy overwrites the depth; below the most negative depth the
            // value stays there rather than overflow.
            const int depth =
                parent.depth > std::numeric_limits<int>::min() ? parent.depth - 1 : parent.depth;
            child =
                std::make_unique<RandomizedTree>(depth, parent.labelCount, parent.getFeatureCount(),
                                                 parent.getMinValue(), parent.getMaxValue());
        }
        RandomizedTree* created = child.get();
        parent.*step.side = std::move(child);
        pending.push_back({created, step.source, nullptr});
    }
}

void RandomizedTree::train(const IFeatureVector& featureVector, std::uint32_t label, int depth) {
    TreeGrower::descend(*this, depth, featureVector, label, RandomGenerator::stream());
}

const LeafNode* RandomizedTree::findLeaf(const IFeatureVector& featureVector) const {
    const RandomizedTree* node = this;
    while (!node->leaf) {
        node = (node->test.evaluate(featureVector) ? node->left : node->right).get();
        if (node == nullptr) {
            return nullptr;
        }
    }
    return static_cast<const LeafNode*>(node);
}

LeafNode* RandomizedTree::findLeaf(const IFeatureVector& featureVector) {
    return const_cast<LeafNode*>(std::as_const(*this).findLeaf(featureVector));
}

void RandomizedTree::numberNodes(int& counter) {
    std::vector<RandomizedTree*> pending{this};
    while (!pending.empty()) {
        RandomizedTree* node = pending.back();
        pending.pop_back();
        node->id = counter++;
        if (node->right) {
            pending.push_back(node->right.get());
        }
        if (node->left) {
            pending.push_back(node->left.get());
        }
    }
}

void RandomizedTree::growLabelCount(int count) {
    std::vector<RandomizedTree*> pending{this};
    while (!pending.empty()) {
        RandomizedTree* node = pending.back();
        pending.pop_back();
        if (node->leaf) {
            static_cast<LeafNode*>(node)->growLabelCount(count);
            continue;
        }
        node->labelCount = count;
        for (RandomizedTree* child : {node->left.get(), node->right.get()}) {
            if (child != nullptr) {
                pending.push_back(child);
            }
        }
    }
}

int RandomizedTree::countNodes() const {
    int count = 0;
    std::vector<const RandomizedTree*> pending{this};
    while (!pending.empty()) {
        const RandomizedTree* node = pending.back();
        pending.pop_back();
        ++count;
        if (node->left) {
            pending.push_back(node->left.get());
        }
        if (node->right) {
            pending.push_back(node->right.get());
        }
    }
    return count;
}

void RandomizedTree::collectNodes(std::vector<const RandomizedTree*>& nodes,
                                  std::vector<TreeEdge>& edges) const {
    // Each entry is a node still to be listed, with the pre-order number of its parent and its
    // side; the root has no parent. The right child goes on the list first so that the left
    // subtree comes out first.
    struct Pending {
        const RandomizedTree* node;
        int parent;
        int side;
    };
    const int first = static_cast<int>(nodes.size());
    std::vector<Pending> pending{{this, -1, 0}};
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        const int number = static_cast<int>(nodes.size()) - first;
        if (next.parent >= 0) {
            edges.push_back({next.parent, number, next.side});
        }
        nodes.push_back(next.node);
        if (next.node->right != nullptr) {
            pending.push_back({next.node->right.get(), number, TreeEdge::rightSide});
        }
        if (next.node->left != nullptr) {
            pending.push_back({next.node->left.get(), number, TreeEdge::leftSide});
        }
    }
}

}  // namespace tamrel
