#pragma once

#include <memory>

#include "parallel/WorkerPool.h"

namespace tamrel::python {

// The pool of a call, lent by poolFor and handed back when the call ends.
struct PoolReturn {
    void operator()(WorkerPool* pool) const;
};
using LentPool = std::unique_ptr<WorkerPool, PoolReturn>;

// A pool of `threads` threads for one call. Starting them takes a millisecond and more, which
// would count in every call: the pool of the last call that ended is kept, idle, for the next
// call of the same thread count, and lent to one call at a time (a call made meanwhile, from
// another thread, gets a pool of its own). A pool whose work was asked to stop is not kept. In
// a child process made by fork, whose pool threads did not come along, the pool kept by the
// parent is let go without being used or ended.
LentPool poolFor(unsigned threads);

}  // namespace tamrel::python
