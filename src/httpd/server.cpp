// The listener, the fixed set of loop threads, connection limits and
// deadlines, periodic tasks, and the HTTP/1.1 connection loop.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/sendfile.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/error.h"
#include "base/fs.h"
#include "base/host.h"
#include "base/terminal.h"
#include "base/text.h"
#include "httpd/chunked.h"
#include "httpd/conn.h"
#include "httpd/head.h"
#include "httpd/httpd.h"

namespace zaro::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;
using detail::Clock;
using detail::Conn;
using detail::Fiber;
using detail::Loop;

struct Certificate {
    X509* leaf = nullptr;
    STACK_OF(X509)* chain = nullptr;
    EVP_PKEY* key = nullptr;
    Certificate() = default;
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
    ~Certificate() {
        X509_free(leaf);
        sk_X509_pop_free(chain, X509_free);
        EVP_PKEY_free(key);
    }
};


namespace detail {

namespace {

Response plainError(int status, const std::string& msg) {
    Response r(status);
    r.set("Content-Type", "text/plain; charset=utf-8");
    r.set("X-Content-Type-Options", "nosniff");
    r.body(msg + "\n");
    return r;
}

}  // namespace

Response dispatch(const Handler& handler, Request& req, const Config& cfg) {
    std::string_view t = req.target;
    if (text::startsWith(t, "http://") || text::startsWith(t, "https://")) {
        auto s = t.find("//") + 2;
        auto slash = t.find('/', s);
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    auto q = t.find('?');
    std::string_view rawPath = t.substr(0, q);
    req.rawQuery = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
    auto path = percentDecode(rawPath);
    if (!path || path->find('\0') != std::string::npos) {
        Response r = plainError(400, "400 Bad Request");
        r.close = true;
        return r;
    }
    req.path = *path;
    if (cfg.redirectUncleanPaths && req.method != "CONNECT") {
        std::string clean = cleanRequestPath(req.path);
        if (clean != req.path) {
            std::string loc = escapePath(clean);
            if (!req.rawQuery.empty()) loc += "?" + req.rawQuery;
            return redirect(loc, 301);
        }
    }
    try {
        return handler(req);
    } catch (const BodyError&) {
        Response r = plainError(400, "400 Bad Request");
        r.close = true;
        return r;
    } catch (const BodyOverBudget&) {
        Response r = plainError(503, "503 Service Unavailable");
        r.set("Retry-After", "1");
        r.close = true;
        return r;
    } catch (const std::exception&) {
        Response r = plainError(500, "500 Internal Server Error");
        r.close = true;
        return r;
    }
}

bool framingSound(const http::request_header<>& msg) {
    // One Host (and one on every HTTP/1.1 request): a proxy and its backend
    // must not pick different ones.
    std::size_t hosts = msg.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return false;
    // The only transfer coding applied is a lone "chunked"; a list such as
    // "identity, chunked" is read differently by different parsers.
    std::size_t codings = 0;
    for (const auto& f : msg) {
        if (f.name() != http::field::transfer_encoding) continue;
        for (const auto& tok : text::split(std::string(f.value()), ",")) {
            std::string t = text::toLower(text::trimSpace(tok));
            if (t != "chunked" || ++codings > 1) return false;
        }
    }
    return true;
}

}  // namespace detail

namespace detail {

Conn::~Conn() {
    boost::system::error_code ec;
    sock.close(ec);
    if (onEnd) onEnd();
}

void Conn::expireAt(Clock::time_point t) {
    deadline = t;
    if (!armed_ || t < armedAt_) arm(t);
}

void Conn::arm(Clock::time_point t) {
    if (ended) return;
    armed_ = true;
    armedAt_ = t;
    timer.expires_at(t);
    // A connection whose deadline cannot be kept (no memory for the wait)
    // is not kept either.
    try {
        armTimer();
    } catch (const std::exception&) {
        armed_ = false;
        expired = true;
        cut();
        noteRefused("connection deadline: out of memory");
    }
}

void Conn::armTimer() {
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->ended) return;
        self->armed_ = false;
        if (self->deadline == Clock::time_point::max()) return;
        if (self->deadline > Clock::now()) {
            self->arm(self->deadline);
            return;
        }
        self->expired = true;
        self->cut();
    });
}

void Conn::cut() {
    boost::system::error_code ec;
    sock.shutdown(Tcp::socket::shutdown_both, ec);
    sock.cancel(ec);
}

bool PlainIo::waitWritable() {
    if (c.expired || c.ended) return false;  // cut: no new wait (see read_some)
    auto [e, unused] = await([&](auto h) { c.sock.async_wait(asio::socket_base::wait_write, std::move(h)); });
    (void)unused;
    return !e && !c.expired;
}

std::size_t PlainIo::readBody(char* b, std::size_t n, uint64_t left, boost::system::error_code& ec) {
    ec = {};
    if (c.expired) {
        ec = asio::error::timed_out;
        return 0;
    }
    // Tried first even after a short read: a client that ended right after
    // its last bytes sends no further readiness, and only a read sees it.
    const int fd = c.sock.native_handle();
    for (;;) {
        ssize_t r = ::read(fd, b, n);
        if (r > 0) return static_cast<std::size_t>(r);
        if (r == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
    }
    // Never more than the body still holds, or the wait would outlast it.
    uint64_t want = n >= kBulkRead ? std::min<uint64_t>({left, n, kBulkRead}) : 1;
    setLowat(static_cast<int>(std::max<uint64_t>(want, 1)));
    auto [e, k] = awaitRead(c.sock, asio::buffer(b, n), false);
    if (c.expired) {
        ec = asio::error::timed_out;
        return 0;
    }
    ec = e;
    return k;
}

std::size_t PlainIo::arrived(beast::flat_buffer&, std::size_t most, boost::system::error_code& ec) {
    ec = {};
    const int fd = c.sock.native_handle();
    for (;;) {
        if (c.expired) {
            ec = asio::error::timed_out;
            return 0;
        }
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) return static_cast<std::size_t>(queued);
        // Nothing queued: the peer may have ended (a wait would see no new
        // readiness), or nothing has come yet.
        char probe;
        ssize_t r = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r > 0) return 1;
        if (r == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = boost::system::error_code(errno, boost::system::system_category());
            return 0;
        }
        setLowat(static_cast<int>(std::clamp<std::size_t>(most, 1, kBulkRead)));
        auto [e, unused] = await([&](auto h) { c.sock.async_wait(asio::socket_base::wait_read, std::move(h)); });
        (void)unused;
        if (c.expired) {
            ec = asio::error::timed_out;
            return 0;
        }
        if (e) {
            ec = e;
            return 0;
        }
    }
}

std::size_t PlainIo::queued() {
    int queued = 0;
    return ::ioctl(c.sock.native_handle(), FIONREAD, &queued) == 0 && queued > 0 ? static_cast<std::size_t>(queued) : 0;
}

void PlainIo::plainLowat() { setLowat(1); }

void PlainIo::setLowat(int bytes) {
    if (c.rcvLowat == bytes) return;
    // Unset, the reads go on with readiness on every byte.
    if (::setsockopt(c.sock.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) c.rcvLowat = bytes;
}

void lingerClose(Conn& c) {
    boost::system::error_code ec;
    c.sock.shutdown(Tcp::socket::shutdown_send, ec);
    c.expireIn(std::chrono::milliseconds(1000));
    PlainIo io{c};
    io.plainLowat();
    // The bytes are dropped, so every lingering connection of the loop reads
    // into one buffer: refused requests by the thousand cost no buffer each
    // (and it is not in the caller's frame, see serveRequests).
    constexpr std::size_t kBuf = 16384;
    auto& buf = c.loop.lingerBuf;
    if (!buf) buf.reset(new char[kBuf]);
    for (std::size_t total = 0; total < kLingerBytes;) {
        std::size_t n = io.read_some(asio::buffer(buf.get(), kBuf), ec);
        if (ec || n == 0) break;
        total += n;
    }
}

}  // namespace detail

namespace {

using detail::PlainIo;
using detail::TlsIo;

template <typename Io>
void writeAll(Io& s, std::string_view data) {
    asio::write(s, asio::buffer(data.data(), data.size()));
}

// A file part goes out by sendfile(2), driven by the loop. A peer on this
// host (peerOnThisHost: loopback, an address of the host, a container
// behind a bridge or veth) gets it copied through a 64 KiB buffer instead,
// as over TLS: it copies every byte out of the socket anyway, and after our
// copy it finds them in the cache, where after sendfile(2) it would read
// them cold from the page cache itself (on loopback a 64 MiB file goes out
// about 1.6 times as fast copied).
//
// A copy gives the loop back after each kCopyTurn bytes, so the loop's other
// connections get their turn: a socket to a peer on this host takes
// megabytes before it is full, and one large reply kept its siblings waiting
// that long, until their clients ran dry.
constexpr int64_t kCopyTurn = 1 << 20;

template <typename Io>
void writeFilePart(Io& s, const Response::Part& p) {
    int64_t off = p.offset, left = p.length;
    if constexpr (Io::kPlain) {
        if (!s.c.localPeer()) {
            auto [ec, n] = detail::awaitSendfile(s.c.sock, p.fd, off, left);
            (void)n;
            if (s.c.expired) throw Error("write timed out");
            if (ec == asio::error::eof) throw Error("file shrank while sent");
            if (ec) throw Error("sendfile failed: " + ec.message());
            return;
        }
    }
    std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(std::min<int64_t>(left, 1 << 16))]);
    int64_t turn = 0;
    while (left > 0) {
        ssize_t n = ::pread(p.fd, buf.get(), static_cast<size_t>(std::min<int64_t>(left, 1 << 16)), off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Error("file read failed");
        writeAll(s, std::string_view(buf.get(), static_cast<size_t>(n)));
        off += n;
        left -= n;
        turn += n;
        if (turn >= kCopyTurn && left > 0) {
            turn = 0;
            Fiber* f = Fiber::current();
            f->wakeLater();
            f->suspend();
            if (s.c.expired) throw Error("write timed out");
        }
    }
}

bool safeHeader(const std::pair<std::string, std::string>& h) {
    // One pass over the bytes (find_first_of looks each one up in the set).
    auto clean = [](const std::string& t) {
        for (char c : t)
            if (c == '\r' || c == '\n' || c == '\0') return false;
        return true;
    };
    return !h.first.empty() && clean(h.first) && clean(h.second);
}

// A streamed body goes out chunked unless the handler gave its length.
bool sendsChunked(const Response& r, bool head) {
    bool noBody = r.status == 304 || r.status == 204 || r.status < 200;
    return r.stream && !head && !noBody && !r.get("Content-Length");
}

template <typename Io>
void writeStream(Io& s, Response& r, bool chunked) {
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    for (;;) {
        std::size_t n = r.stream(buf.get(), 1 << 16);
        if (n == 0) break;
        if (!chunked) {
            writeAll(s, std::string_view(buf.get(), n));
            continue;
        }
        char size[32];
        int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
        std::array<asio::const_buffer, 3> bufs{asio::buffer(size, static_cast<std::size_t>(len)),
                                               asio::buffer(buf.get(), n), asio::buffer("\r\n", 2)};
        asio::write(s, bufs);
    }
    if (!chunked) return;
    std::string last = "0\r\n";
    if (r.trailers)
        for (const auto& [k, v] : passedTrailers(*r.trailers)) last.append(k).append(": ").append(v).append("\r\n");
    writeAll(s, last + "\r\n");
}

template <typename Io>
void writeResponse(Io& s, Response& r, bool head, bool close, bool chunked = false) {
    // The connection's own buffer, kept between replies unless one made it large.
    std::string& out = s.c.wbuf;
    struct Trim {
        std::string& out;
        ~Trim() {
            if (out.capacity() > (64 << 10)) out = std::string();
        }
    } trim{out};
    out.clear();
    out.reserve(512 + (r.parts.size() == 1 && r.parts[0].fd < 0 ? r.parts[0].data.size() : 0));
    out.append("HTTP/1.1 ").append(std::to_string(r.status)).append(" ").append(statusText(r.status)).append("\r\n");
    bool noBody = r.status == 304 || r.status == 204 || r.status < 200;
    // The framing is the server's: a streamed body's Transfer-Encoding, and
    // the length of a body in parts (or of none given) replace the
    // handler's; then the handler's headers, a Date added when it gave none.
    const bool ownLength = !r.stream && (!r.parts.empty() || std::none_of(r.headers.begin(), r.headers.end(), [](const auto& h) {
                                             return sameHeaderName(h.first, "Content-Length");
                                         }));
    bool dated = false;
    for (const auto& h : r.headers) {
        if (r.stream ? sameHeaderName(h.first, "Transfer-Encoding") : ownLength && sameHeaderName(h.first, "Content-Length"))
            continue;
        // A reply that never has a body has no body framing either (a
        // relayed 204 may carry some).
        if (noBody && (sameHeaderName(h.first, "Content-Length") || sameHeaderName(h.first, "Transfer-Encoding")))
            continue;
        if (!safeHeader(h)) continue;
        dated = dated || sameHeaderName(h.first, "Date");
        out.append(h.first).append(": ").append(h.second).append("\r\n");
    }
    if (r.stream && chunked) out += "Transfer-Encoding: chunked\r\n";
    if (ownLength && !noBody) out.append("Content-Length: ").append(std::to_string(r.bodyLength())).append("\r\n");
    if (!dated) out.append("Date: ").append(httpDate(::time(nullptr))).append("\r\n");
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (head || noBody) {
        writeAll(s, out);
        return;
    }
    if (r.stream) {
        writeAll(s, out);
        writeStream(s, r, chunked);
        return;
    }
    for (const auto& p : r.parts) {
        if (p.fd < 0) {
            out += p.data;
            continue;
        }
        writeAll(s, out);
        out.clear();
        writeFilePart(s, p);
    }
    if (!out.empty()) writeAll(s, out);
}

template <typename Io>
class IoTunnel : public Tunnel {
public:
    explicit IoTunnel(Io& s) : s_(s) {}
    int fd() const override { return s_.c.sock.native_handle(); }
    std::size_t readSome(char* buf, std::size_t size) override {
        boost::system::error_code ec;
        std::size_t n = s_.read_some(asio::buffer(buf, size), ec);
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return 0;
        if (ec) throw Error(ec.message());
        return n;
    }
    void write(std::string_view data) override { writeAll(s_, data); }
    bool buffered() const override {
        if constexpr (Io::kPlain) {
            return false;
        } else {
            SSL* ssl = s_.c.tls->native_handle();
            return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
        }
    }
    void shutdown() override { s_.c.cut(); }

private:
    Io& s_;
};

bool quietError(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == asio::error::timed_out ||
           ec == asio::ssl::error::stream_truncated ||
           ec.category() != http::make_error_code(http::error::bad_method).category();
}

// Serves requests while the connection has them. Returns true when a plain
// connection should wait for its next request outside a fiber (woken: the
// socket was found readable); false when it ends.
template <typename Io>
bool serveRequests(Io& s, Conn& conn, const Config& cfg, const Handler& handler, const std::atomic<bool>& stopping,
                   bool first, bool woken) {
    BodyBudget* const bodies = cfg.bodies.get();
    beast::flat_buffer buf;
    for (;; first = false, woken = false) {
        boost::system::error_code ec;
        // A body read in large pieces left the socket waking on many bytes.
        s.plainLowat();
        if (buf.size() == 0) {
            // Between requests a plain connection keeps its fiber while the
            // loop has few such (the next request usually follows at once);
            // beyond that it waits without one, so idle sockets cost no stack.
            if (Io::kPlain && !woken && conn.loop.parkedFibers >= Loop::kParkedFibers) return true;
            // The first request's time starts at the connection, so a silent
            // one is closed at the read limit; later ones may idle between
            // requests.
            if (first)
                conn.expireAt(conn.accepted + cfg.readTimeout);
            else if (!woken)
                conn.expireIn(cfg.idleTimeout);
            std::size_t n;
            {
                struct Unpark {
                    Loop& l;
                    bool on;
                    ~Unpark() {
                        if (on) --l.parkedFibers;
                    }
                } unpark{conn.loop, Io::kPlain};
                if (unpark.on) ++conn.loop.parkedFibers;
                n = s.read_some(buf.prepare(16384), ec);
            }
            if (ec) return false;
            buf.commit(n);
        }
        const auto readDeadline = first ? conn.accepted + cfg.readTimeout : Clock::now() + cfg.readTimeout;
        conn.expireAt(readDeadline);
        http::request_parser<http::buffer_body> p;
        p.body_limit(std::numeric_limits<std::uint64_t>::max());
        detail::readHead(s, buf, p, kMaxRequestHead, ec);
        if (ec) {
            if (!quietError(ec)) {
                const int status = ec == http::error::header_limit ? 431 : 400;
                Response bad(status);
                bad.set("Content-Type", "text/plain; charset=utf-8");
                bad.body(std::to_string(status) + " " + statusText(status));
                conn.expireIn(cfg.writeTimeout);
                writeResponse(s, bad, false, true);
                // The rest of the head may still be on its way (over TLS
                // too: its records are read and dropped undecoded).
                lingerClose(conn);
            }
            return false;
        }
        const auto writeDeadline = Clock::now() + cfg.writeTimeout;
        auto& msg = p.get();
        // A length beyond what a signed 64-bit count holds is no length
        // anyone downstream could send on.
        const bool lengthFits = !p.content_length() || *p.content_length() <= uint64_t(std::numeric_limits<int64_t>::max());
        if (!lengthFits || !detail::framingSound(msg)) {
            Response bad(400);
            bad.set("Content-Type", "text/plain; charset=utf-8");
            bad.body("400 Bad Request");
            conn.expireAt(writeDeadline);
            writeResponse(s, bad, false, true);
            return false;
        }
        Request req;
        req.tls = !Io::kPlain;
        req.remoteIP = conn.remoteIP;
        req.canTakeOver = true;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
        for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        if (auto cl = p.content_length()) req.contentLength = static_cast<int64_t>(*cl);
        req.chunked = p.chunked();
        bool keepAlive = msg.keep_alive();
        auto expect = req.header("Expect");
        bool expect100 = expect && text::toLower(*expect) == "100-continue" && msg.version() >= 11;
        if (p.is_done()) conn.expireAt(writeDeadline);
        req.bodies = bodies;
        req.client = conn.client;
        // What the body's reader uses, behind one pointer (a closure of many
        // references would be allocated per request). The body's bytes go
        // straight into the reader's buffer, as many as it asks for: a body
        // of declared length bypasses the parser, a chunked one is taken
        // apart with every line it holds bounded (see ChunkedBody).
        struct BodyRead {
            Io& s;
            beast::flat_buffer& buf;
            Conn& conn;
            bool expect100;
            bool sent100 = false;
            Clock::time_point readDeadline, writeDeadline;
            uint64_t left = 0;  // of a body of declared length
            std::optional<detail::ChunkedBody> chunks;
            bool done() const { return chunks ? chunks->done() : left == 0; }

            // The reader has asked for the body: the deadline is the read's,
            // and a client waiting for leave to send is told to go on.
            void start() {
                if (expect100 && !sent100) {
                    writeAll(s, "HTTP/1.1 100 Continue\r\n\r\n");
                    sent100 = true;
                }
                conn.expireAt(readDeadline);
            }
            void ended() {
                if (done()) conn.expireAt(writeDeadline);
            }
            // For ChunkedBody: more of the framing into buf, body bytes
            // straight from the connection.
            void more(beast::flat_buffer& into) {
                s.plainLowat();
                boost::system::error_code e;
                std::size_t n = s.read_some(into.prepare(4096), e);
                if (e == asio::error::eof || (!e && n == 0)) throw BodyError("partial message");
                if (e) throw BodyError(e.message());
                into.commit(n);
            }
            std::size_t take(char* b, std::size_t n) {
                boost::system::error_code e;
                std::size_t got = s.readBody(b, n, n, e);
                if (e == asio::error::eof) throw BodyError("partial message");
                if (e) throw BodyError(e.message());
                return got;
            }
            bool malformed = false;  // the framing was found broken
            [[noreturn]] void fail(const char* why) {
                malformed = true;
                throw BodyError(why);
            }

            std::size_t read(char* b, std::size_t n) {
                if (done() || n == 0) return 0;
                start();
                std::size_t got;
                if (chunks) {
                    got = chunks->read(*this, buf, b, n);
                } else {
                    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(n, left));
                    if (buf.size() > 0) {
                        // What came with the head first (never past this body).
                        got = asio::buffer_copy(asio::buffer(b, want), buf.data());
                        buf.consume(got);
                    } else {
                        boost::system::error_code e;
                        got = s.readBody(b, want, left, e);
                        if (e == asio::error::eof) throw BodyError("partial message");
                        if (e) throw BodyError(e.message());
                    }
                    left -= got;
                }
                ended();
                return got;
            }
            // Waits until body bytes have arrived (most at the most), without
            // taking them; 0 at the end.
            std::size_t arrived(std::size_t most) {
                if (done() || most == 0) return 0;
                start();
                uint64_t limit = left;
                if (chunks) {
                    if (!chunks->next(*this, buf)) {
                        ended();
                        return 0;
                    }
                    limit = chunks->chunkLeft();
                }
                limit = std::min<uint64_t>(limit, most);
                // What came with the head (or a line), and what is behind it.
                if (buf.size() > 0) return static_cast<std::size_t>(std::min<uint64_t>(buf.size() + s.queued(), limit));
                boost::system::error_code e;
                std::size_t n = s.arrived(buf, static_cast<std::size_t>(limit), e);
                if (e == asio::error::eof) throw BodyError("partial message");
                if (e) throw BodyError(e.message());
                return static_cast<std::size_t>(std::min<uint64_t>(std::max<std::size_t>(n, 1), limit));
            }
        } br{s, buf, conn, expect100, false, readDeadline, writeDeadline};
        if (p.chunked())
            br.chunks.emplace(detail::ChunkedBody::Trailer::Check, kMaxRequestHead);
        else if (p.content_length())
            br.left = *p.content_length();
        req.source = [&br](char* b, std::size_t n) { return br.read(b, n); };
        req.arrived = [&br](std::size_t most) { return br.arrived(most); };
        Response resp = detail::dispatch(handler, req, cfg);
        if (resp.takeover) {
            conn.noDeadline();
            IoTunnel<Io> tunnel(s);
            auto data = buf.data();
            tunnel.pending.assign(static_cast<const char*>(data.data()), data.size());
            resp.takeover(tunnel);
            return false;
        }
        bool chunked = sendsChunked(resp, req.method == "HEAD");
        bool close = resp.close || !keepAlive || stopping.load() || (chunked && msg.version() < 11);
        if (msg.version() < 11) chunked = false;
        bool unread = false;
        if (!br.done()) {
            if (expect100 && !br.sent100) {
                close = true;
            } else if (resp.close) {
                // Ending anyway: the reply goes out now, not after a wait
                // for body bytes a stalled client may never send.
                unread = true;
            } else {
                try {
                    // On the heap: in this frame it would sit between every
                    // request's deeper frames and the top of the fiber's
                    // stack, spreading each request over more pages.
                    constexpr std::size_t kScratch = 16384;
                    std::unique_ptr<char[]> scratch(new char[kScratch]);
                    int64_t drained = 0;
                    while (!br.done() && drained < (256 << 10)) drained += req.source(scratch.get(), kScratch);
                } catch (const std::exception&) {
                    // A body that cannot be drained closes the connection
                    // below; one whose framing is broken is a bad request,
                    // whatever the handler made of what came before it.
                    if (br.malformed) {
                        resp = Response(400);
                        resp.set("Content-Type", "text/plain; charset=utf-8");
                        resp.body("400 Bad Request");
                        chunked = false;
                    }
                }
                if (!br.done()) {
                    close = true;
                    unread = true;
                }
            }
        }
        conn.expireAt(writeDeadline);
        writeResponse(s, resp, req.method == "HEAD", close, chunked);
        req.releaseRoom();
        if (close) {
            if constexpr (Io::kPlain)
                if (unread) lingerClose(conn);
            return false;
        }
    }
}

// Picks the certificate by the client's server name; no name, or one
// without a certificate, ends the handshake.
int sniSelect(SSL* ssl, int* alert, void* arg) {
    const auto& certs = *static_cast<const std::map<std::string, std::shared_ptr<const Certificate>>*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    auto it = name ? certs.find(name) : certs.end();
    if (it == certs.end()) {
        *alert = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    const Certificate& c = *it->second;
    if (SSL_use_cert_and_key(ssl, c.leaf, c.key, c.chain, 1) != 1) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_OK;
}

int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
    for (const char* want : {"h2", "http/1.1"}) {
        std::size_t wl = std::strlen(want);
        for (unsigned int i = 0; i < inlen;) {
            unsigned int l = in[i];
            if (i + 1 + l > inlen) break;
            if (l == wl && std::memcmp(in + i + 1, want, wl) == 0) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(l);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + l;
        }
    }
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::shared_ptr<const Certificate> loadCertificate(const std::string& certFile, const std::string& keyFile) {
    auto c = std::make_shared<Certificate>();
    std::string certPem = fs::readFileCapped(certFile, fs::kMaxConfigFile);
    std::string keyPem = fs::readFileCapped(keyFile, fs::kMaxConfigFile);
    std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())),
                                                 BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())),
                                                 BIO_free);
    if (!cb || !kb) throw Error("tls: out of memory");
    c->leaf = PEM_read_bio_X509_AUX(cb.get(), nullptr, nullptr, nullptr);
    if (!c->leaf) throw Error("tls: failed to find any PEM data in certificate input");
    c->chain = sk_X509_new_null();
    while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) sk_X509_push(c->chain, x);
    c->key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
    ERR_clear_error();
    if (!c->key) throw Error("tls: failed to find any PEM data in key input");
    if (X509_check_private_key(c->leaf, c->key) != 1) {
        ERR_clear_error();
        throw Error("tls: private key does not match public key");
    }
    return c;
}

void relay(Tunnel& client, int backendFd) {
    Fiber* self = Fiber::current();
    if (!self) return;
    Loop& loop = self->loop();
    asio::posix::stream_descriptor backend(loop.ioc, backendFd);
    struct Release {
        asio::posix::stream_descriptor& d;
        ~Release() { d.release(); }  // the caller keeps the descriptor
    } release{backend};
    backend.non_blocking(true);
    bool upDone = false;
    Fiber* waiting = nullptr;
    // Client to backend on a fiber of its own, backend to client here; when
    // either ends, both connections are shut down, which ends the other.
    bool spawned = Fiber::spawn(loop, [&] {
        try {
            std::unique_ptr<char[]> buf(new char[1 << 16]);
            std::string_view first = client.pending;
            for (;;) {
                std::size_t n = first.size();
                const char* data = first.data();
                if (n == 0) {
                    n = client.readSome(buf.get(), 1 << 16);
                    data = buf.get();
                }
                first = {};
                if (n == 0) break;
                auto [ec, w] =
                    detail::await([&](auto h) { asio::async_write(backend, asio::buffer(data, n), std::move(h)); });
                (void)w;
                if (ec) break;
            }
        } catch (const std::exception&) {
            // Either side gone ends this direction of the tunnel, as end of stream does.
        }
        ::shutdown(backendFd, SHUT_RDWR);
        upDone = true;
        if (waiting) waiting->wakeLater();
    });
    if (!spawned) {
        detail::noteRefused("relay fiber: out of memory");
        client.shutdown();
        ::shutdown(backendFd, SHUT_RDWR);
        return;
    }
    try {
        std::unique_ptr<char[]> buf(new char[1 << 16]);
        for (;;) {
            auto [ec, n] =
                detail::await([&](auto h) { backend.async_read_some(asio::buffer(buf.get(), 1 << 16), std::move(h)); });
            if (ec || n == 0) break;
            client.write(std::string_view(buf.get(), n));
        }
    } catch (const std::exception&) {
        // Either side gone ends this direction of the tunnel, as end of stream does.
    }
    client.shutdown();
    ::shutdown(backendFd, SHUT_RDWR);
    while (!upDone) {
        waiting = self;
        self->suspend();
    }
    client.pending.clear();
}

namespace {

struct Worker {
    std::unordered_set<Conn*> conns;
    std::thread thread;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    // Last, so it goes first: what its queue still holds may end
    // connections, which leave conns.
    Loop loop;
    ~Worker() { guard.reset(); }
};

// Connections the machine can hold: the file limit (raised to its hard
// maximum) and a quarter of the memory at 64 KiB a connection, kernel
// buffers included.
std::size_t systemConnectionLimit() {
    struct rlimit rl;
    std::size_t files = 4096;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        if (rl.rlim_cur < rl.rlim_max) {
            rl.rlim_cur = rl.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &rl);
            ::getrlimit(RLIMIT_NOFILE, &rl);
        }
        if (rl.rlim_cur != RLIM_INFINITY) files = static_cast<std::size_t>(rl.rlim_cur);
    }
    files = files > 256 ? files - 128 : files / 2;
    long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    std::size_t memory = pages > 0 && pageSize > 0
                             ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize) / 4 / (64 << 10)
                             : files;
    return std::max<std::size_t>(16, std::min(files, memory));
}

}  // namespace

struct Server::Impl {
    Config cfg;
    Handler handler;
    std::vector<std::unique_ptr<Worker>> workers;
    std::unique_ptr<Tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> acceptRetry;
    std::unique_ptr<asio::steady_timer> reportTimer;
    std::unique_ptr<asio::ssl::context> ssl;
    std::atomic<bool> stopping{false};
    std::atomic<bool> acceptPaused{false};  // no memory to wait for the listener
    std::size_t next = 0;
    std::string failure;

    // Connection counts, in all and by client address.
    std::size_t maxConns = 0, maxPerClient = 0;
    std::mutex countMu;
    std::size_t open = 0;
    std::unordered_map<std::string, std::size_t> perClient;

    std::mutex mu;
    std::condition_variable cv;
    struct Task {
        std::chrono::milliseconds first, interval;
        std::function<void()> fn;
        std::string name;
    };
    std::vector<Task> tasks;
    std::vector<std::thread> taskThreads;

    // Requests begun and ended so far, and as trimWhenQuiet last saw them.
    std::atomic<std::uint64_t> requests{0};
    std::uint64_t requestsSeen = 0, requestsTrimmed = 0;
    // Run every second: once requests have stopped coming for a tick, what
    // the allocator keeps free after them goes back to the system. Freed
    // small blocks (a burst's connections, heads, parses) lie between
    // others, which no threshold of the allocator returns.
    void trimWhenQuiet() {
        const std::uint64_t now = requests.load();
        if (now != requestsSeen) {
            requestsSeen = now;
            return;
        }
        if (now == requestsTrimmed) return;
        requestsTrimmed = now;
        // The stacks each loop keeps for the next burst go too: a burst of
        // a few thousand requests left tens of MiB of them.
        for (auto& w : workers) {
            try {
                asio::post(w->loop.ioc, [l = &w->loop] { l->stacks.dropKept(); });
            } catch (const std::exception&) {
                // No memory to post it: the next quiet tick tries again.
                requestsTrimmed = 0;
            }
        }
        ::malloc_trim(0);
    }

    void makeWorkers() {
        if (!workers.empty()) return;
        std::size_t n = cfg.threads > 0 ? cfg.threads : host::usableCores();
        for (std::size_t i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
        maxConns = cfg.maxConnections > 0 ? cfg.maxConnections : systemConnectionLimit();
        maxPerClient = cfg.maxPerClient > 0 ? cfg.maxPerClient : std::max<std::size_t>(256, maxConns / 8);
        if (!cfg.bodies) cfg.bodies = std::make_shared<BodyBudget>();
    }

    // nullptr when the connection may be held, else why it may not.
    const char* admit(const std::string& key) {
        std::lock_guard<std::mutex> l(countMu);
        if (open >= maxConns) return "connection limit reached";
        auto& n = perClient[key];
        if (n >= maxPerClient) return "connection limit of one client address reached";
        ++n;
        ++open;
        return nullptr;
    }
    void release(const std::string& key) {
        {
            std::lock_guard<std::mutex> l(countMu);
            --open;
            auto it = perClient.find(key);
            if (it != perClient.end() && --it->second == 0) perClient.erase(it);
        }
        if (acceptPaused.exchange(false)) {
            try {
                asio::post(workers[0]->loop.ioc, [this] {
                    if (!stopping) acceptNext();
                });
            } catch (const std::exception&) {
                // No memory to post the resume: the next finished connection tries again.
                acceptPaused = true;
            }
        }
    }

    // On each readiness of the listener, every connection waiting in its
    // queue is taken at once (up to a bound, so the first loop still serves
    // its own): accepting one per pass of the loop left the first requests
    // of a burst of new clients waiting behind that loop's other work.
    void acceptNext() {
        try {
            armAccept();
        } catch (const std::exception&) {
            // The listener could not be armed now: retryAccept arms it again after a pause.
            retryAccept();
        }
    }

    void armAccept() {
        acceptor->async_wait(Tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
            if (stopping) return;
            if (ec) {
                failure = "accept: " + ec.message();
                stopAll();
                return;
            }
            for (int i = 0; i < 256; ++i) {
                Worker& w = *workers[next % workers.size()];
                Tcp::socket sock(w.loop.ioc);
                try {
                    sock = acceptor->accept(w.loop.ioc, ec);
                } catch (const std::exception&) {
                    // Taken and closed again: no memory to register it.
                    detail::noteRefused("accept: out of memory");
                    ec = asio::error::no_memory;
                }
                if (ec == asio::error::would_block || ec == asio::error::try_again) break;
                if (ec) {
                    if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
                        ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
                        ec == asio::error::interrupted || ec == asio::error::connection_reset) {
                        retryAccept();
                        return;
                    }
                    failure = "accept: " + ec.message();
                    stopAll();
                    return;
                }
                ++next;
                handOver(w, std::move(sock));
            }
            acceptNext();
        });
    }

    // Counts of refusals that came after the last report get their line too.
    void armReport() {
        try {
            reportTimer->expires_after(std::chrono::seconds(5));
            reportTimer->async_wait([this](boost::system::error_code e) {
                if (e || stopping) return;
                detail::reportFailures();
                armReport();
            });
        } catch (const std::exception&) {
            // Reported with the next refusal instead.
        }
    }

    void retryAccept() {
        try {
            acceptRetry->expires_after(std::chrono::milliseconds(10));
            acceptRetry->async_wait([this](boost::system::error_code e) {
                if (!e && !stopping) acceptNext();
            });
        } catch (const std::exception&) {
            // Not even a timer: the next connection to end, which frees
            // memory, takes accepting up again (see release).
            detail::noteRefused("accept: out of memory");
            acceptPaused = true;
        }
    }

    // A connection that cannot be served for want of memory: closed and counted.
    void refuse(Conn& c, const char* cause) {
        detail::noteRefused(cause);
        end(c);
    }

    void handOver(Worker& w, Tcp::socket sock) {
        boost::system::error_code ec;
        auto peer = sock.remote_endpoint(ec).address();
        if (peer.is_v6() && peer.to_v6().is_v4_mapped())
            peer = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
        std::string ip, key;
        try {
            ip = ec ? "" : peer.to_string();
            key = clientKey(ip);
            // Closed at once, and counted with the other refusals.
            if (const char* refused = admit(key)) {
                detail::noteRefused(refused);
                return;
            }
        } catch (const std::exception&) {
            detail::noteRefused("connection: out of memory");
            return;
        }
        try {
            asio::post(w.loop.ioc, [this, &w, ip, key, peer, s = std::make_shared<Tcp::socket>(std::move(sock))]() mutable {
                start(w, std::move(*s), ip, key, peer);
            });
        } catch (const std::exception&) {
            release(key);
            detail::noteRefused("connection: out of memory");
        }
    }

    void start(Worker& w, Tcp::socket sock, const std::string& ip, const std::string& key,
               const asio::ip::address& peer) {
        std::shared_ptr<Conn> c;
        try {
            c = std::make_shared<Conn>(w.loop, std::move(sock));
            c->remoteIP = ip;
            c->client = key;
            c->peer = peer;
            Conn* raw = c.get();
            std::function<void()> onEnd = [this, &w, raw, key] {
                w.conns.erase(raw);
                release(key);
            };
            w.conns.insert(raw);
            c->onEnd = std::move(onEnd);
        } catch (const std::exception&) {
            // Closed with its socket; it never counted on the loop.
            if (c) w.conns.erase(c.get());
            release(key);
            detail::noteRefused("connection: out of memory");
            return;
        }
        if (stopping) return;
        boost::system::error_code ec;
        c->sock.set_option(Tcp::no_delay(true), ec);
        c->sock.non_blocking(true, ec);
        c->expireAt(c->accepted + cfg.readTimeout);
        if (c->expired) return;  // no memory to keep its deadline
        if (ssl) {
            if (!Fiber::spawn(w.loop, [this, c] { tlsConnection(c); })) refuse(*c, "TLS connection fiber: out of memory");
        } else {
            waitReadable(c, true);
        }
    }

    // An idle plain connection holds no fiber: a readiness wait and its timer.
    void waitReadable(const std::shared_ptr<Conn>& c, bool first) {
        try {
            c->sock.async_wait(Tcp::socket::wait_read, [this, c, first](boost::system::error_code ec) {
                if (ec || c->expired || stopping) return end(*c);
                if (!Fiber::spawn(c->loop, [this, c, first] { plainConnection(c, first); }))
                    refuse(*c, "connection fiber: out of memory");
            });
        } catch (const std::exception&) {
            refuse(*c, "connection wait: out of memory");
        }
    }

    void plainConnection(const std::shared_ptr<Conn>& c, bool first) {
        PlainIo io{*c};
        bool idle = false;
        try {
            idle = serveRequests(io, *c, cfg, handler, stopping, first, true);
        } catch (const std::bad_alloc&) {
            detail::noteRefused("connection buffers: out of memory");
        } catch (const std::exception&) {
            // A connection that fails (a peer gone, a broken request) ends alone.
        }
        if (idle && !stopping && !c->expired) {
            c->expireIn(cfg.idleTimeout);
            waitReadable(c, false);
            return;
        }
        end(*c);
    }

    void tlsConnection(const std::shared_ptr<Conn>& c) {
        try {
            c->tls = std::make_unique<detail::TlsStream>(c->sock, *ssl);
        } catch (const std::exception&) {
            return refuse(*c, "TLS connection state: out of memory");
        }
        try {
            auto [ec, unused] = detail::await(
                [&](auto h) { c->tls->async_handshake(asio::ssl::stream_base::server, std::move(h)); });
            (void)unused;
            if (!ec && !c->expired) {
                const unsigned char* proto = nullptr;
                unsigned int plen = 0;
                SSL_get0_alpn_selected(c->tls->native_handle(), &proto, &plen);
                if (plen == 2 && std::memcmp(proto, "h2", 2) == 0) {
                    detail::serveHttp2(*c, cfg, handler);
                } else {
                    TlsIo io{*c};
                    serveRequests(io, *c, cfg, handler, stopping, true, true);
                }
            }
        } catch (const std::bad_alloc&) {
            detail::noteRefused("TLS connection buffers: out of memory");
        } catch (const std::exception&) {
            // A connection that fails (a handshake, a peer gone) ends alone.
        }
        end(*c);
    }

    void end(Conn& c) {
        if (c.ended) return;
        c.ended = true;
        c.cut();
        c.timer.cancel();
    }

    void stopAll() {
        stopping = true;
        cv.notify_all();
        for (auto& w : workers) {
            asio::post(w->loop.ioc, [this, wp = w.get()] {
                if (wp == workers[0].get() && acceptor) {
                    boost::system::error_code ec;
                    acceptor->close(ec);
                    if (acceptRetry) acceptRetry->cancel();
                    if (reportTimer) reportTimer->cancel();
                }
                // Ended, not only cut: their timers would hold the loop
                // up to the write or idle limit.
                for (Conn* c : wp->conns) end(*c);
                wp->loop.stop();
                wp->guard.reset();
            });
        }
    }
};

Server::Server(Config config, Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->cfg = std::move(config);
    // Counted as each comes and as it ends: what a request held is freed
    // only once it is answered, which may be long after it came.
    impl_->handler = [im = impl_.get(), h = std::move(handler)](Request& r) {
        ++im->requests;
        struct Ended {
            std::atomic<std::uint64_t>& n;
            ~Ended() { ++n; }
        } ended{im->requests};
        return h(r);
    };
}

Server::~Server() {
    stop();
    for (auto& w : impl_->workers)
        if (w->thread.joinable()) w->thread.join();
    for (auto& t : impl_->taskThreads)
        if (t.joinable()) t.join();
    // The loops go first, while the counts and sets their connections
    // report to on the way out still stand; the acceptor and its timer
    // live on the first loop, so they go before it.
    impl_->acceptRetry.reset();
    impl_->reportTimer.reset();
    impl_->acceptor.reset();
    impl_->workers.clear();
}

void Server::every(std::chrono::milliseconds first, std::chrono::milliseconds interval, std::function<void()> fn,
                   std::string name) {
    impl_->tasks.push_back({first, interval, std::move(fn), std::move(name)});
}

void Server::listen() {
    auto& im = *impl_;
    im.makeWorkers();
    if (im.cfg.tls) {
        im.ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        im.ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
        SSL_CTX_set_mode(im.ssl->native_handle(), SSL_MODE_RELEASE_BUFFERS);
        SSL_CTX_set_alpn_select_cb(im.ssl->native_handle(), alpnSelect, nullptr);
        if (im.cfg.sni) {
            SSL_CTX_set_tlsext_servername_callback(im.ssl->native_handle(), sniSelect);
            SSL_CTX_set_tlsext_servername_arg(im.ssl->native_handle(), &im.cfg.certificates);
        }
    }
    if (im.cfg.tls && !im.cfg.sni) {
        withContext("open " + im.cfg.certFile, [&] { im.ssl->use_certificate_chain_file(im.cfg.certFile); });
        withContext("open " + im.cfg.keyFile, [&] { im.ssl->use_private_key_file(im.cfg.keyFile, asio::ssl::context::pem); });
    }
    boost::system::error_code ec;
    auto acc = std::make_unique<Tcp::acceptor>(im.workers[0]->loop.ioc);
    Tcp::endpoint ep;
    if (im.cfg.address.empty()) {
        ep = Tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(im.cfg.port));
        acc->open(ep.protocol(), ec);
        if (ec) {
            ep = Tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(im.cfg.port));
            ec = {};
            acc->open(ep.protocol(), ec);
        } else {
            acc->set_option(asio::ip::v6_only(false), ec);
            ec = {};
        }
    } else {
        auto addr = asio::ip::make_address(im.cfg.address, ec);
        if (ec) throw Error("listen tcp " + im.cfg.address + ": invalid address");
        ep = Tcp::endpoint(addr, static_cast<unsigned short>(im.cfg.port));
        acc->open(ep.protocol(), ec);
    }
    std::string where = im.cfg.address + ":" + std::to_string(im.cfg.port);
    if (ec) throw Error("listen tcp " + where + ": " + ec.message());
    acc->set_option(Tcp::acceptor::reuse_address(true), ec);
    acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw Error("listen tcp " + where + ": bind: " + text::toLower(ec.message()));
    // Accepts are taken until the queue is empty, never waited for.
    acc->non_blocking(true, ec);
    if (ec) throw Error("listen tcp " + where + ": " + ec.message());
    im.acceptor = std::move(acc);
    im.acceptRetry = std::make_unique<asio::steady_timer>(im.workers[0]->loop.ioc);
    im.reportTimer = std::make_unique<asio::steady_timer>(im.workers[0]->loop.ioc);
}

int Server::port() const {
    if (!impl_->acceptor) return impl_->cfg.port;
    return impl_->acceptor->local_endpoint().port();
}

void Server::run() {
    auto& im = *impl_;
    if (!im.acceptor) listen();
    im.tasks.push_back({std::chrono::seconds(1), std::chrono::seconds(1), [&im] { im.trimWhenQuiet(); }, "memory trim"});
    for (auto& task : im.tasks) {
        im.taskThreads.emplace_back([&im, task] {
            std::unique_lock<std::mutex> l(im.mu);
            auto wait = task.first;
            // A failure is reported once: again only after a success or
            // with another cause, so a task failing every second is one line.
            std::string lastFailure;
            auto failed = [&](const std::string& cause) {
                if (cause == lastFailure) return;
                lastFailure = cause;
                terminal::printErr("zaro: {} failed: {}\n", task.name, cause);
            };
            while (!im.stopping) {
                if (im.cv.wait_for(l, wait, [&im] { return im.stopping.load(); })) break;
                l.unlock();
                try {
                    task.fn();
                    lastFailure.clear();
                } catch (const std::exception& e) {
                    failed(e.what());
                } catch (...) {
                    failed("unknown exception");
                }
                l.lock();
                wait = task.interval;
            }
        });
    }
    for (auto& w : im.workers)
        w->guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
            w->loop.ioc.get_executor());
    if (im.stopping) im.stopAll();
    asio::post(im.workers[0]->loop.ioc, [&im] {
        if (im.stopping) return;
        im.acceptNext();
        im.armReport();
    });
    // OpenSSL keeps a thread's error queue in memory it allocates on first
    // use; made now, a failed allocation later is always recorded, so
    // Asio's stream constructor throws on it (with no error queued it goes
    // on with a null SSL and crashes).
    const bool tls = static_cast<bool>(im.ssl);
    for (std::size_t i = 1; i < im.workers.size(); ++i) {
        Worker* w = im.workers[i].get();
        w->thread = std::thread([w, tls] {
            if (tls) ERR_clear_error();
            w->loop.run();
        });
    }
    if (tls) ERR_clear_error();
    im.workers[0]->loop.run();
    for (std::size_t i = 1; i < im.workers.size(); ++i)
        if (im.workers[i]->thread.joinable()) im.workers[i]->thread.join();
    if (!im.failure.empty()) throw Error(im.failure);
}

void Server::stop() {
    auto& im = *impl_;
    if (im.stopping.exchange(true)) return;
    std::lock_guard<std::mutex> l(im.mu);
    im.stopAll();
}

}  // namespace zaro::httpd
