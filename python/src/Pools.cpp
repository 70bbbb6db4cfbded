#include "Pools.h"

#include <pthread.h>

#include <mutex>

namespace tamrel::python {

namespace {

std::mutex keeping;
// The pool kept for the next call, or null.
WorkerPool* kept = nullptr;

// Fork takes the lock, so that the child's copy of it is free and no pool is half handed over;
// the child lets go of the pool, whose threads are the parent's.
void registerForkHandlers() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        pthread_atfork([] { keeping.lock(); }, [] { keeping.unlock(); },
                       [] {
                           kept = nullptr;
                           keeping.unlock();
                       });
    });
}

}  // namespace

void PoolReturn::operator()(WorkerPool* pool) const {
    std::unique_ptr<WorkerPool> returned(pool);
    if (returned->stopRequested()) {
        return;
    }
    std::unique_ptr<WorkerPool> older;
    const std::lock_guard<std::mutex> lock(keeping);
    older.reset(kept);
    kept = returned.release();
}

LentPool poolFor(unsigned threads) {
    registerForkHandlers();
    {
        const std::lock_guard<std::mutex> lock(keeping);
        if (kept != nullptr && kept->requested() == threads) {
            WorkerPool* lent = kept;
            kept = nullptr;
            return LentPool(lent);
        }
    }
    return LentPool(new WorkerPool(threads));
}

}  // namespace tamrel::python
