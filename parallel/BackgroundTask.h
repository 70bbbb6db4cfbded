#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

namespace tamrel {

// A piece of work handed to a WorkerPool to run beside its jobs (WorkerPool::post): reading the
// next image while one is classified, writing the last one's files. It runs once, on whichever
// thread claims it first: a thread of the pool that has no task of a job to run, or the thread
// that waits for it, which runs it itself when no thread has claimed it yet. So waiting never
// hangs, whatever threads the pool could start, as long as no task waits for one that waits for
// it.
class BackgroundTask {
  public:
    explicit BackgroundTask(std::function<void()> work) : work(std::move(work)) {}
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // Runs the work here unless a thread has claimed it; whether this call ran it.
    bool runIfUnclaimed();
    // Returns once the work has run, running it here when no thread has claimed it, and
    // rethrows what it threw. Not for a task that was cancelled.
    void wait();
    // Claims the work so that it never runs, unless a thread has claimed it already; then
    // waits for that thread to end it, and drops what it threw. For work whose results are no
    // longer wanted, before what it uses goes away.
    void cancel();

  private:
    void finish(std::exception_ptr thrown);

    std::function<void()> work;
    std::atomic<bool> claimed{false};
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    std::exception_ptr failure;
};

}  // namespace tamrel
