#include "support/AllocationBudget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace tamrel::test {
namespace {

constexpr std::size_t mebibyte = std::size_t{1} << 20;

// Memory taken by calling operator new itself: the compiler may leave out the allocation of a
// new-expression whose memory is never used, but not a call of the function.
class Block {
  public:
    explicit Block(std::size_t size) : memory(::operator new(size)) {}
    ~Block() { ::operator delete(memory); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

  private:
    void* memory;
};

// A budget that measured nothing would pass every test that relies on it, so the counts are
// checked against allocations of known size: held, peak, made and released.
TEST(AllocationBudget, CountsWhatIsHeldAndTheMostHeldAtOnce) {
    const AllocationBudget budget;
    { const Block first(4 * mebibyte); }
    const Block second(2 * mebibyte);
    EXPECT_GE(budget.heldBytes(), 2 * mebibyte);
    EXPECT_LT(budget.heldBytes(), 3 * mebibyte);
    EXPECT_GE(budget.peakBytes(), 4 * mebibyte);
    EXPECT_LT(budget.peakBytes(), 5 * mebibyte);
    EXPECT_GE(budget.allocatedBytes(), 6 * mebibyte);
    EXPECT_GE(budget.allocationCount(), 2u);
    EXPECT_EQ(budget.refusals(), 0u);
}

// An inner budget measures from its own start; the outer one still sees the inner peak.
TEST(AllocationBudget, BudgetsNest) {
    const AllocationBudget outer;
    const Block kept(3 * mebibyte);
    {
        const AllocationBudget inner;
        { const Block passing(mebibyte); }
        EXPECT_GE(inner.peakBytes(), mebibyte);
        EXPECT_LT(inner.peakBytes(), 2 * mebibyte);
    }
    EXPECT_GE(outer.peakBytes(), 4 * mebibyte);
}

// Beyond its limit every form of operator new refuses without allocating: the throwing forms
// with std::bad_alloc, the nothrow forms with null, however large the request. Within the
// limit allocation goes on as before.
TEST(AllocationBudget, RefusesAllocationsBeyondItsLimit) {
    const AllocationBudget budget(mebibyte);
    const std::size_t over = 2 * mebibyte;
    const std::align_val_t wide{64};
    void* made = nullptr;  // stays null: every request below is refused
    EXPECT_THROW(made = ::operator new(over), std::bad_alloc);
    EXPECT_THROW(made = ::operator new[](std::size_t{1} << 40), std::bad_alloc);
    EXPECT_THROW(made = ::operator new(over, wide), std::bad_alloc);
    EXPECT_THROW(made = ::operator new[](over, wide), std::bad_alloc);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(::operator new(over, std::nothrow), nullptr);
    EXPECT_EQ(::operator new[](over, std::nothrow), nullptr);
    EXPECT_EQ(::operator new(over, wide, std::nothrow), nullptr);
    EXPECT_EQ(::operator new[](over, wide, std::nothrow), nullptr);
    EXPECT_EQ(budget.refusals(), 8u);
    EXPECT_LT(budget.peakBytes(), mebibyte);

    const Block within(mebibyte / 2);
    void* aligned = ::operator new(256, wide);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 64, 0u);
    ::operator delete(aligned, wide);
}

// An inner limit cannot loosen an outer one, and ends with its budget.
TEST(AllocationBudget, LimitsNest) {
    const AllocationBudget outer(2 * mebibyte);
    {
        const AllocationBudget inner(8 * mebibyte);
        EXPECT_THROW(Block{4 * mebibyte}, std::bad_alloc);
    }
    {
        const AllocationBudget inner(mebibyte / 2);
        EXPECT_THROW(Block{mebibyte}, std::bad_alloc);
    }
    const Block fits(mebibyte);
    EXPECT_EQ(outer.refusals(), 2u);
}

// Allocations on other threads count, and counting from several at once loses none.
TEST(AllocationBudget, CountsEveryThread) {
    constexpr int threadCount = 4;
    constexpr int blocksEach = 1000;
    const AllocationBudget budget;
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([] {
                std::vector<std::unique_ptr<Block>> blocks;
                for (int i = 0; i < blocksEach; ++i) {
                    blocks.push_back(std::make_unique<Block>(1000));
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    EXPECT_GE(budget.allocationCount(), std::size_t{threadCount} * blocksEach);
    EXPECT_GE(budget.allocatedBytes(), std::size_t{threadCount} * blocksEach * 1000);
    EXPECT_EQ(budget.heldBytes(), 0u);
}

}  // namespace
}  // namespace tamrel::test
