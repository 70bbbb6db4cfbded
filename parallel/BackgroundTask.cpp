/*
 * Runs one piece of work at most once: the atomic exchange on `claimed` picks a single winner
 * among a thread of the pool, a waiter and a canceller, and only the winner touches `work` and
 * calls finish, which releases the others.
 */
#include "parallel/BackgroundTask.h"

#include <utility>

namespace tamrel {

bool BackgroundTask::runIfUnclaimed() {
    if (claimed.exchange(true, std::memory_order_acq_rel)) {
        return false;
    }
    std::exception_ptr thrown;
    try {
        work();
    } catch (...) {
        thrown = std::current_exception();
    }
    // What the work holds (the captures of a lambda) goes with it, on the thread that ran it.
    work = nullptr;
    finish(std::move(thrown));
    return true;
}

void BackgroundTask::finish(std::exception_ptr thrown) {
    {
        // Set under the mutex, so that a waiter cannot find `finished` false and then miss the
        // notification before it sleeps.
        const std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        failure = std::move(thrown);
    }
    ended.notify_all();
}

void BackgroundTask::wait() {
    runIfUnclaimed();
    std::unique_lock<std::mutex> lock(mutex);
    ended.wait(lock, [this] { return finished; });
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void BackgroundTask::cancel() {
    if (!claimed.exchange(true, std::memory_order_acq_rel)) {
        work = nullptr;
        finish(nullptr);
        return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    ended.wait(lock, [this] { return finished; });
    failure = nullptr;
}

}  // namespace tamrel
