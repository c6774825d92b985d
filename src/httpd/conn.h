#pragma once
// Internals shared by the HTTP/1.1 and HTTP/2 connection loops.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>

#include "httpd/httpd.h"

namespace zaro::httpd::detail {

using Clock = std::chrono::steady_clock;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

// One connection as the watchdog sees it: when its deadline passes, the
// socket is shut down, which ends any blocking read or write on it.
struct Conn {
    int fd = -1;
    std::string remoteIP;
    std::atomic<int64_t> deadline{0};  // steady-clock milliseconds; 0: none
    void expireIn(std::chrono::milliseconds d) {
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
        deadline.store((now + d).count());
    }
    void expireAt(int64_t ms) { deadline.store(ms); }
    static int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    }
};

// Fills in the decoded path, answers unclean paths with the redirect, runs
// the handler and turns its exceptions into a 500.
Response dispatch(const Handler& handler, Request& req, const Config& cfg);

// False when the request's framing is in doubt: Host missing (HTTP/1.1) or
// repeated, or a transfer coding other than one "chunked".
bool framingSound(const boost::beast::http::request_header<>& msg);

// Serves one HTTP/2 connection over an established TLS stream.
void serveHttp2(TlsStream& stream, Conn& conn, const Config& cfg, const Handler& handler);

}  // namespace zaro::httpd::detail
