#pragma once

#include <stdexcept>
#include <string>

namespace tamrel {

// A command line that cannot be run as given: the command reports it in one line and exits
// with status 2.
class UsageError : public std::runtime_error {
  public:
    explicit UsageError(const std::string& problem) : std::runtime_error(problem) {}
};

}  // namespace tamrel
