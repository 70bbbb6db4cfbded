#pragma once

#include "commands/Console.h"
#include "forest/TreeTasks.h"
#include "parallel/WorkerPool.h"

namespace tamrel {

// The most threads a command works with.
constexpr unsigned maxThreads = 1024;

// Warns, in one line, when `pool` runs fewer threads than were asked for because the system
// would not start more; the command goes on with those it has.
void warnOfThreadsNotStarted(const WorkerPool& pool, Console& console);

// The work on a forest's trees shared out over the threads of `pool`, which must outlive what
// it is given to.
TreeTasks treeTasksOf(WorkerPool& pool);

}  // namespace tamrel
