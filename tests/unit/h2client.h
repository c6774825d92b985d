/*
 * Drives an HTTP/2 session by hand from a single thread, with nghttp2 doing the framing and
 * OpenSSL the encryption. Requests and resets only queue frames in the session; bytes move when
 * flush or runUntil calls pump. One pump drains frames into out_, writes that to the socket, waits
 * briefly, then feeds what arrives back to nghttp2. The static callbacks record each reply in the
 * streams map, which tests read by stream id. Check connected() before the first request.
 */
#pragma once
// A small HTTP/2 client over TLS for tests of the server core: requests on
// one connection, bodies generated as they are sent (so a gigabyte costs no
// memory) and bodies that stall part-way, with what was sent counted.
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "loopback.h"

namespace zaro::testing {

class H2Client {
public:
    struct Stream {
        int status = 0;
        std::string body;
        bool done = false;
        uint32_t error = 0;  // the reset code, when reset
        int64_t bodyLeft = 0;   // request body bytes still to send
        int64_t stallAt = -1;   // stop sending (for ever) once this many are left
        // Counts body bytes handed to nghttp2, which may still be waiting in out_.
        int64_t sent = 0;
        int order = 0;  // completion order, from 1
        std::vector<std::pair<std::string, std::string>> headers;  // the reply's, as received
    };

    explicit H2Client(int port) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        // ALPN wants each name prefixed by its length: one byte of 2, then "h2", 3 bytes in all.
        SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
        fd_ = dialLoopback(port);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_set_tlsext_host_name(ssl_, "localhost");
        // The handshake runs before O_NONBLOCK is set, so a single SSL_connect call is enough;
        // pump needs the non-blocking socket afterwards.
        ok_ = SSL_connect(ssl_) == 1;
        const unsigned char* proto = nullptr;
        unsigned int plen = 0;
        SSL_get0_alpn_selected(ssl_, &proto, &plen);
        ok_ = ok_ && plen == 2 && std::memcmp(proto, "h2", 2) == 0;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        nghttp2_session_callbacks* cbs;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
        // Heads of any size go out, so the server's limit is what is tried.
        nghttp2_option* opt;
        nghttp2_option_new(&opt);
        nghttp2_option_set_max_send_header_block_length(opt, 16 << 20);
        // The session keeps this as the user pointer for every callback, so the object must stay
        // at the same address while the session lives.
        nghttp2_session_client_new2(&ng_, cbs, this, opt);
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cbs);
        // HTTP/2 requires a SETTINGS frame first from the client, even an empty one. It is only
        // queued here and leaves with the first pump.
        nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~H2Client() {
        nghttp2_session_del(ng_);
        // SSL_set_fd leaves the descriptor owned by the caller, so it is closed separately below.
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        ::close(fd_);
    }
    bool connected() const { return ok_; }

    // A request; with bodySize >= 0 a body of that many bytes follows,
    // stalling for ever once stallAt bytes are left (when stallAt >= 0).
    int32_t request(const std::string& method, const std::string& path,
                    std::vector<std::pair<std::string, std::string>> headers = {}, int64_t bodySize = -1,
                    int64_t stallAt = -1) {
        // Pseudo-headers must come before ordinary ones, so the caller's are appended after these
        // four.
        std::vector<std::pair<std::string, std::string>> hs = {
            {":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
        for (auto& h : headers) hs.push_back(std::move(h));
        std::vector<nghttp2_nv> nva;
        for (auto& [k, v] : hs)
            nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                           v.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider prov{};
        prov.read_callback = readBody;
        // nghttp2 copies the names, values and provider, so the locals may go. Without a provider
        // the header frame itself ends the stream.
        int32_t id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), bodySize >= 0 ? &prov : nullptr,
                                            nullptr);
        // Setting this after the submit is in time, because readBody runs only when pump asks for
        // frames.
        streams[id].bodyLeft = bodySize;
        streams[id].stallAt = stallAt;
        return id;
    }

    // Sends every frame queued so far.
    bool flush() {
        // A stalled body is deferred and no longer counts as wanting to write, so it does not keep
        // this loop going.
        while (nghttp2_session_want_write(ng_) || !out_.empty())
            if (!pump()) return false;
        return true;
    }

    // Cancels a stream, as a client that gave up on it does.
    void reset(int32_t id) { nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

    // Runs the connection until pred() holds or the limit passes; false then.
    bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            // The last pump may have delivered what pred waits for before the connection ended, so
            // pred is asked once more.
            if (std::chrono::steady_clock::now() > end || !pump()) return pred();
        }
        return true;
    }

    // Entries stay after their stream closes, so replies can be read at leisure.
    std::map<int32_t, Stream> streams;
    bool goaway = false;  // the server said it reads no further streams

private:
    static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<H2Client*>(user)->goaway = true;
        return 0;
    }
    // One round of sending, waiting and receiving. False means the connection ended or failed,
    // including an orderly close by the server.
    bool pump() {
        for (;;) {
            const uint8_t* data;
            ssize_t n = nghttp2_session_mem_send(ng_, &data);
            if (n <= 0) break;
            out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            // Stops gathering once more than 1 MiB is waiting, so a huge body is generated in
            // batches between writes.
            if (out_.size() > (1 << 20)) break;
        }
        while (!out_.empty()) {
            int w = SSL_write(ssl_, out_.data(), static_cast<int>(out_.size()));
            if (w > 0) {
                out_.erase(0, static_cast<std::size_t>(w));
                continue;
            }
            int err = SSL_get_error(ssl_, w);
            // These two only mean the socket is not ready; the unsent rest stays in out_ for the
            // next pump.
            if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
            break;
        }
        // POLLOUT is asked for only with bytes waiting, since an idle socket is nearly always
        // writable and poll would return at once.
        struct pollfd p = {fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
        // Bytes already decrypted inside OpenSSL do not make the socket readable, so waiting is
        // skipped for them. Otherwise the wait is at most 20 ms, which lets runUntil recheck its
        // predicate and limit.
        if (SSL_pending(ssl_) == 0) ::poll(&p, 1, 20);
        char buf[65536];
        for (;;) {
            int r = SSL_read(ssl_, buf, sizeof buf);
            if (r > 0) {
                // This runs the callbacks below and may queue answers, such as a SETTINGS
                // acknowledgement, that go out with the next pump.
                if (nghttp2_session_mem_recv(ng_, reinterpret_cast<uint8_t*>(buf), static_cast<std::size_t>(r)) < 0)
                    return false;
                continue;
            }
            int err = SSL_get_error(ssl_, r);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
            return false;
        }
        return true;
    }

    static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
        auto* c = static_cast<H2Client*>(user);
        Stream& s = c->streams[id];
        // Deferring parks the body until it is resumed, which nothing here does. With 100 bytes
        // and stallAt 40, the first call with enough room gives 60, and the next finds 40 left and
        // defers.
        if (s.stallAt >= 0 && s.bodyLeft <= s.stallAt) return NGHTTP2_ERR_DEFERRED;
        int64_t k = std::min<int64_t>(static_cast<int64_t>(length), s.bodyLeft);
        if (s.stallAt >= 0) k = std::min(k, s.bodyLeft - s.stallAt);
        std::memset(buf, 'x', static_cast<std::size_t>(k));
        s.bodyLeft -= k;
        s.sent += k;
        // The flag ends the request. A bodySize of 0 with no stall gets here at once with k = 0,
        // giving an empty body.
        if (s.bodyLeft == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(k);
    }
    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* user) {
        auto* c = static_cast<H2Client*>(user);
        std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
        Stream& st = c->streams[frame->hd.stream_id];
        // An interim 1xx status is overwritten by the final one, while headers gathers the fields
        // of both, and of trailers, in order.
        if (n == ":status") st.status = std::stoi(v);
        st.headers.emplace_back(std::move(n), std::move(v));
        return 0;
    }
    static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
        static_cast<H2Client*>(user)->streams[id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }
    static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
        auto* c = static_cast<H2Client*>(user);
        Stream& s = c->streams[id];
        s.done = true;
        // Zero after a normal end. A stream cancelled through reset also comes here, with
        // NGHTTP2_CANCEL, and takes a place in the order.
        s.error = code;
        s.order = ++c->closed_;
        return 0;
    }

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool ok_ = false;
    nghttp2_session* ng_ = nullptr;
    // Framed bytes not yet accepted by SSL_write.
    std::string out_;
    int closed_ = 0;
};

}  // namespace zaro::testing
