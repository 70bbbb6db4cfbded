#include "parallel/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "parallel/WorkStopped.h"

namespace tamrel {
namespace {

// Guards the pool's contract: every task runs exactly once, whatever the number of threads and
// tasks, on this thread as well as the pool's, and the pool serves one job after another.
TEST(WorkerPool, RunsEveryTaskOnce) {
    for (const unsigned threads : {1u, 2u, 7u, 16u}) {
        WorkerPool pool(threads);
        EXPECT_EQ(pool.size(), threads);
        for (const std::size_t count : {0u, 1u, 3u, 100u, 5000u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " tasks");
            std::vector<std::atomic<int>> runs(count);
            pool.forEach(count, [&](std::size_t task) { runs[task].fetch_add(1); });
            for (std::size_t task = 0; task < count; ++task) {
                ASSERT_EQ(runs[task].load(), 1) << "task " << task;
            }
        }
    }
}

// Guards failures: every task still runs, and the first failure reaches the caller once all
// have ended; the pool goes on to serve the next job.
TEST(WorkerPool, RethrowsAFailureOnceEveryTaskHasRun) {
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        WorkerPool pool(threads);
        std::atomic<int> ran{0};
        EXPECT_THROW(pool.forEach(50,
                                  [&](std::size_t task) {
                                      ran.fetch_add(1);
                                      if (task % 10 == 3) {
                                          throw std::runtime_error("task " + std::to_string(task));
                                      }
                                  }),
                     std::runtime_error);
        EXPECT_EQ(ran.load(), 50);
        std::atomic<int> after{0};
        pool.forEach(20, [&](std::size_t) { after.fetch_add(1); });
        EXPECT_EQ(after.load(), 20);
    }
}

// Guards a system that runs out of threads: a pool whose k-th thread cannot be started works
// with those it has, says so, runs every task and ends, rather than wait for ever on threads
// that were started before the failure.
TEST(WorkerPool, WorksWithTheThreadsItCouldStart) {
    for (const unsigned started : {0u, 1u, 3u}) {
        SCOPED_TRACE(std::to_string(started) + " threads could be started");
        unsigned starts = 0;
        const WorkerPool::ThreadStarter starter = [&](std::function<void()> work) {
            if (starts == started) {
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            ++starts;
            return std::thread(std::move(work));
        };
        WorkerPool pool(8, starter);
        EXPECT_EQ(pool.requested(), 8u);
        EXPECT_EQ(pool.size(), started + 1);
        EXPECT_FALSE(pool.startFailure().empty());
        std::vector<std::atomic<int>> runs(500);
        pool.forEach(runs.size(), [&](std::size_t task) { runs[task].fetch_add(1); });
        for (std::size_t task = 0; task < runs.size(); ++task) {
            ASSERT_EQ(runs[task].load(), 1) << "task " << task;
        }
    }
    WorkerPool whole(3);
    EXPECT_EQ(whole.size(), 3u);
    EXPECT_TRUE(whole.startFailure().empty());
}

// Guards background tasks: each runs exactly once, whether a thread of the pool takes it or its
// waiter runs it, while jobs run beside them and with pools that could start no thread or only
// some (the waiter then runs what no thread takes, and nothing waits for ever); a failure
// reaches the waiter; a cancelled task that no thread had claimed never runs.
TEST(WorkerPool, RunsBackgroundTasksBesideJobsOnce) {
    for (const unsigned started : {0u, 1u, 7u}) {
        SCOPED_TRACE(std::to_string(started) + " threads started");
        unsigned starts = 0;
        const WorkerPool::ThreadStarter starter = [&](std::function<void()> work) {
            if (starts == started) {
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            ++starts;
            return std::thread(std::move(work));
        };
        WorkerPool pool(8, starter);
        std::vector<std::atomic<int>> runs(200);
        std::vector<std::shared_ptr<BackgroundTask>> tasks;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            tasks.push_back(pool.post([&runs, i] {
                runs[i].fetch_add(1);
                if (i % 50 == 7) {
                    throw std::runtime_error("task " + std::to_string(i));
                }
            }));
            if (i % 20 == 0) {
                std::atomic<int> job{0};
                pool.forEach(100, [&](std::size_t) { job.fetch_add(1); });
                EXPECT_EQ(job.load(), 100);
            }
        }
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (i % 50 == 7) {
                EXPECT_THROW(tasks[i]->wait(), std::runtime_error);
            } else {
                tasks[i]->wait();
            }
            ASSERT_EQ(runs[i].load(), 1) << "task " << i;
        }
        // A task that waits for another runs it itself when no thread has taken it.
        std::atomic<int> inner{0};
        auto first = pool.post([&] { inner.fetch_add(1); });
        auto second = pool.post([&, first] {
            first->wait();
            inner.fetch_add(10);
        });
        second->wait();
        EXPECT_EQ(inner.load(), 11);
    }
    WorkerPool alone(1);
    std::atomic<int> ran{0};
    auto cancelled = alone.post([&] { ran.fetch_add(1); });
    cancelled->cancel();
    EXPECT_FALSE(cancelled->runIfUnclaimed());
    EXPECT_EQ(ran.load(), 0);
}

// Guards the order of the pool's work: a background task posted before a job started is taken
// before the job's tasks by a thread that becomes free, so that it does not wait for the whole
// job. Here the job's tasks wait for the background task, which only the pool's one thread
// can run (nothing waits for it): taken after the job's tasks, it would never run in time.
TEST(WorkerPool, TakesBackgroundTasksPostedBeforeAJobFirst) {
    WorkerPool pool(2);
    std::atomic<bool> busy{false};
    std::atomic<bool> release{false};
    auto holding = pool.post([&] {
        busy.store(true);
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (!busy.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> ran{false};
    auto before = pool.post([&] { ran.store(true); });
    std::atomic<int> waited{0};
    pool.forEach(4, [&](std::size_t) {
        // The pool's thread is freed once the job has started, with tasks left to claim.
        release.store(true);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ran.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (ran.load()) {
            waited.fetch_add(1);
        }
    });
    EXPECT_EQ(waited.load(), 4);
    holding->wait();
    before->wait();
}

// Guards letGoOnPool: what it is handed is let go once, on a thread of the pool when the pool
// has one besides the caller's, at once on the caller's when it has none, and not leaked when
// the pool ends before a thread got to it.
TEST(WorkerPool, LetsGoOfWhatItIsHanded) {
    struct Watched {
        std::atomic<int>* gone;
        std::atomic<bool>* onCaller;
        std::thread::id caller;
        ~Watched() {
            gone->fetch_add(1);
            onCaller->store(std::this_thread::get_id() == caller);
        }
    };
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::atomic<int> gone{0};
        std::atomic<bool> onCaller{false};
        {
            WorkerPool pool(threads);
            letGoOnPool(pool, std::unique_ptr<Watched>(
                                  new Watched{&gone, &onCaller, std::this_thread::get_id()}));
            if (threads == 1) {
                EXPECT_EQ(gone.load(), 1);
                EXPECT_TRUE(onCaller.load());
            } else {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (gone.load() == 0 && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                EXPECT_EQ(gone.load(), 1);
                EXPECT_FALSE(onCaller.load());
            }
        }
        EXPECT_EQ(gone.load(), 1);
    }
    // Handed over while every thread of the pool is busy, and the pool ended before one was
    // free: let go with the pool.
    std::atomic<int> gone{0};
    std::atomic<bool> onCaller{false};
    {
        WorkerPool pool(2);
        std::atomic<bool> release{false};
        auto busy = pool.post([&] {
            while (!release.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        letGoOnPool(pool, std::unique_ptr<Watched>(
                              new Watched{&gone, &onCaller, std::this_thread::get_id()}));
        release.store(true);
        busy->wait();
    }
    EXPECT_EQ(gone.load(), 1);
}

// Guards the stop that an interrupted caller asks for: the job claims no task after it, ends
// with WorkStopped once the tasks running have ended, and so does every later job, without
// running a task; with and without threads, and for a stop asked by a task or by a thread
// outside the pool while the job runs.
TEST(WorkerPool, StopsClaimingTasksOnceAskedTo) {
    for (const unsigned threads : {1u, 4u}) {
        for (const bool fromOutside : {false, true}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, stop asked " +
                         (fromOutside ? "by another thread" : "by task 10"));
            WorkerPool pool(threads);
            EXPECT_FALSE(pool.stopRequested());
            EXPECT_NO_THROW(pool.throwIfStopped());
            const std::size_t count = 100000;
            std::atomic<std::size_t> ran{0};
            std::atomic<bool> started{false};
            std::thread outside;
            if (fromOutside) {
                outside = std::thread([&] {
                    while (!started.load()) {
                        std::this_thread::yield();
                    }
                    pool.requestStop();
                });
            }
            const auto begun = std::chrono::steady_clock::now();
            EXPECT_THROW(
                pool.forEach(count,
                             [&](std::size_t task) {
                                 ran.fetch_add(1);
                                 started.store(true);
                                 if (!fromOutside && task == 10) {
                                     pool.requestStop();
                                 }
                                 std::this_thread::sleep_for(std::chrono::microseconds(100));
                             }),
                WorkStopped);
            if (outside.joinable()) {
                outside.join();
            }
            // 100,000 tasks of 0.1 ms would take seconds; a stop ends the job in a few tasks.
            EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
            EXPECT_LT(ran.load(), count);
            if (!fromOutside && threads == 1) {
                EXPECT_EQ(ran.load(), 11u);
            }
            EXPECT_TRUE(pool.stopRequested());
            EXPECT_THROW(pool.throwIfStopped(), WorkStopped);
            std::atomic<int> after{0};
            EXPECT_THROW(pool.forEach(5, [&](std::size_t) { after.fetch_add(1); }), WorkStopped);
            EXPECT_EQ(after.load(), 0);
        }
    }
}

// Guards a stop asked after the last task was claimed: the job did all its work, and returns.
TEST(WorkerPool, FinishesAJobWhoseTasksAllRanBeforeTheStop) {
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        WorkerPool pool(threads);
        std::atomic<int> ran{0};
        EXPECT_NO_THROW(pool.forEach(1, [&](std::size_t) {
            ran.fetch_add(1);
            pool.requestStop();
        }));
        EXPECT_EQ(ran.load(), 1);
        EXPECT_THROW(pool.forEach(1, [&](std::size_t) { ran.fetch_add(1); }), WorkStopped);
        EXPECT_EQ(ran.load(), 1);
    }
}

TEST(WorkerPool, KnowsTheProcessorsItMayUse) {
    EXPECT_GE(WorkerPool::availableProcessors(), 1u);
}

}  // namespace
}  // namespace tamrel
