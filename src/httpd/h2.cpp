// HTTP/2 over TLS through libnghttp2's server session. Request bodies are
// spooled to an unnamed temporary file as their DATA frames arrive; the
// handler then pulls them like an HTTP/1.1 body. Streams of one connection
// are handled in arrival order on its thread.
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <deque>
#include <cstring>
#include <map>
#include <memory>

#include <boost/asio/write.hpp>

#include "base/error.h"
#include "base/text.h"
#include "httpd/conn.h"

namespace zaro::httpd::detail {

namespace {

UniqueFd spoolFile() {
    int fd = ::open("/var/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) fd = ::memfd_create("h2-body", MFD_CLOEXEC);
    return UniqueFd(fd);
}

struct H2Stream {
    int32_t id = 0;
    Request req;
    UniqueFd body;
    int64_t bodyLen = 0;
    bool failed = false;
    Response resp;
    std::size_t part = 0;
    int64_t partOff = 0;
};

struct Session {
    TlsStream& tls;
    Conn& conn;
    const Config& cfg;
    const Handler& handler;
    nghttp2_session* ng = nullptr;
    std::map<int32_t, std::unique_ptr<H2Stream>> streams;
    std::deque<int32_t> ready;

    H2Stream* find(int32_t id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second.get();
    }
};

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_unique<H2Stream>();
    st->id = frame->hd.stream_id;
    st->req.http2 = true;
    st->req.tls = true;
    st->req.remoteIP = s->conn.remoteIP;
    s->streams[st->id] = std::move(st);
    return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* s = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* st = s->find(frame->hd.stream_id);
    if (!st) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
        st->req.method = v;
    } else if (n == ":path") {
        st->req.target = v;
    } else if (n == ":authority") {
        st->req.headers.emplace_back("Host", v);
    } else if (!n.empty() && n[0] == ':') {
        // :scheme and others are not needed
    } else {
        if (n == "content-length") {
            try {
                st->req.contentLength = std::stoll(v);
            } catch (const std::exception&) {
            }
        }
        st->req.headers.emplace_back(n, v);
    }
    return 0;
}

int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* s = static_cast<Session*>(user);
    H2Stream* st = s->find(id);
    if (!st || st->failed) return 0;
    if (!st->body) st->body = spoolFile();
    if (!st->body) {
        st->failed = true;
        return 0;
    }
    size_t off = 0;
    while (off < len) {
        ssize_t w = ::write(st->body.get(), data + off, len - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            st->failed = true;
            return 0;
        }
        off += static_cast<size_t>(w);
    }
    st->bodyLen += static_cast<int64_t>(len);
    return 0;
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && s->find(frame->hd.stream_id))
        s->ready.push_back(frame->hd.stream_id);
    return 0;
}

int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    static_cast<Session*>(user)->streams.erase(id);
    return 0;
}

ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source*,
                 void* user) {
    auto* s = static_cast<Session*>(user);
    H2Stream* st = s->find(id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (st->resp.stream) {
        try {
            std::size_t n = st->resp.stream(reinterpret_cast<char*>(buf), length);
            if (n == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        } catch (const std::exception&) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
    }
    auto& parts = st->resp.parts;
    size_t done = 0;
    while (done < length && st->part < parts.size()) {
        const auto& p = parts[st->part];
        int64_t plen = p.fd >= 0 ? p.length : static_cast<int64_t>(p.data.size());
        int64_t left = plen - st->partOff;
        if (left <= 0) {
            ++st->part;
            st->partOff = 0;
            continue;
        }
        size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(length - done)));
        if (p.fd >= 0) {
            ssize_t n = ::pread(p.fd, buf + done, want, p.offset + st->partOff);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            want = static_cast<size_t>(n);
        } else {
            std::memcpy(buf + done, p.data.data() + st->partOff, want);
        }
        done += want;
        st->partOff += static_cast<int64_t>(want);
    }
    if (st->part >= parts.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(done);
}

void respond(Session& s, H2Stream& st) {
    if (st.body) ::lseek(st.body.get(), 0, SEEK_SET);
    int bodyFd = st.body ? st.body.get() : -1;
    bool failed = st.failed;
    st.req.source = [bodyFd, failed](char* b, std::size_t n) -> std::size_t {
        if (failed) throw BodyError("request body could not be spooled");
        if (bodyFd < 0) return 0;
        for (;;) {
            ssize_t r = ::read(bodyFd, b, n);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw BodyError("request body spool: read failed");
            return static_cast<std::size_t>(r);
        }
    };
    if (st.req.method.empty() || st.req.target.empty()) {
        st.resp = Response(400);
    } else {
        st.resp = dispatch(s.handler, st.req, s.cfg);
    }
    Response& r = st.resp;
    bool noBody = r.status == 304 || r.status == 204 || st.req.method == "HEAD";
    if (r.takeover) r = Response(500);
    if (!r.stream && (!r.parts.empty() || !r.get("Content-Length"))) {
        r.remove("Content-Length");
        if (r.status != 304 && r.status != 204) r.headers.emplace_back("Content-Length", std::to_string(r.bodyLength()));
    }
    if (!r.get("Date")) r.headers.emplace_back("Date", httpDate(::time(nullptr)));
    std::vector<std::pair<std::string, std::string>> hs;
    hs.emplace_back(":status", std::to_string(r.status));
    for (const auto& [k, v] : r.headers) {
        std::string lk = text::toLower(k);
        if (lk == "connection" || lk == "keep-alive" || lk == "transfer-encoding" || lk == "upgrade" ||
            lk == "proxy-connection")
            continue;
        if (v.find_first_of("\r\n") != std::string::npos) continue;
        hs.emplace_back(lk, v);
    }
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : hs)
        nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                       NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider prov{};
    prov.read_callback = readBody;
    bool withBody = !noBody && (r.stream || r.bodyLength() > 0);
    nghttp2_submit_response(s.ng, st.id, nva.data(), nva.size(), withBody ? &prov : nullptr);
}

}  // namespace

void serveHttp2(TlsStream& tls, Conn& conn, const Config& cfg, const Handler& handler) {
    Session s{tls, conn, cfg, handler};
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    int rv = nghttp2_session_server_new(&s.ng, cbs, &s);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) throw Error("nghttp2: session");
    std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> guard(s.ng, nghttp2_session_del);

    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    nghttp2_submit_settings(s.ng, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_session_set_local_window_size(s.ng, NGHTTP2_FLAG_NONE, 0, 16 << 20);

    std::vector<uint8_t> in(65536);
    for (;;) {
        while (!s.ready.empty()) {
            int32_t id = s.ready.front();
            s.ready.pop_front();
            if (H2Stream* st = s.find(id)) respond(s, *st);
        }
        for (;;) {
            const uint8_t* data;
            ssize_t n = nghttp2_session_mem_send(s.ng, &data);
            if (n < 0) return;
            if (n == 0) break;
            conn.expireIn(cfg.writeTimeout);
            boost::asio::write(tls, boost::asio::buffer(data, static_cast<std::size_t>(n)));
        }
        if (!nghttp2_session_want_read(s.ng) && !nghttp2_session_want_write(s.ng)) return;
        conn.expireIn(s.streams.empty() ? cfg.idleTimeout : cfg.readTimeout);
        boost::system::error_code ec;
        std::size_t n = tls.read_some(boost::asio::buffer(in), ec);
        if (ec) return;
        ssize_t used = nghttp2_session_mem_recv(s.ng, in.data(), n);
        if (used < 0) return;
    }
}

}  // namespace zaro::httpd::detail
