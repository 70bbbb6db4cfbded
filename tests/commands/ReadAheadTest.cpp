#include "commands/ReadAhead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel/WorkerPool.h"

namespace tamrel {
namespace {

// An item read: it counts itself among the items alive (read and not yet dropped by the taker)
// while it lives, so that the most alive at once is what a batch holds in memory at most.
class Item {
  public:
    Item(std::size_t index, std::atomic<int>& alive, std::atomic<int>& most)
        : index(index), alive(&alive) {
        const int now = alive.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    Item(Item&& other) noexcept : index(other.index), alive(other.alive) { other.alive = nullptr; }
    Item& operator=(Item&&) = delete;
    Item(const Item&) = delete;
    ~Item() {
        if (alive != nullptr) {
            alive->fetch_sub(1);
        }
    }
    std::size_t index;

  private:
    std::atomic<int>* alive;
};

// Guards the bound on a batch in flight and the order of its results: with any threads, and
// with a slow taker that leaves the pool's threads every chance to read on, the items come in
// their order, an item's failure is thrown by its own take and not before, and no more than the
// item taken and `ahead` more are ever alive at once, also when the reads were started before
// the first take.
TEST(ReadAhead, HoldsAtMostTheItemsAheadAndKeepsTheirOrder) {
    for (const unsigned threads : {1u, 3u, 16u}) {
        for (const std::size_t ahead : {0u, 1u, 2u, 5u}) {
            for (const bool started : {false, true}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(ahead) +
                             " ahead" + (started ? ", started" : ""));
                WorkerPool pool(threads);
                std::atomic<int> alive{0};
                std::atomic<int> most{0};
                std::atomic<int> reads{0};
                const std::size_t count = 40;
                ReadAhead<Item> reader(pool, count, ahead, [&](std::size_t i) {
                    reads.fetch_add(1);
                    if (i % 9 == 4) {
                        throw std::runtime_error("item " + std::to_string(i));
                    }
                    return Item(i, alive, most);
                });
                if (started) {
                    reader.start();
                    EXPECT_EQ(reader.inFlight(), ahead + 1);
                    pool.forEach(200, [](std::size_t) { std::this_thread::yield(); });
                }
                for (std::size_t i = 0; i < count; ++i) {
                    if (i % 9 == 4) {
                        EXPECT_THROW(reader.take(i), std::runtime_error);
                        continue;
                    }
                    const Item item = reader.take(i);
                    EXPECT_EQ(item.index, i);
                    EXPECT_LE(reader.inFlight(), ahead);
                    // Work on the item while the pool's threads could read on.
                    pool.forEach(200, [](std::size_t) { std::this_thread::yield(); });
                }
                EXPECT_EQ(reads.load(), static_cast<int>(count));
                EXPECT_LE(most.load(), static_cast<int>(ahead) + 1);
                EXPECT_EQ(alive.load(), 0);
            }
        }
    }
}

// Guards a batch that ends early: the reads not taken are dropped, those running finish, and
// nothing reads after the reader is gone.
TEST(ReadAhead, DropsTheReadsNotTaken) {
    WorkerPool pool(4);
    std::atomic<int> reads{0};
    {
        ReadAhead<int> reader(pool, 100, 3, [&](std::size_t i) {
            reads.fetch_add(1);
            return static_cast<int>(i);
        });
        EXPECT_EQ(reader.take(0), 0);
        EXPECT_EQ(reader.take(1), 1);
    }
    const int read = reads.load();
    EXPECT_LE(read, 5);
    pool.forEach(100, [](std::size_t) { std::this_thread::yield(); });
    EXPECT_EQ(reads.load(), read);
}

}  // namespace
}  // namespace tamrel
