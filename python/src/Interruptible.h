#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <pybind11/pybind11.h>

#include "parallel/WorkerPool.h"

namespace tamrel::python {

// How often the calling thread looks for signals while the work runs.
constexpr std::chrono::milliseconds signalCheckInterval{50};

// Runs `work`, whose threads are those of `pool`, on a thread of its own, without the GIL, and
// returns what it returns or throws what it throws. Meanwhile the calling thread takes the GIL
// back every signalCheckInterval to run Python's signal handlers (PyErr_CheckSignals, which
// acts on the main thread only): when one raises, as the handler of SIGINT raises
// KeyboardInterrupt on Ctrl-C, the pool is asked to stop, the work ends at its next task, and
// that exception is raised here once the work has ended, whatever the work made. The work must
// not touch Python objects; the arrays it reads must be held by the caller.
template <typename Work>
auto runInterruptibly(WorkerPool& pool, Work&& work) -> decltype(work()) {
    namespace py = pybind11;
    using Result = decltype(work());
    const auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Work>(work));
    std::future<Result> done = task->get_future();
    std::optional<py::error_already_set> raised;
    {
        const py::gil_scoped_release released;
        std::thread worker;
        try {
            worker = std::thread([task] { (*task)(); });
        } catch (const std::system_error&) {
            // No thread to spare: the work runs here, and cannot be interrupted.
            (*task)();
        }
        while (worker.joinable() &&
               done.wait_for(signalCheckInterval) != std::future_status::ready) {
            const py::gil_scoped_acquire held;
            if (!raised && PyErr_CheckSignals() != 0) {
                raised.emplace();
                pool.requestStop();
            }
        }
        if (worker.joinable()) {
            worker.join();
        }
    }
    if (raised) {
        throw *raised;
    }
    return done.get();
}

}  // namespace tamrel::python
