#pragma once

namespace tamrel {

// One link of a tree as the forest file lists it.
struct TreeEdge {
    int parentId;
    int childId;
    // 1 when the child is the parent's left child, 0 when it is the right child.
    int side;

    bool operator==(const TreeEdge& other) const {
        return parentId == other.parentId && childId == other.childId && side == other.side;
    }
};

}  // namespace tamrel
