#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tamrel {

// A fixed set of threads that share out the tasks of one job at a time: forEach(count, task)
// runs task(0) to task(count - 1), each exactly once, on the pool's threads and the calling
// one, and returns when all are done. Tasks are taken in index order from one shared counter;
// which thread runs a task is left to chance, so a task must write only what is its own, and
// every result that depends on it must not depend on the thread.
class WorkerPool {
  public:
    // A pool of `threads` threads in all, the caller of forEach counted: threads - 1 are
    // started. At least one.
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The number of threads that run tasks, the caller included.
    unsigned size() const { return threadCount; }

    // Runs every task; rethrows, once all have ended, the first exception a task threw. Not
    // to be called from within a task.
    void forEach(std::size_t count, const std::function<void(std::size_t)>& task);

    // The number of processors this process may run on, from its CPU affinity mask; at
    // least one.
    static unsigned availableProcessors();

  private:
    void work();
    // Runs tasks of the current job until none is left.
    void runTasks();

    unsigned threadCount;
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable jobStarted;
    std::condition_variable jobDone;
    // The current job; guarded by mutex, except that tasks are claimed with `next` under it.
    const std::function<void(std::size_t)>* task = nullptr;
    std::size_t taskCount = 0;
    std::size_t next = 0;
    std::size_t finished = 0;
    std::size_t generation = 0;
    std::exception_ptr failure;
    bool stopping = false;
};

}  // namespace tamrel
