#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "labeller/PageServer.h"

namespace httplib {
class Server;
}

namespace tamrel {

class LabelService;

// The labeller's web server: the page built into it and the session's API, for the one person
// who holds the session's token. The program loads it as a module of its own
// (LabelServerModule).
//
// Every request must carry the token: in the address (`?token=`), which the page's first visit
// turns into a cookie, in that cookie, or in the X-Tamrel-Token header; it is compared in
// constant time. The Host header must name the server's own address, so that a page of another
// site cannot reach it under a name of its own that resolves to the loopback; every request
// that changes something must come with an Origin that is the server's. Pictures are served
// by their index in the session, never by a path from the request. Bodies, strokes and labels
// are capped, and a request refused is answered with its 4xx status and a line of why.
class LabelServer final : public PageServer {
  public:
    // The largest body of a request.
    static constexpr std::size_t largestBody = std::size_t{2} << 20;

    // Listens on `host`:`port` (a free port for 0) for `session`, which must outlive the
    // server. `threads` requests are answered at a time at least. Throws std::runtime_error
    // when the address cannot be bound.
    LabelServer(LabelService& session, const std::string& host, unsigned port, unsigned threads);
    ~LabelServer() override;
    LabelServer(const LabelServer&) = delete;
    LabelServer& operator=(const LabelServer&) = delete;

    unsigned getPort() const { return port; }
    const std::string& getToken() const { return token; }
    // "http://HOST:PORT", the server's origin.
    std::string origin() const;
    // The address to open: the origin with the token.
    std::string address() const override;

    // Answers requests on a thread of its own until stop().
    void start() override;
    // Stops answering, after the requests being answered; the session is then as the last
    // answer left it.
    void stop() override;

  private:
    void route();

    LabelService& session;
    std::string host;
    unsigned port = 0;
    std::string token;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
};

}  // namespace tamrel
