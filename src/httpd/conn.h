#pragma once
// Internals shared by the HTTP/1.1 and HTTP/2 connection code: one client
// connection on its loop, its deadline timer, and fiber-waiting streams
// that Beast's synchronous reads and writes can use.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>

#include "httpd/fiber.h"
#include "httpd/httpd.h"
#include "httpd/sockread.h"

namespace zaro::httpd::detail {

using Clock = std::chrono::steady_clock;

// Whether a client at this address is on this host: loopback, one of the
// host's own addresses, or on the network of an interface that is lo, a
// bridge or a veth (a container, say). File replies to such a client are
// copied rather than sent from the file (see writeFilePart).
bool peerOnThisHost(const boost::asio::ip::address& peer);
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

// One client connection. Its single deadline covers whatever it waits for
// now (the request, the reply, the next request); when it passes, the
// socket is shut down, which ends every wait on it. The timer is re-armed
// lazily, so moving the deadline later costs no system call.
struct Conn : std::enable_shared_from_this<Conn> {
    Conn(Loop& l, boost::asio::ip::tcp::socket s) : loop(l), sock(std::move(s)), timer(l.ioc) {}
    ~Conn();
    Loop& loop;
    boost::asio::ip::tcp::socket sock;
    std::unique_ptr<TlsStream> tls;
    boost::asio::steady_timer timer;
    std::string remoteIP;
    std::string client;             // clientKey(remoteIP): the key of its shares
    boost::asio::ip::address peer;  // the client's address (IPv4 unmapped)
    // The client is on this host (peerOnThisHost), learnt when first asked.
    bool localPeer() {
        if (local_ < 0) local_ = peerOnThisHost(peer) ? 1 : 0;
        return local_ == 1;
    }
    Clock::time_point accepted = Clock::now();
    Clock::time_point deadline = Clock::time_point::max();
    bool expired = false;  // the deadline passed and the socket was shut down
    bool ended = false;
    std::function<void()> onEnd;  // run once by the destructor
    std::string wbuf;             // a reply's head (and small body) being written
    int rcvLowat = 1;             // the socket's SO_RCVLOWAT (see PlainIo::readBody)

    void expireIn(std::chrono::milliseconds d) { expireAt(Clock::now() + d); }
    void expireAt(Clock::time_point t);
    void noDeadline() { deadline = Clock::time_point::max(); }
    // Ends every read and write on the connection now.
    void cut();

private:
    int8_t local_ = -1;
    bool armed_ = false;
    Clock::time_point armedAt_{};
    void arm(Clock::time_point t);
    void armTimer();
};

// A plain socket (non-blocking) as a Beast sync stream: each read or write
// is tried at once and waited for in the fiber only when not ready.
struct PlainIo : SyncStreamBase<PlainIo> {
    using SyncStreamBase::read_some;
    using SyncStreamBase::write_some;
    static constexpr bool kPlain = true;
    explicit PlainIo(Conn& conn) : c(conn) {}
    Conn& c;
    template <typename Buffers>
    std::size_t read_some(const Buffers& b, boost::system::error_code& ec);
    template <typename Buffers>
    std::size_t write_some(const Buffers& b, boost::system::error_code& ec);
    // Waits until the socket takes more bytes; false when it never will.
    bool waitWritable();
    // Reads request body bytes straight into b (left: what the body still
    // holds): tried at once, as more is usually there, and waited for in
    // the fiber when not. A reader asking for large pieces (kBulkRead or
    // more) gets them: the socket then reports readiness only once that
    // much is in (SO_RCVLOWAT, at most what the body still holds), so a
    // fast upload is read in few large reads with few wake-ups.
    std::size_t readBody(char* b, std::size_t n, uint64_t left, boost::system::error_code& ec);
    // Waits until bytes have arrived, without reading them: how many are
    // there; eof when the peer has ended. The socket wakes once `most` (what
    // the reader takes, at most kBulkRead) are there, so a reader that takes
    // a whole small body at once is woken once, for all of it.
    std::size_t arrived(boost::beast::flat_buffer& buf, std::size_t most, boost::system::error_code& ec);
    // Bytes there to be read now, without waiting.
    std::size_t queued();
    // Back to readiness on every byte (the next request's head).
    void plainLowat();
    static constexpr std::size_t kBulkRead = 256 << 10;

private:
    void setLowat(int bytes);
};

// The TLS stream of a connection as a Beast sync stream.
struct TlsIo : SyncStreamBase<TlsIo> {
    using SyncStreamBase::read_some;
    using SyncStreamBase::write_some;
    static constexpr bool kPlain = false;
    explicit TlsIo(Conn& conn) : c(conn) {}
    Conn& c;
    template <typename Buffers>
    std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
        auto [e, n] = await([&](auto h) { c.tls->async_read_some(b, std::move(h)); });
        ec = c.expired && e ? boost::asio::error::timed_out : e;
        return n;
    }
    template <typename Buffers>
    std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
        auto [e, n] = await([&](auto h) { c.tls->async_write_some(b, std::move(h)); });
        ec = c.expired && e ? boost::asio::error::timed_out : e;
        return n;
    }
    std::size_t readBody(char* b, std::size_t n, uint64_t, boost::system::error_code& ec) {
        return read_some(boost::asio::buffer(b, n), ec);
    }
    // Waits until bytes have arrived: a record is decrypted by reading its
    // first byte (kept in buf for the reader); what is decrypted and that
    // byte are what have arrived.
    std::size_t arrived(boost::beast::flat_buffer& buf, std::size_t, boost::system::error_code& ec) {
        ec = {};
        SSL* ssl = c.tls->native_handle();
        if (int pending = SSL_pending(ssl); pending > 0) return static_cast<std::size_t>(pending);
        std::size_t n = read_some(buf.prepare(1), ec);
        if (ec) return 0;
        if (n == 0) {
            ec = boost::asio::error::eof;
            return 0;
        }
        buf.commit(n);
        return n + static_cast<std::size_t>(std::max(SSL_pending(ssl), 0));
    }
    std::size_t queued() { return static_cast<std::size_t>(std::max(SSL_pending(c.tls->native_handle()), 0)); }
    void plainLowat() {}
};

// The loop's own read: tried at once unless the last read left the socket
// empty, and otherwise queued for its next readiness without a further
// system call.
template <typename Buffers>
std::size_t PlainIo::read_some(const Buffers& b, boost::system::error_code& ec) {
    // A connection already cut gets no new wait: its socket may report
    // nothing more (its end came before), and the wait would never end.
    if (c.expired || c.ended) {
        ec = c.expired ? boost::asio::error::timed_out : boost::asio::error::operation_aborted;
        return 0;
    }
    auto [e, n] = awaitRead(c.sock, b);
    if (c.expired) {
        ec = boost::asio::error::timed_out;
        return 0;
    }
    ec = e;
    return n;
}

template <typename Buffers>
std::size_t PlainIo::write_some(const Buffers& b, boost::system::error_code& ec) {
    for (;;) {
        std::size_t n = c.sock.write_some(b, ec);
        if (ec != boost::asio::error::would_block) return n;
        if (!waitWritable()) {
            ec = c.expired ? boost::asio::error::timed_out : boost::asio::error::operation_aborted;
            return 0;
        }
    }
}

// After a reply that left request bytes unread: stop sending, then read
// (and drop) what is still on the way for a moment, at most kLingerBytes,
// so the peer gets the reply instead of a reset.
inline constexpr std::size_t kLingerBytes = 4 << 20;
void lingerClose(Conn& c);

// Fills in the decoded path, answers unclean paths with the redirect, runs
// the handler and turns its exceptions into a 500.
Response dispatch(const Handler& handler, Request& req, const Config& cfg);

// False when the request's framing is in doubt: Host missing (HTTP/1.1) or
// repeated, or a transfer coding other than one "chunked".
bool framingSound(const boost::beast::http::request_header<>& msg);

// Serves one HTTP/2 connection over its established TLS stream, each
// stream on a fiber of its own.
void serveHttp2(Conn& conn, const Config& cfg, const Handler& handler);

}  // namespace zaro::httpd::detail
