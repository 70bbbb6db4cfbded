/*
 * Reports on the console when a pool runs fewer threads than requested, and adapts a pool's
 * forEach to the callable that work on trees takes.
 */
#include "commands/PoolStart.h"

#include <functional>
#include <string>

namespace tamrel {

void warnOfThreadsNotStarted(const WorkerPool& pool, Console& console) {
    if (pool.size() == pool.requested()) {
        return;
    }
    console.warn("could start only " + std::to_string(pool.size()) + " of the " +
                 std::to_string(pool.requested()) + " threads asked for (" + pool.startFailure() +
                 "); working with " + std::to_string(pool.size()));
}

TreeTasks treeTasksOf(WorkerPool& pool) {
    // Holds just the reference; count and task pass unchanged to forEach.
    return [&pool](std::size_t count, const std::function<void(std::size_t)>& task) {
        pool.forEach(count, task);
    };
}

}  // namespace tamrel
