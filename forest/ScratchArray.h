#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

namespace tamrel {

// Room for values that are written before they are read, left as the system hands it over: no
// value is set when it grows, so the pages of a large array are first touched by the threads
// that fill it, each its own part, not cleared on the thread that makes it. What it held is not
// kept when it grows. Only for values that are copied byte by byte and need no destroying.
template <typename T>
class ScratchArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "a scratch array holds plain values");
    static_assert(alignof(T) <= alignof(std::max_align_t), "malloc aligns no further");

  public:
    // Makes room for at least `count` values.
    void fit(std::size_t count) {
        if (count <= room) {
            return;
        }
        void* memory = count <= std::numeric_limits<std::size_t>::max() / sizeof(T)
                           ? std::malloc(count * sizeof(T))
                           : nullptr;
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        values.reset(static_cast<T*>(memory));
        room = count;
    }

    T* data() { return values.get(); }
    const T* data() const { return values.get(); }
    std::size_t size() const { return room; }

  private:
    struct Free {
        void operator()(T* memory) const { std::free(memory); }
    };
    std::unique_ptr<T, Free> values;
    std::size_t room = 0;
};

}  // namespace tamrel
