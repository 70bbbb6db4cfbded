#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "parallel/BackgroundTask.h"

namespace tamrel {

// A fixed set of threads that share out the tasks of one job at a time: forEach(count, task)
// runs task(0) to task(count - 1), each exactly once, on the pool's threads and the calling
// one, and returns when all are done. Tasks are claimed in index order from the job's atomic
// counter; which thread runs a task is left to chance, so a task must write only what is its
// own, and every result that depends on it must not depend on the thread.
//
// Beside its jobs the pool runs background tasks (post): work of one piece, such as reading
// the next image or writing the last one's files, that a thread takes when it has no task of a
// job to run, or when the task was posted before the job started, so that the stages of
// different images overlap on the pool's threads and no more threads than asked for are busy.
//
// Any thread may ask the pool's work to stop (requestStop), as a caller does whose user
// interrupted it: forEach then claims no further task and, once the tasks that are running
// have ended, throws WorkStopped instead of returning, and so does every later forEach. Work
// that runs long on one thread between jobs asks throwIfStopped() from time to time.
class WorkerPool {
  public:
    // What starts one worker thread running `work`; the pool's own is std::thread's constructor.
    // A starter may throw, as std::thread does when the system has no room for another thread.
    using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

    // A pool of `threads` threads in all, the caller of forEach counted: threads - 1 are
    // started, at least one. When a thread cannot be started the pool stops trying and works
    // with those it has: size() is then below requested(), and startFailure() says why.
    explicit WorkerPool(unsigned threads);
    WorkerPool(unsigned threads, const ThreadStarter& start);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The number of threads that run tasks, the caller included.
    unsigned size() const { return threadCount; }
    // The number of threads asked for.
    unsigned requested() const { return requestedCount; }
    // Why the threads beyond size() could not be started; empty when all were.
    const std::string& startFailure() const { return failure; }

    // Runs every task; rethrows, once all have ended, the first exception a task threw. Not
    // to be called from within a task. Once a stop has been asked for, throws WorkStopped when
    // any task was left unrun, without running more than those already claimed.
    void forEach(std::size_t count, const std::function<void(std::size_t)>& task);

    // Hands `work` to the pool as a background task and returns its handle: a thread of the
    // pool that has no task of a job to run takes it, tasks in the order posted, and whoever
    // waits for it runs it when no thread has (with no thread besides the caller's, the
    // waiter always does). Work posted must not call forEach, and what it uses must outlive
    // it: wait for it or cancel it before that goes.
    std::shared_ptr<BackgroundTask> post(std::function<void()> work);

    // Asks the work to stop, for good: from any thread, at any time, and as often as wanted.
    void requestStop() { stop.store(true, std::memory_order_relaxed); }
    bool stopRequested() const { return stop.load(std::memory_order_relaxed); }
    // Throws WorkStopped when a stop has been asked for.
    void throwIfStopped() const;

    // The number of processors this process may run on, from its CPU affinity mask; at
    // least one.
    static unsigned availableProcessors();

  private:
    // One call of forEach. Each thread that takes part holds it while it claims tasks, so a
    // thread that comes late to a job only finds nothing left to claim in it.
    struct Job {
        const std::function<void(std::size_t)>* task;
        std::size_t count;
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> finished{0};
        // The background tasks posted before the job started, counted as `posted` counts.
        std::uint64_t postedBefore = 0;
        // Whether tasks were left unrun because a stop was asked for.
        std::atomic<bool> abandoned{false};
        // The first failure of the job, kept under the pool's mutex.
        std::exception_ptr failure;
    };

    void work();
    // Runs tasks of `job` until none is left to claim, or a stop is asked for.
    void runTasks(Job& job);
    // Counts the tasks of `job` that no thread has claimed as finished, unrun.
    void abandon(Job& job);

    unsigned requestedCount;
    unsigned threadCount;
    // Whether threads out of work watch for more for a moment before they sleep: when there
    // are no more threads than processors.
    bool watches;
    std::string failure;
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable jobStarted;
    std::condition_variable jobDone;
    // The job being run, and how many jobs have started; both under the mutex.
    std::shared_ptr<Job> current;
    std::size_t generation = 0;
    bool stopping = false;
    // The background tasks not yet taken by a thread of the pool, and how many have been
    // posted and taken from it; all under the mutex.
    std::deque<std::shared_ptr<BackgroundTask>> background;
    std::uint64_t posted = 0;
    std::uint64_t taken = 0;
    // Whether the work was asked to stop.
    std::atomic<bool> stop{false};
    // Counts every change a waiting thread waits for (a job started, a background task posted,
    // the pool stopping), so that a thread can watch it without the mutex for a moment before
    // it sleeps; see spinWhile.
    std::atomic<std::uint64_t> activity{0};
};

// Lets `value` go on a background task of `pool` (at once, on the caller, with no thread
// besides it). Freeing the memory of a large image gives it back to the system, which stops
// every thread of the process while the processors forget its mappings: a thread that the
// others wait for, between two passes, hands that to one that has nothing else to do.
template <typename Value>
void letGoOnPool(WorkerPool& pool, Value value) {
    // The task holds the only reference, so that the value goes where the task runs.
    auto held = std::make_shared<Value>(std::move(value));
    pool.post([held = std::move(held)]() mutable { held.reset(); });
}

}  // namespace tamrel
