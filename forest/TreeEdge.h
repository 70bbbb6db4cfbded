#pragma once

namespace tamrel {

// One link of a tree as the forest file lists it.
struct TreeEdge {
    // The side value of an edge to a left child, and of one to a right child.
    static constexpr int leftSide = 1;
    static constexpr int rightSide = 0;

    int parentId;
    int childId;
    // leftSide when the child is the parent's left child, rightSide when it is the right one.
    int side;

    bool operator==(const TreeEdge& other) const {
        return parentId == other.parentId && childId == other.childId && side == other.side;
    }
};

}  // namespace tamrel
