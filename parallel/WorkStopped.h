#pragma once

#include <stdexcept>

namespace tamrel {

// Thrown by the work of a pool that was asked to stop (WorkerPool::requestStop): the work was
// left half done, and what it was making is to be thrown away.
class WorkStopped : public std::runtime_error {
  public:
    WorkStopped() : std::runtime_error("the work was stopped before it was done") {}
};

}  // namespace tamrel
