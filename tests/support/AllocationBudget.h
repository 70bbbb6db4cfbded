#pragma once

// Heap accounting for tests that hold code to a memory budget.
//
// A test executable that links the CMake target tamrel_allocation_budget has the global
// operator new and operator delete replaced, every form of them (plain, array, sized, nothrow,
// aligned), by versions that count the bytes held, the highest count reached and the bytes and
// allocations made. The counts are atomic, so allocations on any thread are counted, and the
// replacements work in the normal build, under AddressSanitizer and UndefinedBehaviorSanitizer
// and under ThreadSanitizer, which all still see the memory through malloc and free.
//
// In tests/CMakeLists.txt:
//
//     tamrel_test(SomethingTest forest/SomethingTest.cpp)
//     target_link_libraries(SomethingTest PRIVATE tamrel_allocation_budget)
//
// In the test:
//
//     const AllocationBudget budget;                    // measures from here
//     forest.load(path);
//     EXPECT_LE(budget.peakBytes(), 64 * fileSize);     // most held at once since the start
//     EXPECT_LE(budget.allocationCount(), fileSize);    // allocations made since the start
//
// or, where an allocation out of all proportion must fail instead of being tried:
//
//     const AllocationBudget budget(std::size_t{16} << 20);
//     EXPECT_THROW(readSomething(), std::bad_alloc);    // asked for more than 16 MiB on top
//     EXPECT_GT(budget.refusals(), 0u);
//
// The bytes counted are those of the C++ heap as malloc hands them out (malloc_usable_size),
// relative to what was held when the budget began: memory that a library takes with malloc
// directly, such as the pixels of a cv::Mat, is not counted. Budgets nest: an inner budget
// measures from its own start, an outer one still sees the inner one's peak, and a limit
// applies until its budget ends, never loosening an outer limit. A budget measures the whole
// program, every thread, so budgets of concurrent threads are not told apart; make them one
// after another, on one thread, around work that may use any number of threads.

#include <cstddef>

namespace tamrel::test {

class AllocationBudget {
  public:
    // Starts measuring without a limit.
    AllocationBudget();
    // Starts measuring, and while the budget lasts refuses with std::bad_alloc every
    // allocation that would hold more than `limitBytes` beyond what is held now.
    explicit AllocationBudget(std::size_t limitBytes);
    ~AllocationBudget();
    AllocationBudget(const AllocationBudget&) = delete;
    AllocationBudget& operator=(const AllocationBudget&) = delete;

    // The most bytes held at once since the start, beyond those held at the start.
    std::size_t peakBytes() const;
    // The bytes held now beyond those held at the start; 0 when fewer are held.
    std::size_t heldBytes() const;
    // The bytes of all allocations made since the start, whether released or not.
    std::size_t allocatedBytes() const;
    // The number of allocations made since the start.
    std::size_t allocationCount() const;
    // The number of allocations refused since the start, by this budget or an outer one.
    std::size_t refusals() const;

    // The bytes the program holds on the C++ heap now.
    static std::size_t programBytes();

  private:
    std::size_t startHeld;
    std::size_t startAllocated;
    std::size_t startAllocations;
    std::size_t startRefusals;
    // The peak and the limit of the enclosing measurement, given back at the end.
    std::size_t outerPeak;
    std::size_t outerLimit;
};

}  // namespace tamrel::test
