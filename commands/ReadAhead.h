#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "parallel/BackgroundTask.h"
#include "parallel/WorkerPool.h"

namespace tamrel {

// Reads the items of a list (images, pairs) ahead of their use, each as a background task of a
// pool, so that reading and decoding later items overlaps the work on the one taken. Items are
// taken in order, each once; taking item i starts the reads of the items up to i + ahead, so
// that at most `ahead` items are read or held beyond the ones the caller holds. That bounds the
// memory of a batch at a few items, however many it has.
//
// What an item's read throws is thrown by its take, in the order of the items, so that the
// messages of a run are those of one thread. Reads run on the pool's background tasks, on
// threads it has; with none besides the caller's, each item is read when it is taken.
template <typename Result>
class ReadAhead {
  public:
    using Read = std::function<Result(std::size_t)>;

    // Reads items 0 to count - 1 with `read`, which must be safe to call from several threads
    // at once and must not call forEach; the pool and what `read` uses must outlive this.
    ReadAhead(WorkerPool& pool, std::size_t count, std::size_t ahead, Read read)
        : pool(pool), count(count), ahead(ahead), read(std::move(read)) {}
    // Reads not taken are cancelled, or waited for when they are running.
    ~ReadAhead() {
        for (const std::unique_ptr<Slot>& slot : slots) {
            slot->task->cancel();
        }
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts the reads that taking the first item starts, so that they run while the caller
    // makes ready what it needs for the first item.
    void start() { postUpTo(ahead); }

    // Item i, the next one not taken: read now or before; throws what reading it threw.
    Result take(std::size_t i) {
        postUpTo(i + ahead);
        const std::unique_ptr<Slot> slot = std::move(slots.front());
        slots.pop_front();
        slot->task->wait();
        return std::move(*slot->result);
    }

    // The reads started and not taken: at most `ahead` once an item has been taken.
    std::size_t inFlight() const { return slots.size(); }

  private:
    // Starts the reads of the items up to `last` not started yet.
    void postUpTo(std::size_t last) {
        while (posted < count && posted <= last) {
            auto slot = std::make_unique<Slot>();
            Slot* into = slot.get();
            const std::size_t item = posted;
            slot->task = pool.post([this, into, item] { into->result.emplace(read(item)); });
            slots.push_back(std::move(slot));
            ++posted;
        }
    }

    struct Slot {
        std::shared_ptr<BackgroundTask> task;
        std::optional<Result> result;
    };

    WorkerPool& pool;
    std::size_t count;
    std::size_t ahead;
    Read read;
    // The reads started and not taken, in the order of their items.
    std::deque<std::unique_ptr<Slot>> slots;
    std::size_t posted = 0;
};

}  // namespace tamrel
