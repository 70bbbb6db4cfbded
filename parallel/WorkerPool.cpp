#include "parallel/WorkerPool.h"

#include <sched.h>

#include <chrono>

#include "parallel/WorkStopped.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tamrel {

namespace {

// How long a thread that has run out of work watches for more before it sleeps. Jobs often
// come back to back (a training runs two for every slice of its samples, a few hundred
// microseconds apart, with a short step on the caller's thread between them): a thread that is
// still watching takes the next one at once, where one that slept must first be woken by the
// system, which on a machine of many processors costs tens of microseconds a thread and a
// thread after another through the mutex. A thread that finds nothing in that time sleeps, so an
// idle pool costs nothing. A pool of more threads than processors does not watch: its watching
// threads would take the processors from those with work.
constexpr std::chrono::microseconds watchBeforeSleeping{100};

// Spins while `waiting()` holds, at most watchBeforeSleeping.
template <typename Waiting>
void spinWhile(const Waiting& waiting) {
    const auto until = std::chrono::steady_clock::now() + watchBeforeSleeping;
    while (waiting()) {
        for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#else
            std::this_thread::yield();
#endif
        }
        if (std::chrono::steady_clock::now() >= until) {
            return;
        }
    }
}

}  // namespace

WorkerPool::WorkerPool(unsigned threads)
    : WorkerPool(threads, [](std::function<void()> work) { return std::thread(std::move(work)); }) {
}

WorkerPool::WorkerPool(unsigned threads, const ThreadStarter& start)
    : requestedCount(threads == 0 ? 1 : threads),
      threadCount(requestedCount),
      watches(requestedCount <= availableProcessors()) {
    workers.reserve(requestedCount - 1);
    for (unsigned i = 1; i < requestedCount; ++i) {
        // A thread that cannot be started ends the starting, not the pool: the threads already
        // running wait for work, and a constructor that threw would leave them waiting while
        // their pool was taken apart under them.
        try {
            workers.push_back(start([this] { work(); }));
        } catch (const std::exception& error) {
            failure = error.what();
            break;
        } catch (...) {
            failure = "unknown error";
            break;
        }
    }
    threadCount = static_cast<unsigned>(workers.size()) + 1;
}

WorkerPool::~WorkerPool() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        activity.fetch_add(1, std::memory_order_release);
    }
    jobStarted.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

unsigned WorkerPool::availableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : hardware;
}

void WorkerPool::throwIfStopped() const {
    if (stopRequested()) {
        throw WorkStopped();
    }
}

void WorkerPool::abandon(Job& job) {
    // Every later claim finds nothing; the tasks not yet claimed count as finished, so that the
    // caller's wait ends with the tasks that are running.
    const std::size_t claimed = job.next.exchange(job.count, std::memory_order_relaxed);
    if (claimed >= job.count) {
        return;
    }
    job.abandoned.store(true, std::memory_order_relaxed);
    const std::size_t unrun = job.count - claimed;
    if (job.finished.fetch_add(unrun, std::memory_order_acq_rel) + unrun == job.count) {
        const std::lock_guard<std::mutex> lock(mutex);
        jobDone.notify_all();
    }
}

void WorkerPool::runTasks(Job& job) {
    while (true) {
        if (stopRequested()) {
            abandon(job);
            return;
        }
        const std::size_t index = job.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= job.count) {
            return;
        }
        try {
            (*job.task)(index);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex);
            if (!job.failure) {
                job.failure = std::current_exception();
            }
        }
        if (job.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == job.count) {
            const std::lock_guard<std::mutex> lock(mutex);
            jobDone.notify_all();
        }
    }
}

void WorkerPool::work() {
    std::size_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        const auto ready = [&] { return stopping || generation != seen || !background.empty(); };
        if (watches && !ready()) {
            // Watched without the mutex for a moment before sleeping; what is found is checked
            // under it.
            const std::uint64_t before = activity.load(std::memory_order_acquire);
            lock.unlock();
            spinWhile([&] { return activity.load(std::memory_order_acquire) == before; });
            lock.lock();
        }
        jobStarted.wait(lock, ready);
        if (stopping) {
            return;
        }
        // A job's tasks come first, the job's caller waits for them; but not before the
        // background tasks posted before it started, such as the files of the image before,
        // which the caller waits for once the job is done: they would wait for all of it.
        if (generation != seen) {
            const std::shared_ptr<Job> job = current;
            const bool postedBefore =
                job != nullptr && !background.empty() && taken < job->postedBefore;
            if (!postedBefore) {
                seen = generation;
                if (job == nullptr) {
                    continue;  // woke after the job had ended
                }
                lock.unlock();
                runTasks(*job);
                lock.lock();
                continue;
            }
        }
        const std::shared_ptr<BackgroundTask> task = std::move(background.front());
        background.pop_front();
        ++taken;
        lock.unlock();
        task->runIfUnclaimed();
        lock.lock();
    }
}

std::shared_ptr<BackgroundTask> WorkerPool::post(std::function<void()> work) {
    auto task = std::make_shared<BackgroundTask>(std::move(work));
    if (workers.empty()) {
        return task;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        background.push_back(task);
        ++posted;
        activity.fetch_add(1, std::memory_order_release);
    }
    jobStarted.notify_one();
    return task;
}

void WorkerPool::forEach(std::size_t count, const std::function<void(std::size_t)>& task) {
    throwIfStopped();
    if (count == 0) {
        return;
    }
    if (workers.empty() || count == 1) {
        // The same contract without threads: every task runs, the first failure is rethrown.
        std::exception_ptr thrown;
        for (std::size_t i = 0; i < count; ++i) {
            throwIfStopped();
            try {
                task(i);
            } catch (...) {
                if (!thrown) {
                    thrown = std::current_exception();
                }
            }
        }
        if (thrown) {
            std::rethrow_exception(thrown);
        }
        return;
    }
    const auto job = std::make_shared<Job>();
    job->task = &task;
    job->count = count;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        job->postedBefore = posted;
        current = job;
        ++generation;
        activity.fetch_add(1, std::memory_order_release);
    }
    jobStarted.notify_all();
    runTasks(*job);
    // The other threads' last tasks often end in a moment: watched before sleeping on them.
    if (watches) {
        spinWhile([&] { return job->finished.load(std::memory_order_acquire) != count; });
    }
    std::unique_lock<std::mutex> lock(mutex);
    jobDone.wait(lock, [&] { return job->finished.load(std::memory_order_acquire) == count; });
    current = nullptr;
    if (job->abandoned.load(std::memory_order_relaxed)) {
        lock.unlock();
        throw WorkStopped();
    }
    if (job->failure) {
        const std::exception_ptr thrown = job->failure;
        lock.unlock();
        std::rethrow_exception(thrown);
    }
}

}  // namespace tamrel
