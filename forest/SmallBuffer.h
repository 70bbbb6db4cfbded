#pragma once

#include <cstddef>
#include <vector>

namespace tamrel {

// Room for `count` values: on the stack, `alignment` aligned, for up to stackCount of them, on
// the heap beyond, so that the walks and pixels of the forests people use allocate nothing.
template <typename T, std::size_t stackCount, std::size_t alignment = alignof(T)>
class SmallBuffer {
  public:
    explicit SmallBuffer(std::size_t count) {
        if (count > stackCount) {
            onHeap.resize(count);
            values = onHeap.data();
        }
    }
    SmallBuffer(const SmallBuffer&) = delete;
    SmallBuffer& operator=(const SmallBuffer&) = delete;

    T* data() { return values; }
    T& operator[](std::size_t index) { return values[index]; }
    const T& operator[](std::size_t index) const { return values[index]; }

  private:
    alignas(alignment) T onStack[stackCount];
    std::vector<T> onHeap;
    T* values = onStack;
};

}  // namespace tamrel
