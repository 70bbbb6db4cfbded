/*
 * Answers a browser page's HTTP requests for one labelling session, handing the work to
 * LabelService and sending back its JSON or PNG results. The constructor makes a fresh token,
 * registers the routes and binds the port; start() then listens on a thread of its own, and
 * stop(), which the destructor calls too, ends and joins it. A request first passes the checks of
 * Host, token and Origin, then reaches a handler wrapped by answered(), which turns exceptions
 * into status codes.
 */
#include "labeller/LabelServer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "io/FileError.h"
#include "labeller/LabelService.h"
#include "labeller/RequestError.h"
#include "labeller/WebAssets.h"

namespace tamrel {

namespace {

constexpr const char* tokenHeader = "X-Tamrel-Token";

// 32 random bytes as hexadecimal, from the system's source of randomness.
std::string freshToken() {
    std::random_device source;
    std::string text;
    for (int i = 0; i < 32; ++i) {
        char pair[3];
        // The mask keeps one byte, so the text is always two digits and the NUL, which fill pair
        // exactly; 32 rounds give 64 characters.
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(source() & 0xff));
        text += pair;
    }
    return text;
}

// Whether two texts are the same, in a time that does not depend on where they differ.
bool sameSecret(const std::string& given, const std::string& secret) {
    // Leaving early here shows no more than the length, which is 64 for every token.
    if (given.size() != secret.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        // Collects differing bits without leaving the loop; the result is zero only when every
        // byte matches.
        difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
    }
    return difference == 0;
}

// The value of cookie `name` in a Cookie header, or nothing.
std::string cookieValue(const std::string& header, const std::string& name) {
    std::size_t start = 0;
    while (start < header.size()) {
        std::size_t end = header.find(';', start);
        if (end == std::string::npos) {
            end = header.size();
        }
        std::string pair = header.substr(start, end - start);
        // Drops the space that follows a semicolon: "a=1; b=2" is cut into "a=1" and " b=2". A
        // piece of spaces only becomes empty and matches nothing.
        pair.erase(0, pair.find_first_not_of(' '));
        // The "=" is part of the comparison, so that a name ending in 80 does not match a cookie
        // whose name ends in 8080.
        if (pair.compare(0, name.size() + 1, name + "=") == 0) {
            return pair.substr(name.size() + 1);
        }
        start = end + 1;
    }
    return {};
}

void refuse(httplib::Response& response, int status, const std::string& reason) {
    response.status = status;
    response.set_content(reason + "\n", "text/plain; charset=utf-8");
}

void answerJson(httplib::Response& response, const nlohmann::json& json) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(json.dump(), "application/json");
}

nlohmann::json bodyJson(const httplib::Request& request) {
    // With exceptions turned off, broken JSON comes back as a discarded value and is answered with
    // 400; a parse exception would end in answered() as a 500.
    nlohmann::json json = nlohmann::json::parse(request.body, nullptr, false);
    if (json.is_discarded()) {
        throw RequestError(400, "the body is not JSON");
    }
    return json;
}

// A whole number of the path, as its pattern matched it.
std::size_t pathNumber(const httplib::Request& request, std::size_t i) {
    const std::string text = request.matches[static_cast<int>(i)].str();
    // The routes match \d+, so the text holds digits only. Nine of them reach at most 999999999,
    // which stoul can read and which still fits the int and 32-bit casts that callers make.
    if (text.size() > 9) {
        throw RequestError(404, "no such number: " + text.substr(0, 20));
    }
    return static_cast<std::size_t>(std::stoul(text));
}

// Runs a handler, turning what it throws into an answer of one line.
template <typename Handler>
httplib::Server::Handler answered(Handler handler) {
    // The handler is copied into the returned function, since the server calls that long after
    // this call has ended. The catch for std::bad_alloc must stay ahead of the one for
    // std::exception, its base class, or running out of memory would be answered with 500 instead
    // of 503.
    return [handler](const httplib::Request& request, httplib::Response& response) {
        try {
            handler(request, response);
        } catch (const RequestError& error) {
            refuse(response, error.getStatus(), error.what());
        } catch (const FileError& error) {
            refuse(response, 500, error.what());
        } catch (const std::bad_alloc&) {
            refuse(response, 503, "out of memory");
        } catch (const std::exception& error) {
            refuse(response, 500, error.what());
        }
    };
}

}  // namespace

LabelServer::LabelServer(LabelService& session, const std::string& host, unsigned port,
                         unsigned threads)
    : session(session),
      host(host),
      token(freshToken()),
      server(std::make_unique<httplib::Server>()) {
    // A page keeps several connections open; enough threads that idle ones do not hold up
    // the others. The work itself shares the session's pool.
    const std::size_t answering = std::max<std::size_t>(threads, 4) + 8;
    // With threads at 2 this makes 4 + 8 = 12 threads, with 16 it makes 24. The server owns the
    // pool that the function returns and deletes it.
    server->new_task_queue = [answering] { return new httplib::ThreadPool(answering); };
    server->set_payload_max_length(largestBody);
    // Answers go out as they are written, not held back for the acknowledgement of the last.
    server->set_tcp_nodelay(true);
    // Ten seconds and no microseconds: a client that stalls in the middle of a request or an
    // answer gives its thread back after that.
    server->set_read_timeout(10, 0);
    server->set_write_timeout(10, 0);
    // The port may not be known yet at this point. The handlers read it through this when a
    // request comes, by which time the constructor has set it.
    route();
    // Binding here and not in start() means that a port in use is reported by the constructor, and
    // that address() is right before the server listens. Port 0 lets the system choose a free one,
    // which is kept for origin() and the cookie's name.
    if (port == 0) {
        const int bound = server->bind_to_any_port(host);
        if (bound <= 0) {
            throw std::runtime_error("label: cannot listen on " + host);
        }
        this->port = static_cast<unsigned>(bound);
    } else {
        if (!server->bind_to_port(host, static_cast<int>(port))) {
            throw std::runtime_error("label: cannot listen on " + host + ":" +
                                     std::to_string(port) + "; is it in use?");
        }
        this->port = port;
    }
}

// The listening thread uses this object, so it has to end before the members go; destroying a
// std::thread that is still joinable would also end the process.
LabelServer::~LabelServer() {
    stop();
}

std::string LabelServer::origin() const {
    const bool six = host.find(':') != std::string::npos;
    return "http://" + (six ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Holds the token, so anyone who has this address can open the session.
std::string LabelServer::address() const {
    return origin() + "/?token=" + token;
}

void LabelServer::start() {
    // Set once listening ends for whatever reason, so that the loop below does not wait forever
    // when it fails at once. It is shared because both the thread and this function use it.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    listener = std::thread([this, ended] {
        server->listen_after_bind();
        *ended = true;
    });
    // Until the server listens, stop() could not stop it: it would begin after.
    while (!server->is_running() && !*ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void LabelServer::stop() {
    // False before start() and after an earlier stop(), so the destructor can follow an explicit
    // stop(). Stopping the server makes listen_after_bind return, which the join waits for.
    if (listener.joinable()) {
        server->stop();
        listener.join();
    }
}

void LabelServer::route() {
    // Runs ahead of the routes: Handled ends the request with the refusal already written,
    // Unhandled passes it on. Page files go through the same checks as the API, so even the first
    // page needs the token.
    server->set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            using Result = httplib::Server::HandlerResponse;
            const std::string own = origin();
            const std::string authority = own.substr(std::string("http://").size());
            std::vector<std::string> names = {authority};
            // A browser sends the name that the user typed, so a server on a loopback address also
            // has to answer to localhost.
            if (host == "127.0.0.1" || host == "::1") {
                names.push_back("localhost:" + std::to_string(port));
            }
            const std::string requestHost = request.get_header_value("Host");
            // A page of another site whose name is made to resolve to this address still sends its
            // own name as Host, and is turned away here whatever else it carries.
            if (std::find(names.begin(), names.end(), requestHost) == names.end()) {
                refuse(response, 403,
                       "the Host header '" + requestHost.substr(0, 100) +
                           "' is not this server's address " + authority);
                return Result::Handled;
            }
            // Browsers do not keep cookies apart by port, so the port in the name stops two
            // labellers on one host from replacing each other's token.
            const std::string cookieName = "tamrel_token_" + std::to_string(port);
            std::string given = request.get_header_value(tokenHeader);
            bool fromAddress = false;
            // The header wins over the cookie, and the cookie over the address. Only the first one
            // found is compared, so a wrong header is refused even when the cookie is right.
            if (given.empty()) {
                given = cookieValue(request.get_header_value("Cookie"), cookieName);
            }
            if (given.empty() && request.has_param("token")) {
                given = request.get_param_value("token");
                fromAddress = true;
            }
            if (given.empty()) {
                refuse(response, 401, "no token: open the address that tamrel label printed");
                return Result::Handled;
            }
            if (!sameSecret(given, token)) {
                refuse(response, 403, "wrong token: open the address that tamrel label printed");
                return Result::Handled;
            }
            // Browsers may leave Origin out of a GET or HEAD, so it is asked for with the other
            // methods only.
            if (request.method != "GET" && request.method != "HEAD") {
                const std::string from = request.get_header_value("Origin");
                // On a loopback address names.back() is the localhost form; otherwise it is the
                // authority again, and the second comparison repeats the first.
                if (from != own && from != "http://" + names.back()) {
                    refuse(response, 403,
                           from.empty() ? "a change must come with the Origin header"
                                        : "the Origin '" + from.substr(0, 100) +
                                              "' is not this server's " + own);
                    return Result::Handled;
                }
            }
            // The first visit trades the token in the address for a cookie, which the page's later
            // requests carry by themselves. HttpOnly hides it from scripts, and SameSite=Strict
            // keeps the browser from sending it with requests that other sites start.
            if (fromAddress) {
                response.set_header(
                    "Set-Cookie", cookieName + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
            }
            return Result::Unhandled;
        });
    // No page of another site may frame this one, nor may a browser read an answer as another
    // kind of file than it says.
    server->set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
        response.set_header("X-Content-Type-Options", "nosniff");
        response.set_header("X-Frame-Options", "DENY");
        response.set_header(
            "Content-Security-Policy",
            "default-src 'self'; img-src 'self' data: blob:; frame-ancestors 'none'");
        response.set_header("Referrer-Policy", "no-referrer");
    });
    server->set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& request, httplib::Response& response) {
            // A refusal that already has its text is left as it is; this fills in errors that the
            // server library raises by itself, such as a body over the limit or a path without a
            // route.
            if (response.body.empty()) {
                if (response.status == 413) {
                    refuse(response, 413,
                           "the body is larger than " + std::to_string(largestBody) + " bytes");
                } else if (response.status == 404) {
                    refuse(response, 404, "nothing at " + request.path.substr(0, 200));
                } else {
                    refuse(response, response.status, "the request cannot be answered");
                }
            }
            return httplib::Server::HandlerResponse::Handled;
        }));

    // The page's own files.
    const auto page = [](const httplib::Request& request, httplib::Response& response) {
        const std::string name = request.path == "/" ? "/index.html" : request.path;
        const WebFile* found = findWebFile(name);
        if (found == nullptr) {
            throw RequestError(404, "nothing at " + request.path.substr(0, 200));
        }
        // The browser may keep the file but has to ask again before using it.
        response.set_header("Cache-Control", "no-cache");
        response.set_content(reinterpret_cast<const char*>(found->data), found->size,
                             found->contentType);
    };
    server->Get("/", answered(page));
    // One name in lower-case letters and one of three endings: "/page.js" matches, while a path
    // with a second slash or with ".." does not. findWebFile still decides whether the file
    // exists.
    server->Get(R"(/[a-z]+\.(js|css|html))", answered(page));

    server->Get("/api/state",
                answered([this](const httplib::Request&, httplib::Response& response) {
                    answerJson(response, session.state());
                }));
    server->Get(R"(/api/images/(\d+)/strokes)",
                answered([this](const httplib::Request& request, httplib::Response& response) {
                    answerJson(response, session.strokesOf(pathNumber(request, 1)));
                }));
    server->Get(R"(/api/images/(\d+)/suggestions)",
                answered([this](const httplib::Request& request, httplib::Response& response) {
                    answerJson(response, session.suggestions(pathNumber(request, 1)));
                }));
    // The groups are the image, the kind of tile and three numbers:
    // "/api/images/0/tiles/abc/3/1/2.png" gives 0, "abc", 3, 1 and 2.
    server->Get(
        R"(/api/images/(\d+)/tiles/([a-z]+)/(\d+)/(\d+)/(\d+)\.png)",
        answered([this](const httplib::Request& request, httplib::Response& response) {
            std::uint32_t label = 0;
            if (request.has_param("label")) {
                const std::string text = request.get_param_value("label");
                // Checked before stoul, which would accept a sign or leading spaces and throw on
                // text without digits. Three digits still allow 256 to 999, which the next check
                // refuses. Without the parameter the label is 0.
                if (text.empty() || text.size() > 3 ||
                    text.find_first_not_of("0123456789") != std::string::npos) {
                    throw RequestError(400, "label must be a number from 0 to 255");
                }
                label = static_cast<std::uint32_t>(std::stoul(text));
                if (label > 255) {
                    throw RequestError(400, "label must be a number from 0 to 255");
                }
            }
            const std::vector<unsigned char> png = session.tile(
                pathNumber(request, 1), request.matches[2].str(),
                static_cast<int>(pathNumber(request, 3)), static_cast<int>(pathNumber(request, 4)),
                static_cast<int>(pathNumber(request, 5)), label);
            // A tile of a given version never changes; the page asks for it by version.
            response.set_header("Cache-Control",
                                request.has_param("v") ? "private, max-age=3600" : "no-store");
            response.set_content(reinterpret_cast<const char*>(png.data()), png.size(),
                                 "image/png");
        }));

    // Wraps an operation on the session as a POST handler. The body is parsed before the operation
    // runs, so a request that is not JSON changes nothing; saving and classifying ignore the
    // body's content but still need one that parses, such as "{}".
    const auto change = [](auto operation) {
        return answered([operation](const httplib::Request& request, httplib::Response& response) {
            answerJson(response, operation(request, bodyJson(request)));
        });
    };
    server->Post("/api/strokes",
                 change([this](const httplib::Request&, const nlohmann::json& body) {
                     return session.addStroke(body);
                 }));
    server->Post("/api/undo", change([this](const httplib::Request&, const nlohmann::json& body) {
                     return session.undo(body);
                 }));
    server->Post("/api/labels", change([this](const httplib::Request&, const nlohmann::json& body) {
                     return session.addLabel(body);
                 }));
    server->Post(R"(/api/labels/(\d+))",
                 change([this](const httplib::Request& request, const nlohmann::json& body) {
                     return session.changeLabel(static_cast<std::uint32_t>(pathNumber(request, 1)),
                                                body);
                 }));
    server->Post("/api/save", change([this](const httplib::Request&, const nlohmann::json&) {
                     return session.saveModel();
                 }));
    server->Post("/api/classify-all",
                 change([this](const httplib::Request&, const nlohmann::json&) {
                     return session.classifyAll();
                 }));
}

}  // namespace tamrel
