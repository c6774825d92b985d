// HTTP/2 over TLS through libnghttp2's server session. Every stream runs
// on a fiber of its own as soon as its headers are in, so the handler
// decides (access, route, size) before any body byte is taken. Request
// bodies reach it as they arrive, held only within the flow-control window
// that reopens as the handler consumes; a handler that answers without
// reading the body gets the stream reset once its reply is out. One fiber
// reads the connection, one writes it.
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include <boost/asio/write.hpp>

#include "base/error.h"
#include "base/text.h"
#include "httpd/conn.h"

namespace zaro::httpd::detail {

namespace {

constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 8 << 20;
constexpr uint32_t kMaxStreams = 100;
constexpr std::size_t kMaxHeaderBytes = kMaxRequestHead;
// A held header block, frame headers included, is dropped beyond this.
constexpr std::size_t kMaxHeldBytes = kMaxHeaderBytes + 9;
// What of a dropped block is read on for its end (to answer 431 on its
// stream): as much as an HTTP/1.1 connection reads after a head it refused.
constexpr std::size_t kMaxDroppedBytes = kLingerBytes;
constexpr std::size_t kReplyChunk = 1 << 16;

struct Session;

struct H2Stream {
    int32_t id = 0;
    Request req;
    std::size_t headerBytes = 0;
    bool tooLarge = false;  // its head is over the limit: answered 431
    bool started = false;
    // The request body: bytes received and not yet taken.
    std::string in;
    std::size_t inOff = 0;
    bool inEnd = false;
    bool refused = false;  // answered without the body: later DATA is dropped
    bool replied = false;  // the reply's last frame is sent
    bool reset = false;
    bool closed = false;
    Fiber* waiter = nullptr;
    // The reply.
    Response resp;
    std::size_t part = 0;
    int64_t partOff = 0;
    bool streamed = false;  // the reply's body comes from resp.stream (dropped once it ends)
    std::string out;  // a streamed reply's next piece
    std::size_t outOff = 0;
    bool outEnd = false;
    // The session and the stream's fiber, for the body source (which then
    // captures one pointer and fits in std::function without an allocation).
    Session* session = nullptr;
    Fiber* fiber = nullptr;

    void wake() {
        if (waiter) {
            Fiber* f = waiter;
            waiter = nullptr;
            f->wakeLater();
        }
    }
};

// nghttp2's memory for one connection. Its stream records, frames, header
// lists and buffers come and go with every request in a few sizes; freed
// blocks wait on the connection's own lists for the next request instead
// of going back through the allocator (a shared one, whose cache per
// thread is far smaller than one loop's many connections need). What a
// list keeps is bounded, so an idle connection holds little.
class SessionMemory {
public:
    SessionMemory() = default;
    SessionMemory(const SessionMemory&) = delete;
    SessionMemory& operator=(const SessionMemory&) = delete;
    ~SessionMemory() {
        for (Block*& head : free_)
            while (head) {
                Block* b = head;
                head = b->next;
                std::free(b);
            }
    }
    nghttp2_mem mem() {
        return {this,
                [](size_t n, void* self) { return static_cast<SessionMemory*>(self)->alloc(n); },
                [](void* p, void* self) { static_cast<SessionMemory*>(self)->release(p); },
                [](size_t k, size_t n, void* self) -> void* {
                    if (n != 0 && k > SIZE_MAX / n) return nullptr;
                    void* p = static_cast<SessionMemory*>(self)->alloc(k * n);
                    if (p) std::memset(p, 0, k * n);
                    return p;
                },
                [](void* p, size_t n, void* self) { return static_cast<SessionMemory*>(self)->resize(p, n); }};
    }

private:
    // Sizes 64 B to 16 KiB in powers of two; larger blocks are not kept.
    static constexpr std::size_t kClasses = 9, kSmallest = 64, kKeptBytes = 256 << 10;
    static constexpr unsigned char kUnkept = 0xff;
    // Each block starts with its size and class; what the caller gets
    // follows, aligned as malloc's.
    struct Block {
        Block* next;
        std::size_t size;  // the usable bytes
        unsigned char cls;
    };
    static constexpr std::size_t kHead = (sizeof(Block) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    Block* free_[kClasses] = {};
    std::size_t kept_ = 0;

    static Block* blockOf(void* p) { return reinterpret_cast<Block*>(static_cast<char*>(p) - kHead); }
    static void* dataOf(Block* b) { return reinterpret_cast<char*>(b) + kHead; }

    void* alloc(std::size_t n) {
        unsigned char cls = 0;
        std::size_t size = kSmallest;
        while (size < n && cls < kClasses) {
            size <<= 1;
            ++cls;
        }
        if (cls == kClasses) {
            cls = kUnkept;
            size = n;
        } else if (Block* b = free_[cls]) {
            free_[cls] = b->next;
            kept_ -= b->size;
            return dataOf(b);
        }
        auto* b = static_cast<Block*>(std::malloc(kHead + size));
        if (!b) return nullptr;
        b->size = size;
        b->cls = cls;
        return dataOf(b);
    }
    void release(void* p) {
        if (!p) return;
        Block* b = blockOf(p);
        if (b->cls == kUnkept || kept_ + b->size > kKeptBytes) {
            std::free(b);
            return;
        }
        b->next = free_[b->cls];
        free_[b->cls] = b;
        kept_ += b->size;
    }
    void* resize(void* p, std::size_t n) {
        if (!p) return alloc(n);
        Block* b = blockOf(p);
        if (n <= b->size) return p;
        void* q = alloc(n);
        if (!q) return nullptr;
        std::memcpy(q, p, b->size);
        release(p);
        return q;
    }
};

// Follows the frames the client sends, to keep a header block too large
// for nghttp2 from reaching it: its decoder refuses a field over 64 KiB as
// an error of the whole connection, with no reply to the request. A block
// that spans several frames is held back until it ends; one over the head
// limit is dropped instead (see Session::receive), up to a bound past which
// the connection ends. A block, from its HEADERS frame to the frame that
// ends it, must also arrive within the read limit, as a request head over
// HTTP/1.1 must (see Session::expireHead).
struct HeadGuard {
    static constexpr uint8_t kHeaders = 0x1, kContinuation = 0x9;
    static constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
    std::size_t preface = 24;  // the client's connection preface, passed as it is
    uint8_t head[9];           // a frame header arriving in pieces
    std::size_t headLen = 0;
    uint32_t left = 0;  // payload bytes of the current frame still to come
    bool inFrame = false;
    enum class To { Pass, Hold, Drop } to = To::Pass;  // where the current frame goes
    bool blockEnds = false;  // the current frame ends a held header block
    bool inBlock = false;    // a header block goes on in CONTINUATION frames
    int32_t blockStream = 0;
    bool blockEndStream = false;
    bool dropping = false;     // the held block went over the limit
    std::size_t dropped = 0;  // bytes of it dropped since
    std::string held;
    // A header block is open from its HEADERS frame's header to the end of
    // the frame that ends it (endsHead: the current frame does).
    bool headOpen = false;
    bool endsHead = false;
    Clock::time_point headStart{};
};

struct Session {
    Conn& conn;
    TlsIo io;
    const Config& cfg;
    const Handler& handler;
    nghttp2_session* ng = nullptr;
    std::map<int32_t, std::shared_ptr<H2Stream>> streams;
    bool dead = false;
    int fibers = 0;  // stream fibers and the writer still running
    // Handlers still running. A stream the client resets is closed at once,
    // while its handler may still wait on a backend: the stream limit counts
    // these, so opening and resetting streams cannot start handlers without end.
    int handlers = 0;
    int unanswered = 0;  // handlers whose reply is not submitted yet
    Fiber* writer = nullptr;
    bool writerIdle = false;
    Fiber* closer = nullptr;  // the reader, waiting for the others to end
    // A stream whose header block was too large to decode (see receive):
    // it is answered 431, and nothing the client sends after it is read.
    int32_t oversized = 0;
    bool poisoned = false;
    HeadGuard guard;
    // Wakes when the open header block's time is up; armed at most once at
    // a time. Its wait holds `alive`, cleared as the session ends.
    boost::asio::steady_timer headTimer;
    bool headArmed = false;
    std::shared_ptr<bool> alive;
    // The writer ended after the last frame nghttp2 had to send (a GOAWAY
    // went one way or the other and no stream is left): the reader lingers,
    // so the client reads that frame, not a reset.
    bool lingering = false;

    Session(Conn& c, const Config& cf, const Handler& h)
        : conn(c), io{c}, cfg(cf), handler(h), headTimer(c.loop.ioc) {}

    H2Stream* find(int32_t id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second.get();
    }
    void kick() {
        if (writerIdle && writer) {
            writerIdle = false;
            writer->wakeLater();
        }
    }
    void fiberDone() {
        if (--fibers == 0 && closer) closer->wakeLater();
    }
    void runStream(const std::shared_ptr<H2Stream>& st);
    void writeLoop();
    // Hands received bytes to nghttp2; false when the connection must end.
    bool receive(const uint8_t* data, std::size_t n);

private:
    // Bytes handed on are gathered while they lie next to each other.
    const uint8_t* passAt_ = nullptr;
    std::size_t passLen_ = 0;
    void pass(const uint8_t* d, std::size_t k);
    bool flushPass();
    void frameStart();
    void frameEnd();
    void armHead(Clock::time_point at);
    bool overrun();
    void refuseBlock();
    void expireHead();
    void endReading(int32_t lastStream, uint32_t code);
};

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>();
    st->id = frame->hd.stream_id;
    st->req.http2 = true;
    st->req.tls = true;
    st->req.remoteIP = s->conn.remoteIP;
    st->req.client = s->conn.client;
    st->req.bodies = s->cfg.bodies.get();
    st->tooLarge = st->id == s->oversized;
    // A list from the thread's spares, with room for a usual request's
    // fields and those a proxy adds.
    st->req.headers = takeHeaders();
    st->req.headers.reserve(kHeadersRoom);
    s->streams[st->id] = std::move(st);
    return 0;
}

// A content-length is decimal digits and nothing else (no sign, no blank),
// within 63 bits.
std::optional<int64_t> parseContentLength(std::string_view v) {
    if (v.empty() || v.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
    auto* s = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Stream* st = s->find(frame->hd.stream_id);
    if (!st || st->refused || st->tooLarge) return 0;
    st->headerBytes += namelen + valuelen + 32;
    if (st->headerBytes > kMaxHeaderBytes) {
        // Answered 431 by its fiber; the fields are not kept.
        st->tooLarge = true;
        st->req.headers = {};
        return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v = takeString(std::string_view(reinterpret_cast<const char*>(value), valuelen));
    if (n == ":method") {
        st->req.method = std::move(v);
    } else if (n == ":path") {
        st->req.target = std::move(v);
    } else if (n == ":authority") {
        st->req.headers.emplace_back("Host", std::move(v));
    } else if (!n.empty() && n[0] == ':') {
        // :scheme and others are not needed
    } else {
        if (n == "content-length") {
            auto len = parseContentLength(v);
            if (!len || st->req.contentLength) {
                // Malformed: no handler sees the stream.
                st->started = st->refused = true;
                nghttp2_submit_rst_stream(s->ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
                return 0;
            }
            st->req.contentLength = *len;
        }
        st->req.headers.emplace_back(takeString(n), std::move(v));
    }
    return 0;
}

int onDataChunk(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* s = static_cast<Session*>(user);
    H2Stream* st = s->find(id);
    if (!st || st->refused || st->closed) {
        // Nobody will take these bytes: give their room back at once, and
        // once the reply is out, stop the sender. (Resetting only on the
        // next DATA lets a client read the reply before the reset.)
        nghttp2_session_consume(ng, id, len);
        if (st && st->replied && !st->reset) {
            st->reset = true;
            nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
        }
        return 0;
    }
    st->in.append(reinterpret_cast<const char*>(data), len);
    st->wake();
    return 0;
}

int onFrameRecv(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = s->streams.find(frame->hd.stream_id);
    if (it == s->streams.end()) return 0;
    auto st = it->second;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        st->inEnd = true;
        st->wake();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !st->started) {
        st->started = true;
        // Headers that end the stream declare an empty body, so nobody has
        // to read it to learn that.
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !st->req.contentLength) st->req.contentLength = 0;
        if (s->handlers >= static_cast<int>(kMaxStreams)) {
            st->refused = true;
            nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
            s->kick();
            return 0;
        }
        if (!Fiber::spawn(s->conn.loop, [s, st] { s->runStream(st); })) {
            // No memory for its fiber: refused, so the client may retry it.
            noteRefused("HTTP/2 stream fiber: out of memory");
            st->refused = true;
            nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
            s->kick();
            return 0;
        }
        ++s->fibers;
        ++s->handlers;
        ++s->unanswered;
    }
    return 0;
}

int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (H2Stream* st = s->find(frame->hd.stream_id)) st->replied = true;
    return 0;
}

int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* s = static_cast<Session*>(user);
    auto it = s->streams.find(id);
    if (it == s->streams.end()) return 0;
    it->second->closed = true;
    it->second->wake();
    s->streams.erase(it);
    return 0;
}

// A HEADERS frame nghttp2 could not send (its block over the 64 KiB it
// sends, say) leaves the stream open with nothing more to come for it: the
// stream is reset at once instead, and its client is not left waiting.
int onFrameNotSend(nghttp2_session* ng, const nghttp2_frame* frame, int, void*) {
    if (frame->hd.type == NGHTTP2_HEADERS)
        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
    return 0;
}

// The reply's trailers as trailing HEADERS (names lowered); false when it
// has none to send, and the last DATA frame ends the stream.
bool submitTrailers(nghttp2_session* ng, H2Stream& st) {
    if (!st.resp.trailers) return false;
    Headers fields = passedTrailers(*st.resp.trailers);
    for (auto& f : fields) f.first = text::toLower(f.first);
    if (fields.empty()) return false;
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [k, v] : fields)
        nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                       NGHTTP2_NV_FLAG_NONE});
    return nghttp2_submit_trailer(ng, st.id, nva.data(), nva.size()) == 0;
}

ssize_t readReply(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source*,
                  void* user) {
    auto* s = static_cast<Session*>(user);
    H2Stream* st = s->find(id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (st->streamed) {
        if (st->outOff < st->out.size()) {
            std::size_t k = std::min(length, st->out.size() - st->outOff);
            std::memcpy(buf, st->out.data() + st->outOff, k);
            st->outOff += k;
            if (st->outOff == st->out.size()) st->wake();
            return static_cast<ssize_t>(k);
        }
        if (st->outEnd) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            if (submitTrailers(s->ng, *st)) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            return 0;
        }
        st->wake();
        return NGHTTP2_ERR_DEFERRED;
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

void Session::runStream(const std::shared_ptr<H2Stream>& owner) {
    Fiber* self = Fiber::current();
    // The stream's own members hold no reference to it (a request body
    // source that kept it would never let it go); this fiber's does.
    H2Stream* st = owner.get();
    st->session = this;
    st->fiber = self;
    // The body bytes the stream's window let in and the handler has not
    // taken, waited for while there are none: how many; 0 at its end.
    auto waitIn = [st]() -> std::size_t {
        for (;;) {
            if (st->inOff < st->in.size()) return st->in.size() - st->inOff;
            if (st->inEnd) return 0;
            if (st->closed || st->session->dead) throw BodyError("stream reset");
            st->waiter = st->fiber;
            st->fiber->suspend();
        }
    };
    st->req.source = [st, waitIn](char* b, std::size_t n) -> std::size_t {
        std::size_t k = std::min(n, waitIn());
        if (k == 0) return 0;
        std::memcpy(b, st->in.data() + st->inOff, k);
        st->inOff += k;
        if (st->inOff == st->in.size()) {
            st->in.clear();
            st->inOff = 0;
        }
        // The window reopens only as far as the handler has taken.
        Session& s = *st->session;
        nghttp2_session_consume(s.ng, st->id, k);
        s.kick();
        return k;
    };
    st->req.arrived = [waitIn](std::size_t) { return waitIn(); };
    Response r;
    bool answered = false;
    if (st->tooLarge) {
        r = Response(431);
        r.set("Content-Type", "text/plain; charset=utf-8");
        r.body("431 Request Header Fields Too Large");
    } else if (st->req.method.empty() || st->req.target.empty()) {
        r = Response(400);
    } else {
        r = dispatch(handler, st->req, cfg);
        st->req.releaseRoom();
    }
    if (!dead && !st->closed) {
        if (!st->inEnd || st->inOff < st->in.size()) {
            st->refused = true;
            nghttp2_session_consume(ng, st->id, st->in.size() - st->inOff);
            st->in.clear();
            st->inOff = 0;
        }
        bool noBody = r.status == 304 || r.status == 204 || st->req.method == "HEAD";
        if (r.takeover) r = Response(500);
        // A 204 or 304 has no body framing, not even one a backend sent.
        if (r.status == 304 || r.status == 204) {
            r.remove("Content-Length");
        } else if (!r.stream && (!r.parts.empty() || !r.has("Content-Length"))) {
            r.remove("Content-Length");
            r.headers.emplace_back("Content-Length", std::to_string(r.bodyLength()));
        }
        if (!r.has("Date")) r.headers.emplace_back("Date", httpDate(::time(nullptr)));
        bool withBody = !noBody && (r.stream || r.bodyLength() > 0);
        bool streamed = withBody && static_cast<bool>(r.stream);
        st->resp = std::move(r);
        st->streamed = streamed;
        // The header list points into the reply's own fields (names lowered
        // in place); nghttp2 copies it before it returns.
        std::string status = std::to_string(st->resp.status);
        auto nv = [](std::string& k, std::string& v) {
            return nghttp2_nv{reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                              v.size(), NGHTTP2_NV_FLAG_NONE};
        };
        std::string statusName = ":status";
        nghttp2_nv few[32];
        std::vector<nghttp2_nv> more;
        nghttp2_nv* nva = few;
        if (st->resp.headers.size() + 1 > std::size(few)) {
            more.resize(st->resp.headers.size() + 1);
            nva = more.data();
        }
        std::size_t count = 0;
        nva[count++] = nv(statusName, status);
        for (auto& [k, v] : st->resp.headers) {
            for (char& c : k)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
            if (k == "connection" || k == "keep-alive" || k == "transfer-encoding" || k == "upgrade" ||
                k == "proxy-connection")
                continue;
            if (v.find_first_of("\r\n") != std::string::npos) continue;
            nva[count++] = nv(k, v);
        }
        nghttp2_data_provider prov{};
        prov.read_callback = readReply;
        nghttp2_submit_response(ng, st->id, nva, count, withBody ? &prov : nullptr);
        --unanswered;
        answered = true;
        kick();
        // A streamed reply is pulled here, one piece at a time, while the
        // writer sends the previous one.
        if (streamed) {
            std::unique_ptr<char[]> buf(new char[kReplyChunk]);
            while (!dead && !st->closed && !st->outEnd) {
                if (st->outOff < st->out.size()) {
                    st->waiter = self;
                    self->suspend();
                    continue;
                }
                std::size_t n = 0;
                try {
                    n = st->resp.stream(buf.get(), kReplyChunk);
                } catch (const std::exception&) {
                    if (!dead && !st->closed)
                        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
                    kick();
                    break;
                }
                if (dead || st->closed) break;
                st->out.assign(buf.get(), n);
                st->outOff = 0;
                st->outEnd = n == 0;
                nghttp2_session_resume_data(ng, st->id);
                kick();
            }
        }
    }
    st->req.source = nullptr;
    st->resp.stream = nullptr;
    // nghttp2 copied the reply's fields when it was submitted.
    giveBack(st->req.headers);
    giveBack(st->resp.headers);
    if (!answered) --unanswered;
    --handlers;
    fiberDone();
}

void Session::writeLoop() {
    std::string out;
    bool woken = false;
    while (!dead) {
        // Woken while other streams' handlers have yet to answer: their
        // replies often come in the same turn of the loop (their backends
        // answered together), so one turn's wait lets them go out in this
        // write, one TLS record and one wake of the client instead of
        // several. (A reply being streamed does not count: its next piece
        // is no nearer for the wait.)
        if (woken && unanswered > 0) {
            bool queued = true;
            try {
                writer->wakeLater();
            } catch (const std::exception&) {
                queued = false;  // no memory to queue the wake: write now
            }
            if (queued) writer->suspend();
            if (dead) break;
        }
        woken = false;
        out.clear();
        for (;;) {
            const uint8_t* data;
            ssize_t n = nghttp2_session_mem_send(ng, &data);
            if (n < 0) {
                dead = true;
                break;
            }
            if (n == 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            if (out.size() >= (1 << 16)) break;
        }
        if (dead) break;
        if (!out.empty()) {
            boost::system::error_code ec;
            boost::asio::write(io, boost::asio::buffer(out), ec);
            if (ec) break;
            continue;
        }
        if (!nghttp2_session_want_read(ng) && !nghttp2_session_want_write(ng)) {
            lingering = true;
            break;
        }
        writerIdle = true;
        writer->suspend();
        woken = true;
    }
    dead = true;
    // Ends the reader's wait: at once, or after it has let the client read
    // what was sent last.
    if (lingering) {
        boost::system::error_code ec;
        conn.sock.cancel(ec);
    } else {
        conn.cut();
    }
    fiberDone();
}

void Session::pass(const uint8_t* d, std::size_t k) {
    if (k == 0) return;
    if (passLen_ > 0 && passAt_ + passLen_ == d) {
        passLen_ += k;
        return;
    }
    flushPass();
    passAt_ = d;
    passLen_ = k;
}

bool Session::flushPass() {
    const std::size_t k = passLen_;
    passLen_ = 0;
    return k == 0 || dead || nghttp2_session_mem_recv(ng, passAt_, k) >= 0;
}

// A frame's header is in guard.head: where its bytes go.
void Session::frameStart() {
    HeadGuard& g = guard;
    const uint8_t* h = g.head;
    g.left = (uint32_t(h[0]) << 16) | (uint32_t(h[1]) << 8) | h[2];
    const uint8_t type = h[3], flags = h[4];
    g.blockEnds = false;
    g.to = HeadGuard::To::Pass;
    if (type == HeadGuard::kHeaders && !g.headOpen) {
        g.headOpen = true;
        g.headStart = Clock::now();
        if (!headArmed) armHead(g.headStart + cfg.readTimeout);
    }
    g.endsHead = (type == HeadGuard::kHeaders || type == HeadGuard::kContinuation) && (flags & HeadGuard::kEndHeaders);
    if (type == HeadGuard::kHeaders && !g.inBlock && !(flags & HeadGuard::kEndHeaders)) {
        // One frame holds at most 16 KiB (the frame size nghttp2 keeps to):
        // only a block of several can be too large.
        g.inBlock = true;
        g.dropping = false;
        g.blockStream = static_cast<int32_t>(((uint32_t(h[5]) << 24) | (uint32_t(h[6]) << 16) |
                                              (uint32_t(h[7]) << 8) | h[8]) & 0x7fffffff);
        g.blockEndStream = flags & HeadGuard::kEndStream;
        g.to = HeadGuard::To::Hold;
    } else if (type == HeadGuard::kContinuation && g.inBlock) {
        g.to = g.dropping ? HeadGuard::To::Drop : HeadGuard::To::Hold;
        g.blockEnds = flags & HeadGuard::kEndHeaders;
    } else if (g.inBlock) {
        // Not the block's next frame: nghttp2 ends the connection on it.
        g.inBlock = g.headOpen = false;
        if (!g.dropping) pass(reinterpret_cast<const uint8_t*>(g.held.data()), g.held.size());
        flushPass();
        g.held.clear();
    }
    if (g.to == HeadGuard::To::Hold) g.held.append(reinterpret_cast<const char*>(h), 9);
    if (g.to == HeadGuard::To::Drop) g.dropped += 9;
}

void Session::frameEnd() {
    HeadGuard& g = guard;
    g.inFrame = false;
    if (g.endsHead) g.headOpen = false;
    if (!g.blockEnds) return;
    g.inBlock = false;
    if (g.dropping) {
        refuseBlock();
        return;
    }
    flushPass();
    pass(reinterpret_cast<const uint8_t*>(g.held.data()), g.held.size());
    flushPass();
    g.held.clear();
}

// A held block that goes over the head limit is dropped from then on;
// true once what was dropped of it is over its bound too, and the
// connection ends (GOAWAY) without waiting for the block's end. Frame
// headers count, so empty CONTINUATION frames grow a block as well.
bool Session::overrun() {
    HeadGuard& g = guard;
    if (!g.dropping && g.held.size() > kMaxHeldBytes) {
        g.dropping = true;
        g.dropped = 0;
        g.held = std::string();
        if (g.to == HeadGuard::To::Hold) g.to = HeadGuard::To::Drop;
    }
    if (!g.dropping || g.dropped <= kMaxDroppedBytes) return false;
    g.inBlock = g.headOpen = false;
    endReading(nghttp2_session_get_last_proc_stream_id(ng), NGHTTP2_ENHANCE_YOUR_CALM);
    return true;
}

// A dropped block has ended: in its place the stream gets a block that
// leaves the decoder as it was (a request for / on host "x"), and its
// fiber answers 431. The decoder has missed what the dropped block added
// to its table, so nothing after it can be read: the client learns by
// GOAWAY that later streams were never seen.
void Session::refuseBlock() {
    HeadGuard& g = guard;
    flushPass();
    const uint8_t flags = HeadGuard::kEndHeaders | HeadGuard::kEndStream;
    const uint32_t id = static_cast<uint32_t>(g.blockStream);
    // :method GET, :scheme https, :path / by index; :authority "x" as a
    // literal the decoder does not keep.
    const uint8_t frame[] = {0,    0,    6,    HeadGuard::kHeaders, flags, uint8_t(id >> 24), uint8_t(id >> 16),
                             uint8_t(id >> 8), uint8_t(id), 0x82, 0x87, 0x84, 0x01, 0x01, 'x'};
    oversized = g.blockStream;
    if (!dead && nghttp2_session_mem_recv(ng, frame, sizeof frame) < 0) dead = true;
    endReading(g.blockStream, NGHTTP2_NO_ERROR);
}

// The open header block's time is up: the connection ends as an HTTP/1.1
// one whose head is late does, with GOAWAY first. Its stream was never
// seen: GOAWAY names the last one that was.
void Session::expireHead() {
    if (dead || poisoned) return;
    guard.inBlock = guard.headOpen = false;
    endReading(nghttp2_session_get_last_proc_stream_id(ng), NGHTTP2_NO_ERROR);
}

// Nothing the client sends is read any more: GOAWAY goes out, and the
// streams already begun have the write limit to be answered in.
void Session::endReading(int32_t lastStream, uint32_t code) {
    poisoned = true;
    guard.held = std::string();
    if (!dead) nghttp2_submit_goaway(ng, NGHTTP2_FLAG_NONE, lastStream, code, nullptr, 0);
    conn.expireIn(cfg.writeTimeout);
    kick();
}

void Session::armHead(Clock::time_point at) {
    try {
        headTimer.expires_at(at);
        headTimer.async_wait([this, live = alive](const boost::system::error_code& ec) {
            if (ec || !*live) return;
            headArmed = false;
            if (!guard.headOpen) return;
            // A later block than the one it was armed for has its own time.
            const Clock::time_point due = guard.headStart + cfg.readTimeout;
            if (Clock::now() < due) {
                armHead(due);
                return;
            }
            expireHead();
        });
        headArmed = true;
    } catch (const std::exception&) {
        // A block whose time cannot be kept is not read either.
        noteRefused("HTTP/2 header block deadline: out of memory");
        dead = true;
        conn.cut();
    }
}

bool Session::receive(const uint8_t* p, std::size_t n) {
    HeadGuard& g = guard;
    const uint8_t* end = p + n;
    while (p < end && !poisoned && !dead) {
        if (g.preface > 0) {
            std::size_t k = std::min<std::size_t>(g.preface, static_cast<std::size_t>(end - p));
            pass(p, k);
            g.preface -= k;
            p += k;
            continue;
        }
        if (!g.inFrame) {
            if (g.headLen == 0 && end - p >= 9) {
                std::memcpy(g.head, p, 9);
                g.headLen = 9;
                frameStart();
                if (g.to == HeadGuard::To::Pass) pass(p, 9);
                p += 9;
            } else {
                std::size_t k = std::min<std::size_t>(9 - g.headLen, static_cast<std::size_t>(end - p));
                std::memcpy(g.head + g.headLen, p, k);
                g.headLen += k;
                p += k;
                if (g.headLen < 9) break;
                frameStart();
                if (g.to == HeadGuard::To::Pass) {
                    pass(g.head, 9);
                    flushPass();  // the header's copy is overwritten by the next
                }
            }
            g.headLen = 0;
            g.inFrame = true;
            if (overrun()) break;
            if (g.left == 0) frameEnd();
            continue;
        }
        std::size_t k = std::min<std::size_t>(g.left, static_cast<std::size_t>(end - p));
        if (g.to == HeadGuard::To::Pass) {
            pass(p, k);
        } else if (g.to == HeadGuard::To::Hold) {
            g.held.append(reinterpret_cast<const char*>(p), k);
        } else {
            g.dropped += k;
        }
        if (g.to != HeadGuard::To::Pass && overrun()) break;
        g.left -= static_cast<uint32_t>(k);
        p += k;
        if (g.left == 0) frameEnd();
    }
    if (!flushPass()) return false;
    return !dead;
}

}  // namespace

void serveHttp2(Conn& conn, const Config& cfg, const Handler& handler) {
    // The connection keeps its TLS record buffers: with many streams it is
    // seldom idle, and releasing them after every record (Asio's default)
    // costs two 16 KiB allocations per request or so. It already keeps a
    // 64 KiB read buffer; an idle HTTP/1.1 connection still holds none.
    if (conn.tls) ::SSL_clear_mode(conn.tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    Session s(conn, cfg, handler);
    s.alive = std::make_shared<bool>(true);
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, onFrameNotSend);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // Declared before the session, so it outlives it (the session frees into it).
    SessionMemory memory;
    nghttp2_mem mem = memory.mem();
    int rv = nghttp2_session_server_new3(&s.ng, cbs, &s, opt, &mem);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) throw Error("nghttp2: session");
    std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> guard(s.ng, nghttp2_session_del);

    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                         {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes}};
    nghttp2_submit_settings(s.ng, NGHTTP2_FLAG_NONE, settings, 3);
    nghttp2_session_set_local_window_size(s.ng, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

    if (!Fiber::spawn(conn.loop, [&s] {
            s.writer = Fiber::current();
            s.writeLoop();
        }))
        throw std::bad_alloc();  // refused by the connection's owner
    ++s.fibers;
    std::vector<uint8_t> in(1 << 16);
    while (!s.dead) {
        // Once reading has ended, the deadline set then stands.
        if (!s.poisoned) conn.expireIn(s.streams.empty() ? cfg.idleTimeout : cfg.readTimeout);
        boost::system::error_code ec;
        std::size_t n = s.io.read_some(boost::asio::buffer(in), ec);
        if (ec || s.dead) break;
        if (!s.receive(in.data(), n)) break;
        s.kick();
    }
    *s.alive = false;
    s.headTimer.cancel();
    if (s.lingering && !conn.expired) lingerClose(conn);
    // Ends every stream's wait and the writer, then waits for them all.
    s.dead = true;
    conn.cut();
    for (auto& [id, st] : s.streams) {
        st->closed = true;
        st->wake();
    }
    s.kick();
    s.closer = Fiber::current();
    while (s.fibers > 0) s.closer->suspend();
}

}  // namespace zaro::httpd::detail
