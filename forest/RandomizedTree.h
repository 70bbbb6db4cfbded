#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "features/IFeatureVector.h"
#include "forest/SplitTest.h"

namespace tamrel {

class LeafNode;
struct TreeEdge;

// An inner node of a randomized tree, and as a root the tree itself. It owns its test and its
// two children; destroying a node destroys its subtree. Trees grow lazily: a child is created
// the first time a training sample needs it, as a leaf at the tree's last level and as an inner
// node with a freshly drawn test above it.
//
// Every walk over a subtree runs in a loop rather than by recursion, so that no tree, however
// deep, can exhaust the stack.
class RandomizedTree {
  public:
    // A childless node whose test is drawn for featureCount components from the value range,
    // from the process-wide generator.
    RandomizedTree(int depth, int labelCount, std::uint32_t featureCount, double minValue,
                   double maxValue);
    // A childless node with a copy of `test`, whose feature count and value range it takes.
    // Nothing is drawn; trees that draw from streams of their own are grown with such nodes
    // (TreeGrower).
    RandomizedTree(int depth, int labelCount, const SplitTest& test);
    // A deep copy with equal members, tests, ids and leaf histograms; nothing is drawn.
    RandomizedTree(const RandomizedTree& other);
    RandomizedTree& operator=(const RandomizedTree&) = delete;

    // Makes this node a copy of `other` and its subtree, which must be a separate tree. The
    // inner nodes below are created with the drawing constructor before their copy overwrites
    // the test, so the generator advances by one test per inner node created.
    virtual void copyFrom(const RandomizedTree& other);
    virtual ~RandomizedTree();
    // Passes one training sample down from this node, which is reached with the depth value
    // `depth`, creating the missing nodes on its path with tests drawn from the process-wide
    // generator; the leaf reached counts the label. The growth itself is TreeGrower's, which
    // grows every tree.
    virtual void train(const IFeatureVector& featureVector, std::uint32_t label, int depth);
    virtual bool isLeaf() const { return false; }

    // The entry for a root: trains with the node's own depth.
    void train(const IFeatureVector& featureVector, std::uint32_t label) {
        train(featureVector, label, depth);
    }

    // The leaf that `featureVector` reaches, or null when its path leads to a missing child.
    const LeafNode* findLeaf(const IFeatureVector& featureVector) const;
    LeafNode* findLeaf(const IFeatureVector& featureVector);

    // Gives the nodes of the subtree the ids counter, counter + 1, ... in pre-order (a node,
    // then its left subtree, then its right subtree) and leaves counter past the last.
    void numberNodes(int& counter);
    // Gives every node of the subtree `count` labels, more than it has: leaves gain bins of 0
    // for the new labels, and nodes created later get leaves of that many bins.
    void growLabelCount(int count);
    // The number of nodes in the subtree, this node included.
    int countNodes() const;
    // Appends the subtree's nodes in pre-order, and before each child's subtree the edge that
    // leads to it, as the forest file lists them. Edges name nodes by their number in that
    // order, from 0 for this node: the ids that numberNodes(0) gives, whether or not the nodes
    // have been numbered.
    void collectNodes(std::vector<const RandomizedTree*>& nodes,
                      std::vector<TreeEdge>& edges) const;

    int getDepth() const { return depth; }
    int getLabelCount() const { return labelCount; }
    std::uint32_t getFeatureCount() const { return featureCount; }
    // A node's value range is that of its test, which holds it.
    double getMinValue() const { return test.getMinValue(); }
    double getMaxValue() const { return test.getMaxValue(); }
    int getId() const { return id; }
    const SplitTest& getTest() const { return test; }
    const RandomizedTree* getLeft() const { return left.get(); }
    const RandomizedTree* getRight() const { return right.get(); }
    RandomizedTree* getLeft() { return left.get(); }
    RandomizedTree* getRight() { return right.get(); }

    // For the forest file reader, which numbers and links the nodes it reads.
    void setId(int value) { id = value; }
    void setLeft(std::unique_ptr<RandomizedTree> child) { left = std::move(child); }
    void setRight(std::unique_ptr<RandomizedTree> child) { right = std::move(child); }

  protected:
    struct ShallowCopy {};
    // Copies the members and the test of `other`, not its children.
    RandomizedTree(const RandomizedTree& other, ShallowCopy);

    // Set by LeafNode only; lets the walks tell leaves without a virtual call.
    bool leaf = false;
    // The test's feature count, except in a leaf that copyFrom gave another one; it sits in
    // what would be padding after `leaf`.
    std::uint32_t featureCount;

  private:
    // A copy of `node` without its children: a LeafNode for a leaf.
    static std::unique_ptr<RandomizedTree> shallowClone(const RandomizedTree& node);
    // This node's own part of copyFrom: members, test and id, and no children.
    void copyNodeFrom(const RandomizedTree& other);

    // The members that a visit reads come first: the children, and the test held in the node
    // itself rather than behind a pointer of its own.
    std::unique_ptr<RandomizedTree> left;
    std::unique_ptr<RandomizedTree> right;
    SplitTest test;
    int depth;
    int labelCount;
    int id = 0;

    friend class LeafNode;
    friend class TreeGrower;
};

}  // namespace tamrel
