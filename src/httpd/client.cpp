// Dialing, the status GET of health checks, and the kept-alive backend pool.
// Backend sockets are non-blocking with every wait under a deadline (in the
// calling fiber on a server thread), so a silent backend cannot hold a
// request past its limit.
#include "httpd/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/error.h"
#include "base/syserror.h"
#include "base/text.h"
#include "httpd/fiber.h"

namespace zaro::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = hp.substr(0, colon), port = hp.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
        if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    } else if (host.find_first_of(":[]") != std::string_view::npos) {
        return std::nullopt;
    }
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::make_pair(std::string(host), std::string(port));
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
    return std::string(host) + ":" + std::string(port);
}

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Waits for events on fd until deadline (steady ms, 0: none); false on
// timeout. On a server thread only the calling fiber waits.
bool waitFor(int fd, short events, int64_t deadline) { return detail::waitFd(fd, events, deadline); }

// A non-blocking socket as a Beast sync stream: each read or write is tried
// first and waited for only when the socket is not ready, giving up at the
// deadline (asio::error::timed_out).
struct FdStream : detail::SyncStreamBase<FdStream> {
    using SyncStreamBase::read_some;
    using SyncStreamBase::write_some;
    int fd = -1;
    int64_t deadline = 0;

    template <typename Buffers>
    static std::size_t toIov(const Buffers& bufs, std::array<struct iovec, 16>& iov) {
        std::size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs) && n < iov.size(); ++it) {
            auto b = *it;
            if (b.size() == 0) continue;
            iov[n].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
            iov[n].iov_len = b.size();
            ++n;
        }
        return n;
    }

    // Runs op (a readv or sendmsg over the buffers) until it does not say
    // "not ready", waiting for events under the deadline in between.
    template <typename Buffers, typename Op>
    std::size_t transfer(const Buffers& bufs, short events, boost::system::error_code& ec, Op op) {
        ec = {};
        std::array<struct iovec, 16> iov;
        std::size_t cnt = toIov(bufs, iov);
        if (cnt == 0) return 0;
        for (;;) {
            ssize_t n = op(iov.data(), cnt);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                if (waitFor(fd, events, deadline)) continue;
                ec = asio::error::timed_out;
                return 0;
            }
            if (n < 0) ec = boost::system::error_code(errno, boost::system::system_category());
            return n < 0 ? 0 : static_cast<std::size_t>(n);
        }
    }

    template <typename Buffers>
    std::size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
        std::size_t n = transfer(bufs, POLLIN, ec, [this](struct iovec* iov, std::size_t cnt) {
            return ::readv(fd, iov, static_cast<int>(cnt));
        });
        if (!ec && n == 0 && asio::buffer_size(bufs) > 0) ec = asio::error::eof;
        return n;
    }

    template <typename Buffers>
    std::size_t write_some(const Buffers& bufs, boost::system::error_code& ec) {
        return transfer(bufs, POLLOUT, ec, [this](struct iovec* iov, std::size_t cnt) {
            struct msghdr m {};
            m.msg_iov = iov;
            m.msg_iovlen = cnt;
            return ::sendmsg(fd, &m, MSG_NOSIGNAL);
        });
    }

    void writeAll(std::string_view data) {
        while (!data.empty()) {
            boost::system::error_code ec;
            std::size_t n = write_some(asio::buffer(data.data(), data.size()), ec);
            if (ec) throw ConnLost(ec.message());
            data.remove_prefix(n);
        }
    }

    // The connection failed under us (as opposed to a malformed reply).
    struct ConnLost : Error {
        using Error::Error;
    };
};

// What a status check saw of the answers' heads.
struct HeadState {
    CURL* curl = nullptr;
    bool location = false;  // the current answer names a redirect target
    bool done = false;      // the final answer's head is complete
};

// The final answer's head is all a check needs: the transfer ends at the
// blank line after it, so a body that stalls or never ends is never waited for.
size_t onHeader(char* data, size_t size, size_t n, void* userdata) {
    auto* st = static_cast<HeadState*>(userdata);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        st->location = false;
    } else if (line.size() >= 9 && text::toLower(line.substr(0, 9)) == "location:") {
        st->location = true;
    } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &code);
        bool interim = code < 200;
        bool followed = code >= 300 && code <= 399 && st->location;
        if (!interim && !followed) {
            st->done = true;
            return 0;  // ends the transfer; the body stays unread
        }
    }
    return size * n;
}

// A body byte of an answer that is followed (a redirect's) is dropped.
size_t dropBody(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

UniqueFd dialTcp(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
    std::string where = joinHostPort(host, port);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (gai != 0) throw Error("dial tcp " + where + ": lookup " + host + ": " + ::gai_strerror(gai));
    std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
    const int64_t deadline = nowMs() + std::max<int64_t>(limit.count(), 1);
    std::string last = "no address";
    for (auto* ai = res; ai; ai = ai->ai_next) {
        UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            last = sysError("socket", errno).message();
            continue;
        }
        int err = 0;
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last = sysError("connect", errno).message();
                continue;
            }
            if (!waitFor(fd.get(), POLLOUT, deadline)) throw Error("dial tcp " + where + ": i/o timeout");
            socklen_t len = sizeof err;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
        if (err != 0) {
            last = sysError("connect", err).message();
            continue;
        }
        int flags = ::fcntl(fd.get(), F_GETFL);
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    throw Error("dial tcp " + where + ": " + last);
}

long httpGetStatus(const std::string& url, std::chrono::milliseconds limit) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw Error("http: cannot make a request handle");
    CURL* c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limit.count(), 1)));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    HeadState head{.curl = c};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, dropBody);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &head);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && head.done)) throw Error("Get " + text::quote(url) + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

struct ClientPool::Impl {
    std::size_t cap;
    std::mutex mu;
    std::unordered_map<std::string, std::vector<UniqueFd>> idle;

    UniqueFd take(const std::string& key) {
        for (;;) {
            UniqueFd fd;
            {
                std::lock_guard<std::mutex> l(mu);
                auto it = idle.find(key);
                if (it == idle.end() || it->second.empty()) return {};
                fd = std::move(it->second.back());
                it->second.pop_back();
            }
            // An idle connection with anything to read was closed (or sent
            // bytes nobody asked for): not usable.
            struct pollfd p = {fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) return fd;
        }
    }
    void put(const std::string& key, UniqueFd fd) {
        std::lock_guard<std::mutex> l(mu);
        auto& v = idle[key];
        if (v.size() < cap) v.push_back(std::move(fd));
    }
};

namespace {

using Parser = http::response_parser<http::buffer_body>;

// One request-reply exchange on a connection; the connection returns to
// the pool when the reply's body has been read to its end.
struct Exchange {
    std::shared_ptr<ClientPool::Impl> pool;
    std::string key;
    UniqueFd fd;
    FdStream s;
    beast::flat_buffer buf;
    std::unique_ptr<Parser> p;
    std::chrono::milliseconds bodyIdle{0};

    void finish() {
        if (fd && p->keep_alive() && buf.size() == 0) pool->put(key, std::move(fd));
        fd.reset();
    }

    std::size_t read(char* b, std::size_t n) {
        if (!fd) return 0;
        if (p->is_done()) {
            finish();
            return 0;
        }
        s.deadline = nowMs() + bodyIdle.count();
        for (;;) {
            p->get().body().data = b;
            p->get().body().size = n;
            boost::system::error_code ec;
            http::read_some(s, buf, *p, ec);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                fd.reset();
                throw Error("backend body: " + ec.message());
            }
            std::size_t got = n - p->get().body().size;
            if (p->is_done()) finish();
            if (got > 0 || !fd) return got;
        }
    }
};

bool noBodyExpected(const std::string& method, int status) {
    return method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
}

void writeRequest(FdStream& s, OutgoingRequest& req) {
    std::string head = req.method + " " + req.target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : req.headers) head += k + ": " + v + "\r\n";
    bool chunked = req.body && !req.bodyLength;
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    else if (req.bodyLength && (*req.bodyLength > 0 || (req.method != "GET" && req.method != "HEAD")))
        head += "Content-Length: " + std::to_string(*req.bodyLength) + "\r\n";
    head += "\r\n";
    s.writeAll(head);
    if (!req.body) return;
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    for (;;) {
        std::size_t n = req.body(buf.get(), 1 << 16);
        if (n == 0) break;
        if (chunked) {
            char size[32];
            int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
            s.writeAll(std::string_view(size, static_cast<std::size_t>(len)));
        }
        s.writeAll(std::string_view(buf.get(), n));
        if (chunked) s.writeAll("\r\n");
    }
    if (chunked) s.writeAll("0\r\n\r\n");
}

// Writes the request and reads the reply's head, skipping interim replies
// other than 101. Throws ConnLost when the connection failed under us.
void exchangeHead(Exchange& ex, OutgoingRequest& req, const ClientPool::Limits& limits) {
    ex.s.fd = ex.fd.get();
    ex.s.deadline = nowMs() + limits.header.count();
    writeRequest(ex.s, req);
    for (;;) {
        ex.p = std::make_unique<Parser>();
        ex.p->header_limit(1 << 20);
        ex.p->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (req.method == "HEAD") ex.p->skip(true);
        boost::system::error_code ec;
        http::read_header(ex.s, ex.buf, *ex.p, ec);
        if (ec == asio::error::timed_out) throw Error("timeout awaiting response headers");
        if (ec == asio::error::eof || ec == http::error::end_of_stream) throw FdStream::ConnLost("EOF");
        if (ec && ec.category() == boost::system::system_category()) throw FdStream::ConnLost(ec.message());
        if (ec) throw Error("malformed HTTP response: " + ec.message());
        int st = ex.p->get().result_int();
        if (st >= 100 && st < 200 && st != 101) continue;
        return;
    }
}

// The reply as a Response whose body streams from the exchange.
Response replyOf(const std::shared_ptr<Exchange>& ex, const std::string& method) {
    auto& msg = ex->p->get();
    Response r(msg.result_int());
    for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // The parser already knows these replies carry no body (HEAD was marked
    // before the read; 1xx, 204 and 304 by their status).
    if (noBodyExpected(method, r.status) || ex->p->is_done()) {
        if (ex->p->is_done()) ex->finish();
        return r;
    }
    // A small body that came with the head is taken now: the reply then
    // goes out in one write and the connection back to the pool at once.
    auto length = ex->p->content_length();
    if (length && *length <= ex->buf.size() && *length <= (64u << 10)) {
        std::string body(static_cast<std::size_t>(*length), '\0');
        std::size_t got = 0;
        while (got < body.size()) {
            std::size_t n = ex->read(body.data() + got, body.size() - got);
            if (n == 0) break;
            got += n;
        }
        body.resize(got);
        r.body(std::move(body));
        return r;
    }
    r.stream = [ex](char* b, std::size_t n) { return ex->read(b, n); };
    return r;
}

}  // namespace

Response sendUpgrade(UniqueFd fd, OutgoingRequest& req, const ClientPool::Limits& limits,
                     std::optional<Switched>& switched) {
    auto ex = std::make_shared<Exchange>();
    ex->pool = std::make_shared<ClientPool::Impl>();  // never reused: cap 0
    ex->pool->cap = 0;
    ex->bodyIdle = limits.bodyIdle;
    ex->fd = std::move(fd);
    ::fcntl(ex->fd.get(), F_SETFL, ::fcntl(ex->fd.get(), F_GETFL) | O_NONBLOCK);
    try {
        exchangeHead(*ex, req, limits);
    } catch (const FdStream::ConnLost& e) {
        throw Error(e.what());
    }
    if (ex->p->get().result_int() != 101) return replyOf(ex, req.method);
    auto& msg = ex->p->get();
    Response r(101);
    for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    auto data = ex->buf.data();
    switched.emplace();
    switched->early.assign(static_cast<const char*>(data.data()), data.size());
    ::fcntl(ex->fd.get(), F_SETFL, ::fcntl(ex->fd.get(), F_GETFL) & ~O_NONBLOCK);
    switched->fd = std::move(ex->fd);
    return r;
}

ClientPool::ClientPool(std::size_t idlePerHost) : impl_(std::make_shared<Impl>()) { impl_->cap = idlePerHost; }

ClientPool::~ClientPool() = default;

Response ClientPool::send(const std::string& host, const std::string& port, OutgoingRequest& req,
                          const Limits& limits) {
    const std::string key = joinHostPort(host, port);
    bool bodySent = false;
    for (int attempt = 0;; ++attempt) {
        auto ex = std::make_shared<Exchange>();
        ex->pool = impl_;
        ex->key = key;
        ex->bodyIdle = limits.bodyIdle;
        ex->fd = attempt == 0 ? impl_->take(key) : UniqueFd();
        const bool reused = static_cast<bool>(ex->fd);
        if (!reused) {
            ex->fd = dialTcp(host, port, limits.connect);
            ::fcntl(ex->fd.get(), F_SETFL, ::fcntl(ex->fd.get(), F_GETFL) | O_NONBLOCK);
        }
        try {
            bodySent = bodySent || static_cast<bool>(req.body);
            exchangeHead(*ex, req, limits);
        } catch (const FdStream::ConnLost& e) {
            // A kept-alive connection the backend closed meanwhile: once
            // more on a fresh one, when no body has been consumed.
            if (reused && !bodySent) continue;
            throw Error(e.what());
        }
        return replyOf(ex, req.method);
    }
}

}  // namespace zaro::httpd
