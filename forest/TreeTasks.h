#pragma once

#include <cstddef>
#include <functional>

namespace tamrel {

// Runs task(i) for every i below `count`, in any order and on any threads, and returns once all
// have run: how the forest's code has work on its trees shared out, on the threads of a pool,
// say, without depending on threads itself. An empty one stands for running the tasks in order
// on the calling thread.
using TreeTasks =
    std::function<void(std::size_t count, const std::function<void(std::size_t)>& task)>;

// Runs `task` for every i below `count` with `tasks`, or in order when `tasks` is empty.
inline void runTreeTasks(const TreeTasks& tasks, std::size_t count,
                         const std::function<void(std::size_t)>& task) {
    if (tasks) {
        tasks(count, task);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        task(i);
    }
}

}  // namespace tamrel
