// The listener, the connection threads, the watchdog that enforces the
// timeouts, periodic tasks, and the HTTP/1.1 connection loop.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"
#include "httpd/conn.h"
#include "httpd/httpd.h"

namespace zaro::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using detail::Conn;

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

namespace {

template <typename Stream>
void writeAll(Stream& s, std::string_view data) {
    asio::write(s, asio::buffer(data.data(), data.size()));
}

bool isPlainSocket(tcp::socket&) { return true; }
bool isPlainSocket(detail::TlsStream&) { return false; }

template <typename Stream>
void writeFilePart(Stream& s, int sockFd, const Response::Part& p) {
    int64_t off = p.offset, left = p.length;
    if (isPlainSocket(s)) {
        while (left > 0) {
            off_t o = off;
            ssize_t n = ::sendfile(sockFd, p.fd, &o, static_cast<size_t>(std::min<int64_t>(left, 1 << 30)));
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                throw Error("sendfile failed");
            }
            if (n == 0) throw Error("file shrank while sent");
            off += n;
            left -= n;
        }
        return;
    }
    std::unique_ptr<char[]> buf(new char[1 << 18]);
    while (left > 0) {
        ssize_t n = ::pread(p.fd, buf.get(), static_cast<size_t>(std::min<int64_t>(left, 1 << 18)), off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Error("file read failed");
        writeAll(s, std::string_view(buf.get(), static_cast<size_t>(n)));
        off += n;
        left -= n;
    }
}

bool safeHeader(const std::pair<std::string, std::string>& h) {
    for (char c : h.first + h.second)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return !h.first.empty();
}

// A streamed body goes out chunked unless the handler gave its length.
bool sendsChunked(const Response& r, bool head) {
    bool noBody = r.status == 304 || r.status == 204 || r.status < 200;
    return r.stream && !head && !noBody && !r.get("Content-Length");
}

template <typename Stream>
void writeStream(Stream& s, Response& r, bool chunked) {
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
    if (chunked) writeAll(s, "0\r\n\r\n");
}

template <typename Stream>
void writeResponse(Stream& s, int sockFd, Response& r, bool head, bool close, bool chunked = false) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + statusText(r.status) + "\r\n";
    bool noBody = r.status == 304 || r.status == 204 || r.status < 200;
    if (r.stream) {
        r.remove("Transfer-Encoding");
        if (chunked) r.headers.emplace_back("Transfer-Encoding", "chunked");
    } else if (!r.parts.empty() || !r.get("Content-Length")) {
        r.remove("Content-Length");
        if (!noBody) r.headers.emplace_back("Content-Length", std::to_string(r.bodyLength()));
    }
    if (!r.get("Date")) r.headers.emplace_back("Date", httpDate(::time(nullptr)));
    for (const auto& h : r.headers)
        if (safeHeader(h)) out += h.first + ": " + h.second + "\r\n";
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
        writeFilePart(s, sockFd, p);
    }
    if (!out.empty()) writeAll(s, out);
}

class PlainTunnel : public Tunnel {
public:
    explicit PlainTunnel(tcp::socket& s) : s_(s) {}
    int fd() const override { return s_.native_handle(); }
    std::size_t readSome(char* buf, std::size_t size) override {
        boost::system::error_code ec;
        std::size_t n = s_.read_some(asio::buffer(buf, size), ec);
        if (ec == asio::error::eof) return 0;
        if (ec) throw Error(ec.message());
        return n;
    }
    void write(std::string_view data) override { writeAll(s_, data); }
    bool buffered() const override { return false; }

private:
    tcp::socket& s_;
};

class TlsTunnel : public Tunnel {
public:
    TlsTunnel(detail::TlsStream& s, int fd) : s_(s), fd_(fd) {}
    int fd() const override { return fd_; }
    std::size_t readSome(char* buf, std::size_t size) override {
        boost::system::error_code ec;
        std::size_t n = s_.read_some(asio::buffer(buf, size), ec);
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return 0;
        if (ec) throw Error(ec.message());
        return n;
    }
    void write(std::string_view data) override { writeAll(s_, data); }
    bool buffered() const override {
        SSL* ssl = s_.native_handle();
        return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
    }

private:
    detail::TlsStream& s_;
    int fd_;
};

PlainTunnel makeTunnel(tcp::socket& s, int) { return PlainTunnel(s); }
TlsTunnel makeTunnel(detail::TlsStream& s, int fd) { return TlsTunnel(s, fd); }

void sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Error("send failed");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// After a reply that left request bytes unread: stop sending, then read
// what is still on the way for a moment, so the peer gets the reply
// instead of a reset.
void lingerClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    char buf[16384];
    auto until = Conn::nowMs() + 1000;
    for (int64_t total = 0; total < (1 << 22);) {
        int64_t left = until - Conn::nowMs();
        if (left <= 0) break;
        struct pollfd pfd = {fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        total += n;
    }
}

template <typename Stream>
void serveHttp1(Stream& s, Conn& conn, const Config& cfg, const Handler& handler, const std::atomic<bool>& stopping) {
    beast::flat_buffer buf;
    for (bool first = true;; first = false) {
        boost::system::error_code ec;
        if (buf.size() == 0) {
            // The first request's time starts at the connection, so a silent one is
            // closed at the read limit; later ones may idle between requests.
            conn.expireIn(first ? cfg.readTimeout : cfg.idleTimeout);
            std::size_t n = s.read_some(buf.prepare(16384), ec);
            if (ec) return;
            buf.commit(n);
        }
        const int64_t start = Conn::nowMs();
        const int64_t readDeadline = start + cfg.readTimeout.count();
        conn.expireAt(readDeadline);
        http::request_parser<http::buffer_body> p;
        p.header_limit(1 << 20);
        p.body_limit(std::numeric_limits<std::uint64_t>::max());
        http::read_header(s, buf, p, ec);
        if (ec) {
            if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
                ec != asio::error::operation_aborted && ec != asio::ssl::error::stream_truncated &&
                ec.category() == http::make_error_code(http::error::bad_method).category()) {
                Response bad(400);
                bad.set("Content-Type", "text/plain; charset=utf-8");
                bad.body("400 Bad Request");
                writeResponse(s, conn.fd, bad, false, true);
            }
            return;
        }
        const int64_t writeDeadline = Conn::nowMs() + cfg.writeTimeout.count();
        auto& msg = p.get();
        if (!detail::framingSound(msg)) {
            Response bad(400);
            bad.set("Content-Type", "text/plain; charset=utf-8");
            bad.body("400 Bad Request");
            writeResponse(s, conn.fd, bad, false, true);
            return;
        }
        Request req;
        req.tls = !isPlainSocket(s);
        req.remoteIP = conn.remoteIP;
        req.canTakeOver = true;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        if (auto cl = p.content_length()) req.contentLength = static_cast<int64_t>(*cl);
        req.chunked = p.chunked();
        bool keepAlive = msg.keep_alive();
        auto expect = req.header("Expect");
        bool expect100 = expect && text::toLower(*expect) == "100-continue" && msg.version() >= 11;
        bool sent100 = false;
        if (p.is_done()) conn.expireAt(writeDeadline);
        req.source = [&](char* b, std::size_t n) -> std::size_t {
            if (p.is_done()) return 0;
            if (expect100 && !sent100) {
                writeAll(s, "HTTP/1.1 100 Continue\r\n\r\n");
                sent100 = true;
            }
            conn.expireAt(readDeadline);
            for (;;) {
                msg.body().data = b;
                msg.body().size = n;
                boost::system::error_code e;
                http::read(s, buf, p, e);
                if (e == http::error::need_buffer) e = {};
                if (e) throw BodyError(e.message());
                std::size_t got = n - msg.body().size;
                if (p.is_done()) conn.expireAt(writeDeadline);
                if (got > 0 || p.is_done()) return got;
            }
        };
        Response resp = detail::dispatch(handler, req, cfg);
        if (resp.takeover) {
            conn.expireAt(0);
            auto tunnel = makeTunnel(s, conn.fd);
            auto data = buf.data();
            tunnel.pending.assign(static_cast<const char*>(data.data()), data.size());
            resp.takeover(tunnel);
            return;
        }
        bool chunked = sendsChunked(resp, req.method == "HEAD");
        bool close = resp.close || !keepAlive || stopping.load() || (chunked && msg.version() < 11);
        if (msg.version() < 11) chunked = false;
        bool unread = false;
        if (!p.is_done()) {
            if (expect100 && !sent100) {
                close = true;
            } else {
                try {
                    char scratch[16384];
                    int64_t drained = 0;
                    while (!p.is_done() && drained < (256 << 10)) drained += req.source(scratch, sizeof scratch);
                } catch (const std::exception&) {
                }
                if (!p.is_done()) {
                    close = true;
                    unread = true;
                }
            }
        }
        conn.expireAt(writeDeadline);
        writeResponse(s, conn.fd, resp, req.method == "HEAD", close, chunked);
        if (close) {
            if (unread && isPlainSocket(s)) lingerClose(conn.fd);
            return;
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
    std::string certPem = fs::readFile(certFile);
    std::string keyPem = fs::readFile(keyFile);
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
    try {
        if (!client.pending.empty()) sendAll(backendFd, client.pending.data(), client.pending.size());
        client.pending.clear();
        std::unique_ptr<char[]> buf(new char[1 << 16]);
        for (;;) {
            bool fromClient = client.buffered(), fromBackend = false;
            if (!fromClient) {
                struct pollfd p[2] = {{client.fd(), POLLIN, 0}, {backendFd, POLLIN, 0}};
                int n = ::poll(p, 2, -1);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return;
                fromClient = p[0].revents != 0;
                fromBackend = p[1].revents != 0;
            }
            if (fromClient) {
                std::size_t n = client.readSome(buf.get(), 1 << 16);
                if (n == 0) return;
                sendAll(backendFd, buf.get(), n);
            }
            if (fromBackend) {
                ssize_t n = ::recv(backendFd, buf.get(), 1 << 16, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                client.write(std::string_view(buf.get(), static_cast<std::size_t>(n)));
            }
        }
    } catch (const std::exception&) {
    }
}

struct Server::Impl {
    Config cfg;
    Handler handler;
    asio::io_context ioc;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::ssl::context> ssl;
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::shared_ptr<Conn>> conns;
    std::atomic<bool> stopping{false};
    struct Task {
        std::chrono::milliseconds first, interval;
        std::function<void()> fn;
    };
    std::vector<Task> tasks;
    std::vector<std::thread> threads;

    void connection(tcp::socket sock, std::shared_ptr<Conn> conn) {
        try {
            boost::system::error_code ec;
            sock.set_option(tcp::no_delay(true), ec);
            if (ssl) {
                detail::TlsStream s(sock, *ssl);
                conn->expireIn(cfg.readTimeout);
                s.handshake(asio::ssl::stream_base::server);
                const unsigned char* proto = nullptr;
                unsigned int plen = 0;
                SSL_get0_alpn_selected(s.native_handle(), &proto, &plen);
                if (plen == 2 && std::memcmp(proto, "h2", 2) == 0)
                    detail::serveHttp2(s, *conn, cfg, handler);
                else
                    serveHttp1(s, *conn, cfg, handler, stopping);
            } else {
                serveHttp1(sock, *conn, cfg, handler, stopping);
            }
        } catch (const std::exception&) {
        }
        boost::system::error_code ec;
        sock.close(ec);
        std::lock_guard<std::mutex> l(mu);
        conns.erase(conn);
        cv.notify_all();
    }

    void watchdog() {
        std::unique_lock<std::mutex> l(mu);
        while (!stopping) {
            cv.wait_for(l, std::chrono::milliseconds(250));
            int64_t now = Conn::nowMs();
            for (const auto& c : conns) {
                int64_t d = c->deadline.load();
                if (d > 0 && d <= now) {
                    ::shutdown(c->fd, SHUT_RDWR);
                    c->deadline.store(0);
                }
            }
        }
    }
};

Server::Server(Config config, Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->cfg = std::move(config);
    impl_->handler = std::move(handler);
}

Server::~Server() {
    stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
}

void Server::every(std::chrono::milliseconds first, std::chrono::milliseconds interval, std::function<void()> fn) {
    impl_->tasks.push_back({first, interval, std::move(fn)});
}

void Server::listen() {
    auto& im = *impl_;
    if (im.cfg.tls) {
        im.ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        im.ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
        SSL_CTX_set_alpn_select_cb(im.ssl->native_handle(), alpnSelect, nullptr);
        if (im.cfg.sni) {
            SSL_CTX_set_tlsext_servername_callback(im.ssl->native_handle(), sniSelect);
            SSL_CTX_set_tlsext_servername_arg(im.ssl->native_handle(), &im.cfg.certificates);
        }
    }
    if (im.cfg.tls && !im.cfg.sni) {
        try {
            im.ssl->use_certificate_chain_file(im.cfg.certFile);
        } catch (const std::exception& e) {
            throw Error("open " + im.cfg.certFile + ": " + e.what());
        }
        try {
            im.ssl->use_private_key_file(im.cfg.keyFile, asio::ssl::context::pem);
        } catch (const std::exception& e) {
            throw Error("open " + im.cfg.keyFile + ": " + e.what());
        }
    }
    boost::system::error_code ec;
    auto acc = std::make_unique<tcp::acceptor>(im.ioc);
    tcp::endpoint ep;
    if (im.cfg.address.empty()) {
        ep = tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(im.cfg.port));
        acc->open(ep.protocol(), ec);
        if (ec) {
            ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(im.cfg.port));
            ec = {};
            acc->open(ep.protocol(), ec);
        } else {
            acc->set_option(asio::ip::v6_only(false), ec);
            ec = {};
        }
    } else {
        auto addr = asio::ip::make_address(im.cfg.address, ec);
        if (ec) throw Error("listen tcp " + im.cfg.address + ": invalid address");
        ep = tcp::endpoint(addr, static_cast<unsigned short>(im.cfg.port));
        acc->open(ep.protocol(), ec);
    }
    std::string where = im.cfg.address + ":" + std::to_string(im.cfg.port);
    if (ec) throw Error("listen tcp " + where + ": " + ec.message());
    acc->set_option(tcp::acceptor::reuse_address(true), ec);
    acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw Error("listen tcp " + where + ": bind: " + text::toLower(ec.message()));
    im.acceptor = std::move(acc);
}

int Server::port() const {
    if (!impl_->acceptor) return impl_->cfg.port;
    return impl_->acceptor->local_endpoint().port();
}

void Server::run() {
    auto& im = *impl_;
    if (!im.acceptor) listen();
    im.threads.emplace_back([&im] { im.watchdog(); });
    for (auto& task : im.tasks) {
        im.threads.emplace_back([&im, task] {
            std::unique_lock<std::mutex> l(im.mu);
            auto wait = task.first;
            while (!im.stopping) {
                if (im.cv.wait_for(l, wait, [&im] { return im.stopping.load(); })) break;
                l.unlock();
                try {
                    task.fn();
                } catch (const std::exception&) {
                }
                l.lock();
                wait = task.interval;
            }
        });
    }
    std::string failure;
    while (!im.stopping) {
        tcp::socket sock(im.ioc);
        boost::system::error_code ec;
        im.acceptor->accept(sock, ec);
        if (im.stopping) break;
        if (ec) {
            if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
                ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::interrupted) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            failure = "accept: " + ec.message();
            break;
        }
        auto conn = std::make_shared<Conn>();
        conn->fd = sock.native_handle();
        auto peer = sock.remote_endpoint(ec).address();
        if (peer.is_v6() && peer.to_v6().is_v4_mapped())
            peer = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
        conn->remoteIP = ec ? "" : peer.to_string();
        {
            // Registered before the thread starts, so the final wait below sees it.
            std::lock_guard<std::mutex> l(im.mu);
            if (im.conns.size() >= im.cfg.maxConnections) continue;  // closes sock
            im.conns.insert(conn);
        }
        std::thread([&im, s = std::move(sock), conn]() mutable { im.connection(std::move(s), conn); }).detach();
    }
    {
        std::unique_lock<std::mutex> l(im.mu);
        im.stopping = true;
        for (const auto& c : im.conns) ::shutdown(c->fd, SHUT_RDWR);
        im.cv.notify_all();
        im.cv.wait(l, [&im] { return im.conns.empty(); });
    }
    if (!failure.empty()) throw Error(failure);
}

void Server::stop() {
    auto& im = *impl_;
    if (im.stopping.exchange(true)) return;
    std::lock_guard<std::mutex> l(im.mu);
    if (im.acceptor) ::shutdown(im.acceptor->native_handle(), SHUT_RDWR);
    im.cv.notify_all();
}

}  // namespace zaro::httpd
