#pragma once

#include <cstddef>
#include <vector>

namespace tamrel {

// Room for one value per tree of a walk: on the stack for forests of up to 64 trees (the
// program's have ten), on the heap beyond, so that walking the forests people use allocates
// nothing.
template <typename T>
class PerTree {
  public:
    explicit PerTree(std::size_t treeCount) {
        if (treeCount > stackTrees) {
            onHeap.resize(treeCount);
            values = onHeap.data();
        }
    }
    PerTree(const PerTree&) = delete;
    PerTree& operator=(const PerTree&) = delete;

    T* data() { return values; }
    T& operator[](std::size_t tree) { return values[tree]; }

  private:
    static constexpr std::size_t stackTrees = 64;
    T onStack[stackTrees];
    std::vector<T> onHeap;
    T* values = onStack;
};

}  // namespace tamrel
