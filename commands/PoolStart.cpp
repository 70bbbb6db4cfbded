#include "commands/PoolStart.h"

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

}  // namespace tamrel
