#pragma once
// The client side of the HTTP core: TCP dialing with a time limit, a GET
// that only wants the status (libcurl, http and https only), and a pool of
// kept-alive HTTP/1.1 connections to backends (Beast's parser) whose
// replies stream back as an httpd::Response.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.h"
#include "httpd/httpd.h"

namespace zaro::httpd {

// Splits "host:port" by the usual rules: an IPv6 host in brackets, exactly
// one port after the last colon (it may be empty). nullopt when the text is
// no such pair ("a:b:c", "web", "[::1").
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// The same split as views into hostport.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPortView(std::string_view hostport);
// "host:port", with an IPv6 address in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

// A connected blocking TCP socket, or Error("dial tcp HOST:PORT: ...").
UniqueFd dialTcp(const std::string& host, const std::string& port, std::chrono::milliseconds limit);

// GET url, following redirects, within limit; the final status, read from
// the final answer's head (its body is never read), or Error when no such
// head arrived ("Get \"url\": ...").
long httpGetStatus(const std::string& url, std::chrono::milliseconds limit);

// A request on its way to a backend.
struct OutgoingRequest {
    std::string method;
    std::string target;  // path and query
    Headers headers;     // end-to-end headers only; framing is added here
    BodySource body;     // none: no body
    std::optional<int64_t> bodyLength;  // unknown length goes out chunked
};

class ClientPool {
public:
    struct Limits {
        std::chrono::milliseconds connect{30000};
        std::chrono::milliseconds header{120000};  // from the request sent to the reply's head
        std::chrono::milliseconds bodyIdle{120000};  // between reads of the reply's body
    };
    // Idle connections are kept per event loop (each loop its own share,
    // at least 64 per host) and off the loops in one shared list.
    explicit ClientPool(std::size_t idlePerHost = 1024);
    ~ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    // Sends the request to host:port on a kept-alive connection when one is
    // idle, and returns the reply with its headers as sent and its body in
    // Response::stream (none for HEAD, 204 and 304), or in its parts when
    // a small body came whole with the head. The connection goes back to
    // the pool once the body has been read to its end. Throws Error when
    // no reply head arrives.
    Response send(const std::string& host, const std::string& port, OutgoingRequest& req, const Limits& limits);

    struct Impl;  // shared with replies still being read

private:
    std::shared_ptr<Impl> impl_;
};

// A backend connection that switched protocols (101), with the bytes the
// backend sent after its reply head.
struct Switched {
    UniqueFd fd;
    std::string early;
};
// Sends an upgrade request on a connection of its own and reads the reply
// head. Any reply but 101 comes back as from ClientPool::send (and the
// connection is closed after it); a 101 comes back without a body and with
// the connection in switched. Throws Error when no reply head arrives.
Response sendUpgrade(UniqueFd fd, OutgoingRequest& req, const ClientPool::Limits& limits,
                     std::optional<Switched>& switched);

}  // namespace zaro::httpd
