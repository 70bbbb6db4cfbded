#pragma once

#include <stdexcept>
#include <string>

namespace tamrel {

// A request that the labeller refuses: the HTTP status to answer with (4xx) and one line of why.
class RequestError : public std::runtime_error {
  public:
    RequestError(int status, const std::string& reason)
        : std::runtime_error(reason), status(status) {}

    int getStatus() const { return status; }

  private:
    int status;
};

}  // namespace tamrel
