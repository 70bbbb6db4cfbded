/*
 * Replaces the global operator new and delete with versions that use malloc and free and keep
 * program-wide counters, and builds AllocationBudget on those counters. Every form of new ends in
 * tryAllocate, which enforces the limit, and every form of delete ends in release. A budget notes
 * the counters when it starts and reports differences from them. It also takes over the shared
 * peak and limit and hands them back when destroyed, so nested budgets must end in the reverse
 * order of their creation.
 */
#include "support/AllocationBudget.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

// Constant-initialised, so they count from the first allocation of the program on.
std::atomic<std::size_t> held{0};
// Restarted at the current held count by each new budget; between those restarts it only rises.
std::atomic<std::size_t> peak{0};
std::atomic<std::size_t> allocated{0};
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> refused{0};
// The most that may be held; allocations that would hold more are refused.
std::atomic<std::size_t> limit{unlimited};

void raisePeak(std::size_t value) {
    std::size_t seen = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored a
    // peak at least as high.
    while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

enum class Outcome { made, refusedByLimit, outOfMemory };

// Allocates through malloc, so that every sanitizer sees the memory as its own, and counts
// the bytes malloc reserved: what malloc_usable_size gives back on release.
Outcome tryAllocate(std::size_t size, std::size_t alignment, void*& memory) {
    // Read once, so that both checks below use the same cap. The first compares the request with
    // the room left instead of adding it to `held`, which could overflow. With a cap of 10 MiB and
    // 9 held, 1 MiB is left and a request for 2 is refused. If `held` is above the cap, std::min
    // makes the room 0 instead of letting it wrap.
    const std::size_t cap = limit.load(std::memory_order_relaxed);
    // A request beyond the limit is refused before malloc is asked, however large it is.
    if (cap != unlimited && size > cap - std::min(cap, held.load(std::memory_order_relaxed))) {
        refused.fetch_add(1, std::memory_order_relaxed);
        return Outcome::refusedByLimit;
    }
    memory = nullptr;
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
        // A request for 0 bytes asks for 1, because malloc(0) may return null, which would be
        // taken for running out of memory.
        memory = std::malloc(size == 0 ? 1 : size);
    } else if (::posix_memalign(&memory, alignment, size == 0 ? 1 : size) != 0) {
        memory = nullptr;
    }
    if (memory == nullptr) {
        return Outcome::outOfMemory;
    }
    // malloc may reserve more than was asked for, so even a request that passed the first check
    // can cross the cap here, with no other thread involved.
    const std::size_t bytes = malloc_usable_size(memory);
    const std::size_t now = held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    // Another thread may have allocated since the check above.
    if (now > cap) {
        held.fetch_sub(bytes, std::memory_order_relaxed);
        std::free(memory);
        refused.fetch_add(1, std::memory_order_relaxed);
        return Outcome::refusedByLimit;
    }
    // Reached only by allocations that stand, so a refused one leaves the totals and the peak as
    // they were.
    allocated.fetch_add(bytes, std::memory_order_relaxed);
    allocations.fetch_add(1, std::memory_order_relaxed);
    raisePeak(now);
    return Outcome::made;
}

// What operator new does: a refusal throws at once; when memory runs out, the new-handler is
// called until it frees enough or there is none.
void* allocate(std::size_t size, std::size_t alignment) {
    for (;;) {
        void* memory = nullptr;
        const Outcome outcome = tryAllocate(size, alignment, memory);
        if (outcome == Outcome::made) {
            return memory;
        }
        const std::new_handler handler = std::get_new_handler();
        if (outcome == Outcome::refusedByLimit || handler == nullptr) {
            throw std::bad_alloc();
        }
        // The handler may free memory, install another handler or throw. The loop therefore tries
        // again and fetches the current handler anew each time.
        handler();
    }
}

// Goes through allocate, so the nothrow forms also run the new-handler before they give null.
void* allocateOrNull(std::size_t size, std::size_t alignment) noexcept {
    try {
        return allocate(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void release(void* memory) noexcept {
    if (memory == nullptr) {
        return;
    }
    // The size must be read before the memory is freed. It is the same figure that tryAllocate
    // added, so `held` returns to its earlier value.
    held.fetch_sub(malloc_usable_size(memory), std::memory_order_relaxed);
    std::free(memory);
}

std::size_t aligned(std::align_val_t alignment) {
    return static_cast<std::size_t>(alignment);
}

}  // namespace

// Every replaceable form, so that none is left to a sanitizer runtime's own version, which
// would then release memory that it did not allocate.
void* operator new(std::size_t size) {
    return allocate(size, 0);
}
void* operator new[](std::size_t size) {
    return allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate(size, aligned(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate(size, aligned(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocateOrNull(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocateOrNull(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateOrNull(size, aligned(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateOrNull(size, aligned(alignment));
}

void operator delete(void* memory) noexcept {
    release(memory);
}
void operator delete[](void* memory) noexcept {
    release(memory);
}
// The size and alignment passed to these forms are ignored: release gets the size from malloc, and
// free also takes memory from posix_memalign.
void operator delete(void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    release(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    release(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    release(memory);
}
// The language calls the nothrow forms when a constructor throws inside a nothrow new-expression.
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    release(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    release(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    release(memory);
}

namespace tamrel::test {

// With `unlimited` the test in the other constructor is false, so the limit in force, perhaps an
// outer budget's, stays.
AllocationBudget::AllocationBudget() : AllocationBudget(unlimited) {}

// Members are initialised in the order the class declares them. `startHeld` must stay ahead of
// `outerPeak`, whose initialiser restarts the peak at that value.
AllocationBudget::AllocationBudget(std::size_t limitBytes)
    : startHeld(held.load(std::memory_order_relaxed)),
      startAllocated(allocated.load(std::memory_order_relaxed)),
      startAllocations(allocations.load(std::memory_order_relaxed)),
      startRefusals(refused.load(std::memory_order_relaxed)),
      outerPeak(peak.exchange(startHeld, std::memory_order_relaxed)),
      outerLimit(limit.load(std::memory_order_relaxed)) {
    // The test keeps the sum below from overflowing. With 1 MiB held, a limit of 8 MiB and an
    // outer limit at 3 MiB, the smaller of 9 and 3 applies.
    if (limitBytes < unlimited - startHeld) {
        limit.store(std::min(startHeld + limitBytes, outerLimit), std::memory_order_relaxed);
    }
}

AllocationBudget::~AllocationBudget() {
    limit.store(outerLimit, std::memory_order_relaxed);
    // Raises the peak instead of storing the old one, so the higher survives: an outer peak of 3
    // MiB and an inner one of 4 leave 4.
    raisePeak(outerPeak);
}

std::size_t AllocationBudget::peakBytes() const {
    const std::size_t highest = peak.load(std::memory_order_relaxed);
    return highest > startHeld ? highest - startHeld : 0;
}

std::size_t AllocationBudget::heldBytes() const {
    const std::size_t now = held.load(std::memory_order_relaxed);
    // Memory from before the start may have been released since. With 5 MiB held then and 3 now,
    // the unsigned difference would wrap, so the result is 0.
    return now > startHeld ? now - startHeld : 0;
}

std::size_t AllocationBudget::allocatedBytes() const {
    // This total never goes down, so the difference needs no such guard; the same holds for the
    // two counts below.
    return allocated.load(std::memory_order_relaxed) - startAllocated;
}

std::size_t AllocationBudget::allocationCount() const {
    return allocations.load(std::memory_order_relaxed) - startAllocations;
}

std::size_t AllocationBudget::refusals() const {
    return refused.load(std::memory_order_relaxed) - startRefusals;
}

std::size_t AllocationBudget::programBytes() {
    return held.load(std::memory_order_relaxed);
}

}  // namespace tamrel::test
