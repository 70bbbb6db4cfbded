#pragma once

#include <string>

namespace tamrel {

// The labeller's web server as the program holds it: LabelServer, made by the module that
// LabelServerModule loads.
class PageServer {
  public:
    virtual ~PageServer() = default;

    // The address to open: the server's origin with the session's token.
    virtual std::string address() const = 0;
    // Answers requests on a thread of its own until stop().
    virtual void start() = 0;
    // Stops answering, after the requests being answered.
    virtual void stop() = 0;
};

}  // namespace tamrel
