#include "parallel/WorkerPool.h"

#include <sched.h>

namespace tamrel {

WorkerPool::WorkerPool(unsigned threads) : threadCount(threads == 0 ? 1 : threads) {
    for (unsigned i = 1; i < threadCount; ++i) {
        workers.emplace_back([this] { work(); });
    }
}

WorkerPool::~WorkerPool() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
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

void WorkerPool::runTasks() {
    std::unique_lock<std::mutex> lock(mutex);
    while (next < taskCount) {
        const std::size_t index = next++;
        const std::function<void(std::size_t)>& run = *task;
        lock.unlock();
        std::exception_ptr thrown;
        try {
            run(index);
        } catch (...) {
            thrown = std::current_exception();
        }
        lock.lock();
        if (thrown && !failure) {
            failure = thrown;
        }
        if (++finished == taskCount) {
            jobDone.notify_all();
        }
    }
}

void WorkerPool::work() {
    std::size_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        jobStarted.wait(lock, [&] { return stopping || generation != seen; });
        if (stopping) {
            return;
        }
        seen = generation;
        lock.unlock();
        runTasks();
        lock.lock();
    }
}

void WorkerPool::forEach(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count == 0) {
        return;
    }
    if (workers.empty() || count == 1) {
        // The same contract without threads: every task runs, the first failure is rethrown.
        std::exception_ptr thrown;
        for (std::size_t i = 0; i < count; ++i) {
            try {
                job(i);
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
    {
        const std::lock_guard<std::mutex> lock(mutex);
        task = &job;
        taskCount = count;
        next = 0;
        finished = 0;
        failure = nullptr;
        ++generation;
    }
    jobStarted.notify_all();
    runTasks();
    std::unique_lock<std::mutex> lock(mutex);
    jobDone.wait(lock, [&] { return finished == taskCount; });
    task = nullptr;
    taskCount = 0;
    if (failure) {
        std::exception_ptr thrown = failure;
        failure = nullptr;
        lock.unlock();
        std::rethrow_exception(thrown);
    }
}

}  // namespace tamrel
