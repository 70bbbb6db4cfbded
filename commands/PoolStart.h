#pragma once

#include "commands/Console.h"
#include "parallel/WorkerPool.h"

namespace tamrel {

// The most threads a command works with.
constexpr unsigned maxThreads = 1024;

// Warns, in one line, when `pool` runs fewer threads than were asked for because the system
// would not start more; the command goes on with those it has.
void warnOfThreadsNotStarted(const WorkerPool& pool, Console& console);

}  // namespace tamrel
