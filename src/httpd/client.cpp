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
#include <charconv>
#include <iterator>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstddef>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/error.h"
#include "base/host.h"
#include "base/syserror.h"
#include "base/text.h"
#include "httpd/chunked.h"
#include "httpd/fiber.h"
#include "httpd/head.h"
#include "httpd/sockread.h"

namespace zaro::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
    auto v = splitHostPortView(hp);
    if (!v) return std::nullopt;
    return std::make_pair(std::string(v->first), std::string(v->second));
}

std::optional<std::pair<std::string_view, std::string_view>> splitHostPortView(std::string_view hp) {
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
    return std::make_pair(host, port);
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

}  // namespace

namespace {

// A reply parser: Beast's parser checks and frames the reply; the fields
// it finds go straight into a header list (the reply's own, with no map of
// fields in between), and body bytes into the buffer the reader names, as
// with Beast's buffer_body.
class ReplyParser : public http::basic_parser<false> {
public:
    int status = 0;
    Headers fields;
    // Where body bytes go next, and how many fit; a read with no room asks
    // for a buffer (need_buffer).
    char* bodyData = nullptr;
    std::size_t bodySize = 0;

private:
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, boost::system::error_code&) override {}
    void on_response_impl(int code, beast::string_view, int, boost::system::error_code&) override { status = code; }
    void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                       boost::system::error_code&) override {
        fields.emplace_back(takeString(std::string_view(name.data(), name.size())),
                            takeString(std::string_view(value.data(), value.size())));
    }
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, boost::system::error_code& ec) override {
        std::size_t n = std::min(body.size(), bodyData ? bodySize : 0);
        if (n > 0) std::memcpy(bodyData, body.data(), n);
        bodyData += n;
        bodySize -= n;
        if (n < body.size()) ec = http::error::need_buffer;
        return n;
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code& ec) override {
        return on_body_impl(body, ec);
    }
    void on_finish_impl(boost::system::error_code&) override {}
};

using Parser = ReplyParser;

// The TCP protocol (IPv4 or IPv6) of a connected socket.
asio::ip::tcp protocolOf(int fd) {
    struct sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6)
        return asio::ip::tcp::v6();
    return asio::ip::tcp::v4();
}

}  // namespace

// A backend connection. Made on a loop, it stays registered with that loop
// for its whole life (pooled in the loop's own pool, so no other thread
// touches it): a wait is one readiness wait on the loop, under one timer
// armed lazily per connection. Made off a loop, its waits poll.
struct BackendConn : std::enable_shared_from_this<BackendConn> {
    explicit BackendConn(UniqueFd f) : fd(std::move(f)) {}
    BackendConn(detail::Loop& l, UniqueFd f)
        : loop(&l),
          sd(std::make_unique<asio::ip::tcp::socket>(l.ioc, protocolOf(f.get()), f.get())),
          timer(std::make_unique<asio::steady_timer>(l.ioc)) {
        (void)f.release();  // the socket owns it now
    }
    ~BackendConn() {
        if (timer) timer->cancel();
    }
    BackendConn(const BackendConn&) = delete;
    BackendConn& operator=(const BackendConn&) = delete;

    UniqueFd fd;  // off a loop
    detail::Loop* loop = nullptr;
    std::unique_ptr<asio::ip::tcp::socket> sd;  // on a loop; owns the descriptor
    std::unique_ptr<asio::steady_timer> timer;
    int64_t deadline = 0;  // of the wait in progress (steady ms; 0 none)
    bool armed = false;
    int64_t armedAt = 0;
    bool waiting = false;
    bool timedOut = false;
    int64_t idleSince = 0;  // steady ms, while pooled
    detail::Loop::WaitNode waitNode;
    detail::Loop::Wait cancelWait = [this] {
        timedOut = true;
        boost::system::error_code e;
        sd->cancel(e);
    };

    int get() const { return sd ? sd->native_handle() : fd.get(); }

    // The exchange in progress keeps its reply parser and read buffer here,
    // so a kept-alive connection reuses the buffer instead of allocating anew.
    std::optional<Parser> parser;
    beast::flat_buffer rbuf;

    Parser& newParser() {
        parser.reset();
        // Room for a whole small reply, so head and body come in one read
        // (Beast reads as much as the buffer holds, 512 bytes when empty).
        if (rbuf.capacity() < kReadBuffer) rbuf.reserve(kReadBuffer);
        Parser& p = parser.emplace();
        p.fields = takeHeaders();
        p.fields.reserve(kHeadersRoom);
        return p;
    }
    static constexpr std::size_t kReadBuffer = 16 << 10;
    std::string head;  // the request head being written

    // Waits for events (POLLIN, POLLOUT) until deadlineMs (0: none); false
    // on timeout or when the loop stops.
    bool wait(short events, int64_t deadlineMs) {
        if (!onLoop()) return detail::waitFd(get(), events, deadlineMs);
        auto [e, n] = onLoopUntil(deadlineMs, [&] {
            return detail::await([&](auto h) {
                sd->async_wait(events & POLLOUT ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                               std::move(h));
            });
        });
        (void)e;
        (void)n;
        return !timedOut;
    }

    // Reads into bufs on the loop (tried at once; queued without another
    // system call when nothing is there), until deadlineMs (0: none). The
    // loop trusts a short read to have emptied the socket, which holds for
    // a reply's head (nothing more comes before it is asked for); reading
    // on in a body, tryAgain reads once more first: a backend that closed
    // right after its last bytes sends no further readiness, and only a
    // read sees its end.
    template <typename Buffers>
    std::size_t readSome(const Buffers& bufs, int64_t deadlineMs, boost::system::error_code& ec, bool tryAgain) {
        if (tryAgain) {
            std::array<struct iovec, 16> iov;
            std::size_t cnt = 0;
            for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs) && cnt < iov.size();
                 ++it) {
                asio::mutable_buffer b = *it;
                if (b.size() == 0) continue;
                iov[cnt++] = {b.data(), b.size()};
            }
            for (;;) {
                ssize_t n = ::readv(get(), iov.data(), static_cast<int>(cnt));
                if (n > 0) return static_cast<std::size_t>(n);
                if (n == 0 && cnt > 0) {
                    ec = asio::error::eof;
                    return 0;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    ec = boost::system::error_code(errno, boost::system::system_category());
                    return 0;
                }
                break;
            }
        }
        auto [e, n] = onLoopUntil(deadlineMs, [&] { return detail::awaitRead(*sd, bufs, !tryAgain); });
        ec = timedOut ? asio::error::timed_out : e;
        return timedOut ? 0 : n;
    }

    // Runs one operation of the loop on the socket (op(), which waits for it
    // in this fiber); past deadlineMs, or once the loop stops, the operation
    // is cancelled and timedOut set.
    template <typename Op>
    std::pair<boost::system::error_code, std::size_t> onLoopUntil(int64_t deadlineMs, Op&& op) {
        timedOut = (deadlineMs > 0 && deadlineMs <= nowMs()) || loop->stopping;
        if (timedOut) return {asio::error::timed_out, 0};
        deadline = deadlineMs;
        if (deadlineMs > 0 && (!armed || armedAt > deadlineMs)) arm(deadlineMs);
        waiting = true;
        struct Registered {
            BackendConn& c;
            ~Registered() {
                detail::Loop::removeWait(c.waitNode);
                c.waiting = false;
                c.deadline = 0;
            }
        } registered{*this};
        loop->addWait(waitNode, &cancelWait);
        return op();
    }

    // Whether reads can go through the loop: made on it, and called from a
    // fiber of it.
    bool onLoop() const {
        detail::Fiber* f = detail::Fiber::current();
        return sd && f && &f->loop() == loop;
    }

private:
    void arm(int64_t at) {
        armed = true;
        armedAt = at;
        timer->expires_at(Clock::time_point(std::chrono::milliseconds(at)));
        timer->async_wait([w = weak_from_this()](boost::system::error_code ec) {
            auto self = w.lock();
            if (ec || !self) return;
            self->armed = false;
            if (self->deadline == 0) return;
            if (self->deadline > nowMs()) {
                self->arm(self->deadline);
                return;
            }
            if (self->waiting) {
                self->timedOut = true;
                boost::system::error_code e;
                self->sd->cancel(e);
            }
        });
    }
};

namespace {

// A non-blocking socket as a Beast sync stream: each read or write is tried
// first and waited for only when the socket is not ready, giving up at the
// deadline (asio::error::timed_out).
struct FdStream : detail::SyncStreamBase<FdStream> {
    using SyncStreamBase::read_some;
    using SyncStreamBase::write_some;
    BackendConn* conn = nullptr;
    int fd = -1;
    int64_t deadline = 0;
    bool inBody = false;  // reading a reply's body (see BackendConn::readSome)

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
                if (conn ? conn->wait(events, deadline) : waitFor(fd, events, deadline)) continue;
                ec = asio::error::timed_out;
                return 0;
            }
            if (n < 0) ec = boost::system::error_code(errno, boost::system::system_category());
            return n < 0 ? 0 : static_cast<std::size_t>(n);
        }
    }

    template <typename Buffers>
    std::size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
        if (conn && conn->onLoop()) return conn->readSome(bufs, deadline, ec, inBody);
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
    // Each pool's sockets on a loop live in that loop's own share, found
    // by this id; only callers off the loops share the one below.
    std::uint64_t id = nextId.fetch_add(1);
    static inline std::atomic<std::uint64_t> nextId{1};
    using Idle = std::unordered_map<std::string, std::vector<std::shared_ptr<BackendConn>>>;
    std::mutex mu;
    Idle shared;

    Idle* local() {
        detail::Loop* l = detail::Loop::current();
        if (!l || !detail::Fiber::current()) return nullptr;
        auto& slot = l->locals[id];
        if (!slot) slot = std::make_shared<Idle>();
        return static_cast<Idle*>(slot.get());
    }

    static std::shared_ptr<BackendConn> pop(Idle& idle, const std::string& key) {
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return nullptr;
        auto c = std::move(it->second.back());
        it->second.pop_back();
        return c;
    }

    // An idle connection. One idle for a while, or any for a request whose
    // body cannot be sent twice, must show nothing to read: the backend
    // may have closed it. (A recent one that turns out closed is retried.)
    std::shared_ptr<BackendConn> take(const std::string& key, bool check) {
        for (;;) {
            std::shared_ptr<BackendConn> c;
            if (Idle* idle = local()) {
                c = pop(*idle, key);
            } else {
                std::lock_guard<std::mutex> l(mu);
                c = pop(shared, key);
            }
            if (!c) return nullptr;
            if (!check && nowMs() - c->idleSince < kFreshMs) return c;
            struct pollfd p = {c->get(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) return c;
        }
    }
    void put(const std::string& key, std::shared_ptr<BackendConn> c) {
        if (cap == 0) return;
        c->idleSince = nowMs();
        // An idle connection keeps a small buffer, not the largest reply head.
        if (c->rbuf.capacity() > BackendConn::kReadBuffer) c->rbuf.shrink_to_fit();
        if (c->head.capacity() > kKeptBuffer) c->head = std::string();
        // The oldest go first once stale: a backend closes its idle ones.
        auto trim = [&](std::vector<std::shared_ptr<BackendConn>>& v, std::size_t max) {
            std::size_t stale = 0;
            while (stale < v.size() && c->idleSince - v[stale]->idleSince > kStaleMs) ++stale;
            if (v.size() - stale >= max) stale = v.size() - max + 1;
            v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(stale));
        };
        if (c->sd) {
            // A stopping loop keeps nothing: a pooled socket's timer would
            // hold it up.
            if (c->loop != detail::Loop::current() || c->loop->stopping) return;
            Idle* idle = local();
            if (!idle) return;
            auto& v = (*idle)[key];
            trim(v, std::max<std::size_t>(64, cap / cores));
            v.push_back(std::move(c));
            return;
        }
        std::lock_guard<std::mutex> l(mu);
        auto& v = shared[key];
        trim(v, cap);
        v.push_back(std::move(c));
    }
    // As many shares as a server has loops by default; asked once.
    const std::size_t cores = host::usableCores();
    static constexpr int64_t kFreshMs = 1000;
    static constexpr std::size_t kKeptBuffer = 16 << 10;
    static constexpr int64_t kStaleMs = 30000;
    // A fresh connection, registered with the caller's loop when on one.
    std::shared_ptr<BackendConn> adopt(UniqueFd fd) {
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        detail::Loop* l = detail::Loop::current();
        if (l && detail::Fiber::current() && cap > 0) return std::make_shared<BackendConn>(*l, std::move(fd));
        return std::make_shared<BackendConn>(std::move(fd));
    }
};

namespace {

// The most a reply's head may hold, status line and fields together, and
// its trailer too.
constexpr std::size_t kMaxReplyHead = 1 << 20;

// One request-reply exchange on a connection; the connection returns to
// the pool when the reply's body has been read to its end.
struct Exchange {
    std::shared_ptr<ClientPool::Impl> pool;
    std::string key;
    std::shared_ptr<BackendConn> fd;
    FdStream s;
    std::chrono::milliseconds bodyIdle{0};

    // The connection's parser and buffer: only while it is held (fd set).
    Parser& parser() { return *fd->parser; }
    beast::flat_buffer& buf() { return fd->rbuf; }

    void finish() {
        // A connection that switched protocols speaks HTTP no more.
        if (fd && parser().keep_alive() && buf().size() == 0 && parser().status != 101)
            pool->put(key, std::move(fd));
        fd.reset();
    }
    void use(std::shared_ptr<BackendConn> c) {
        fd = std::move(c);
        s.conn = fd.get();
        s.fd = fd->get();
    }

    // The rest of a body of declared length, read here rather than by the
    // parser: what came with the head first, then straight from the socket
    // into the reader's buffer.
    std::optional<uint64_t> left;
    // A chunked body's trailer fields, filled as it ends.
    std::shared_ptr<Headers> trailers;

    std::size_t read(char* b, std::size_t n) {
        if (!fd) return 0;
        if (left) return readSized(b, n);
        if (chunks) return readChunked(b, n);
        Parser& p = parser();
        if (p.is_done()) {
            finish();
            return 0;
        }
        s.deadline = nowMs() + bodyIdle.count();
        s.inBody = true;
        for (;;) {
            p.bodyData = b;
            p.bodySize = n;
            boost::system::error_code ec;
            http::read_some(s, buf(), p, ec);
            p.bodyData = nullptr;
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                fd.reset();
                throw Error("backend body: " + ec.message());
            }
            std::size_t got = n - p.bodySize;
            if (p.is_done()) finish();
            if (got > 0 || !fd) return got;
        }
    }

    // A chunked body is taken apart here rather than by the parser, which
    // fails the whole reply on a trailer field it refuses (a Content-Length,
    // a name that is no token, a control character): here such a field is
    // only left out of the trailer, and the reply ends as sent. The framing
    // itself (sizes, the line ends of sizes and data) is held as strictly.
    std::optional<detail::ChunkedBody> chunks;

    [[noreturn]] void fail(const char* why) {
        fd.reset();
        throw Error(std::string("backend body: ") + why);
    }

    // Up to want body bytes: what came with the head (or a chunk's line)
    // first, then straight from the socket into the reader's buffer.
    std::size_t takeBody(char* b, std::size_t want) {
        if (buf().size() > 0) {
            std::size_t got = asio::buffer_copy(asio::buffer(b, want), buf().data());
            buf().consume(got);
            return got;
        }
        return take(b, want);
    }

    // For the chunked reader: body bytes straight from the socket, and
    // more of the reply into the buffer, each waiting at most bodyIdle.
    std::size_t take(char* b, std::size_t want) {
        s.deadline = nowMs() + bodyIdle.count();
        s.inBody = true;
        boost::system::error_code ec;
        std::size_t got = s.read_some(asio::buffer(b, want), ec);
        if (ec || got == 0) fail(ec && ec != asio::error::eof ? ec.message().c_str() : "unexpected EOF");
        return got;
    }
    void more(beast::flat_buffer& into) {
        s.deadline = nowMs() + bodyIdle.count();
        s.inBody = true;
        boost::system::error_code ec;
        std::size_t got = s.read_some(into.prepare(4096), ec);
        if (ec || got == 0) fail(ec && ec != asio::error::eof ? ec.message().c_str() : "unexpected EOF");
        into.commit(got);
    }

    std::size_t readChunked(char* b, std::size_t n) {
        std::size_t got = chunks->read(*this, buf(), b, n);
        if (got == 0 && n > 0 && chunks->done()) {
            if (trailers) *trailers = std::move(chunks->fields());
            finish();
        }
        return got;
    }

    // Takes what the socket holds now, without waiting, into the buffer
    // until it holds `want` bytes; whether it does.
    bool bufferRest(uint64_t want) {
        while (buf().size() < want) {
            auto room = buf().prepare(static_cast<std::size_t>(want - buf().size()));
            ssize_t n = ::read(fd->get(), room.data(), room.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buf().commit(static_cast<std::size_t>(n));
        }
        return true;
    }

    std::size_t readSized(char* b, std::size_t n) {
        if (*left == 0) {
            finish();
            return 0;
        }
        std::size_t got = takeBody(b, static_cast<std::size_t>(std::min<uint64_t>(n, *left)));
        *left -= got;
        if (*left == 0) finish();
        return got;
    }
};

// Reply bodies up to this size are read whole before the reply is sent.
constexpr uint64_t kWholeBody = 64 << 10;

bool noBodyExpected(const std::string& method, int status) {
    return method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
}

void writeRequest(FdStream& s, std::string& head, OutgoingRequest& req) {
    head.clear();
    head.append(req.method).append(" ").append(req.target).append(" HTTP/1.1\r\n");
    for (const auto& [k, v] : req.headers) head.append(k).append(": ").append(v).append("\r\n");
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
    ex.s.deadline = nowMs() + limits.header.count();
    writeRequest(ex.s, ex.fd->head, req);
    for (;;) {
        Parser& p = ex.fd->newParser();
        p.body_limit(std::numeric_limits<std::uint64_t>::max());
        if (req.method == "HEAD") p.skip(true);
        boost::system::error_code ec;
        detail::readHead(ex.s, ex.buf(), p, kMaxReplyHead, ec);
        if (ec == asio::error::timed_out) throw Error("timeout awaiting response headers");
        if (ec == asio::error::eof || ec == http::error::end_of_stream) throw FdStream::ConnLost("EOF");
        if (ec && ec.category() == boost::system::system_category()) throw FdStream::ConnLost(ec.message());
        if (ec) throw Error("malformed HTTP response: " + ec.message());
        int st = p.status;
        if (st >= 100 && st < 200 && st != 101) continue;
        return;
    }
}

// The reply as a Response whose body streams from the exchange.
Response replyOf(const std::shared_ptr<Exchange>& ex, const std::string& method) {
    Response r(ex->parser().status);
    r.headers = std::move(ex->parser().fields);
    ex->parser().fields.clear();
    // The parser already knows these replies carry no body (HEAD was marked
    // before the read; 1xx, 204 and 304 by their status).
    if (noBodyExpected(method, r.status) || ex->parser().is_done()) {
        if (ex->parser().is_done()) ex->finish();
        return r;
    }
    // A small body that is all there already is taken whole: the reply
    // then goes out in one write and the connection back to the pool at
    // once. Any other streams through the server's buffer, read straight
    // into it, so the head goes out at once and a backend that stalls
    // mid-body holds nothing back. (splice(2) through a kept pipe was
    // measured slower on every size from 256 KiB to 64 MiB: see
    // bench/history.md.)
    auto length = ex->parser().content_length();
    if (length && !ex->parser().chunked()) ex->left = *length;
    if (length && *length <= kWholeBody && ex->bufferRest(*length)) {
        std::string body(static_cast<std::size_t>(*length), '\0');
        std::size_t got = 0;
        while (got < body.size()) {
            std::size_t n = ex->read(body.data() + got, body.size() - got);
            if (n == 0) throw Error("backend body: unexpected EOF");
            got += n;
        }
        r.body(std::move(body));
        return r;
    }
    if (ex->parser().chunked()) {
        r.trailers = ex->trailers = std::make_shared<Headers>();
        ex->chunks.emplace(detail::ChunkedBody::Trailer::Keep, kMaxReplyHead);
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
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    ex->use(std::make_shared<BackendConn>(std::move(fd)));
    try {
        exchangeHead(*ex, req, limits);
    } catch (const FdStream::ConnLost& e) {
        throw Error(e.what());
    }
    if (ex->parser().status != 101) return replyOf(ex, req.method);
    Response r(101);
    r.headers = std::move(ex->parser().fields);
    auto data = ex->buf().data();
    switched.emplace();
    switched->early.assign(static_cast<const char*>(data.data()), data.size());
    UniqueFd up = std::move(ex->fd->fd);
    ex->fd.reset();
    ::fcntl(up.get(), F_SETFL, ::fcntl(up.get(), F_GETFL) & ~O_NONBLOCK);
    switched->fd = std::move(up);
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
        auto idle = attempt == 0 ? impl_->take(key, static_cast<bool>(req.body)) : nullptr;
        const bool reused = static_cast<bool>(idle);
        ex->use(reused ? std::move(idle) : impl_->adopt(dialTcp(host, port, limits.connect)));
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
