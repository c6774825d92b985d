#pragma once
// The one HTTP server core of the program (registry, ingress proxy, webhook
// receiver). A handler gets each request after its headers and pulls the
// body itself (to a file, or into memory under a cap), so large bodies are
// streamed and never held. Every listener has its own read, write and idle
// timeouts; HTTPS offers HTTP/2 and HTTP/1.1 by ALPN (HTTP/2 through
// libnghttp2). A fixed set of threads serves every connection, each
// thread an event loop; a request runs on a fiber of its own, so a handler
// that waits for its body or a backend leaves the thread to others.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace zaro::httpd {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The most a request's head may hold, its fields and request line together
// (over HTTP/2 its header block, encoded or decoded): one limit for every
// protocol, answered 431 on the request.
inline constexpr std::size_t kMaxRequestHead = 64 << 10;

// Header lists and their longer strings kept per thread for reuse: a
// proxied request builds a request's and a reply's list and drops them
// again, and taken from and given back to the thread's spares they keep
// their room instead of going through the allocator each time. Bounded, so
// a thread holds at most a few hundred KiB of them.
// An empty list, with room from an earlier request when there is one.
Headers takeHeaders();
// The room every list is made with, so a list serves a request and a reply alike.
inline constexpr std::size_t kHeadersRoom = 16;
// s in a string of the spares when it needs more than a string's own room.
std::string takeString(std::string_view s);
// Empties hs, keeping its room and its strings' for the next takers.
void giveBack(Headers& hs);

// Whether two header names are the same name: ASCII case folded, as header
// names are tokens (no locale, no Unicode folding: it runs per header).
bool sameHeaderName(std::string_view a, std::string_view b);

namespace detail {
class Fiber;
}

// A lock that handlers may hold across a body read or another wait: a
// request that finds it taken waits on its own fiber and leaves the thread
// to other connections (a plain mutex would stall the thread, and with it
// the holder whose body arrives on that thread). Elsewhere it blocks like
// any mutex. Ownership passes in the order of waiting.
class Mutex {
public:
    void lock();
    bool try_lock();
    void unlock();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool locked_ = false;
    std::deque<detail::Fiber*> fibers_;
};

// Runs fn on a small pool of threads kept for blocking work (hashing or
// copying a large file, fsync, a lock another process may hold) while the
// calling request's fiber waits, so its loop goes on serving every other
// connection. Off the server's fibers fn runs on the calling thread. fn
// must not use the fiber's own waits (a body read, httpd::Mutex); its
// exception is thrown here.
void runBlocking(const std::function<void()>& fn);
// runBlocking for work with a result.
template <typename Fn>
auto blockingCall(Fn&& fn) {
    std::optional<decltype(fn())> out;
    runBlocking([&] { out.emplace(fn()); });
    return std::move(*out);
}

// Pulls request body bytes: fills buf, returns 0 at the end. Throws Error
// when the peer fails or a timeout closes the connection.
using BodySource = std::function<std::size_t(char* buf, std::size_t size)>;

// The key a client's shares are counted under (its connections, its room
// for bodies): an IPv4 address as it stands, an IPv6 address as its /64
// network ("2001:db8:1:2::/64"), which one host (or one LAN) holds whole,
// however many addresses it takes from it. Text that is no address stays
// as it is.
std::string clientKey(std::string_view ip);

// Room for request bodies held in memory, shared by every connection of a
// server, so that what its clients can make it hold is bounded together:
// a body takes room for bytes that have arrived (never for what its
// request declares), so holding room costs the sender those bytes. One
// client (clientKey) holds at most perClient of the general room; the
// reserve, the last part of the total, takes only bodies of at most small
// bytes and at most small bytes of one client's, so ordinary requests from
// anyone else are still served while a few clients hold all they can.
class BodyBudget {
public:
    struct Limits {
        std::size_t total = 64 << 20;
        std::size_t perClient = 16 << 20;
        std::size_t reserve = 4 << 20;  // of total
        std::size_t small = 256 << 10;
    };
    BodyBudget() : BodyBudget(Limits{}) {}
    explicit BodyBudget(Limits limits) : limits_(limits) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // The room one body holds, given back when it goes.
    class Lease {
    public:
        // client: the clientKey of the sender.
        Lease(BodyBudget& budget, std::string client) : budget_(&budget), client_(std::move(client)) {}
        ~Lease() { resize(0); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        // Room for bytes in all: less gives room back; more is false, and
        // the room unchanged, when it cannot be had.
        bool resize(std::size_t bytes);
        std::size_t bytes() const { return bytes_; }

    private:
        BodyBudget* budget_;
        std::string client_;
        std::size_t bytes_ = 0;
        bool reserved_ = false;  // held in the reserve
    };

    std::size_t held() const;
    std::size_t held(const std::string& client) const;
    const Limits& limits() const { return limits_; }

private:
    const Limits limits_;
    mutable std::mutex mu_;
    std::size_t general_ = 0, reserved_ = 0;
    struct Held {
        std::size_t general = 0, reserved = 0;
    };
    std::map<std::string, Held> byClient_;  // clients holding room, only
};

// Thrown where a body's bytes cannot have room in the budget.
struct BodyOverBudget : std::runtime_error {
    BodyOverBudget() : std::runtime_error("too many request bodies in memory at once") {}
};

// A body's bytes in memory of their own. A large body lives in memory
// mapped for it alone, its pages taken as they are written and given back
// the moment it goes (from the allocator a freed block of megabytes stays
// in the process for reuse); a small one stays on the heap, whose blocks
// are reused with their pages warm (a fresh mapping costs a fault per page
// and its unmapping a flush on every thread).
class BodyBytes {
public:
    // The most a body keeps on the heap.
    static constexpr std::size_t kOnHeap = 128 << 10;

    BodyBytes() = default;
    ~BodyBytes();
    BodyBytes(const BodyBytes&) = delete;
    BodyBytes& operator=(const BodyBytes&) = delete;

    // Room for n bytes in all, the bytes kept; throws std::bad_alloc.
    void reserve(std::size_t n);
    char* data() { return data_; }
    char* end() { return data_ + size_; }
    std::size_t size() const { return size_; }
    std::size_t room() const { return room_ - size_; }
    std::size_t capacity() const { return room_; }
    void added(std::size_t n) { size_ += n; }
    void clear() { size_ = 0; }
    std::string_view view() const { return {data_, size_}; }
    // The memory it takes from the system once its first `used` bytes
    // have been written: the heap block, or the mapped pages written.
    std::size_t footprint(std::size_t used) const;

private:
    std::unique_ptr<char[]> heap_;
    char* data_ = nullptr;
    std::size_t mapped_ = 0, room_ = 0, size_ = 0;
};

struct Request {
    std::string method;
    std::string target;    // the request-target as sent
    std::string path;      // percent-decoded path
    std::string rawQuery;  // after "?", not decoded
    Headers headers;       // in arrival order, names as sent
    bool http2 = false;
    bool tls = false;                      // arrived over HTTPS
    std::string remoteIP;                  // the peer's address, without port
    bool canTakeOver = false;              // Response::takeover is possible (HTTP/1.1)
    std::optional<int64_t> contentLength;  // declared by the client (0 by HTTP/2 headers ending the stream)
    bool chunked = false;                  // HTTP/1.1 chunked body

    // First value of a header, names compared without case.
    std::optional<std::string> header(std::string_view name) const;
    // First value of a query key, decoded ("" when absent).
    std::string query(std::string_view key) const;

    // Copies the whole body to the end of fd; returns the bytes written.
    // Read failures throw BodyError, write failures Error. The writes run
    // on the blocking pool (see runBlocking), a MiB at a time, each followed
    // there by seen (a hash of the body, say) with the bytes just written.
    // What waits to be written holds room in the server's budget (see
    // bodies), from when its bytes arrive until the request ends; with
    // none to be had, BodyOverBudget.
    int64_t readBodyTo(int fd, const std::function<void(std::string_view)>& seen = nullptr);
    // Reads the body into out; false (out holding limit bytes) when the
    // body is longer than limit. The room it holds in the server's budget
    // (see bodies) is held until the request ends; BodyOverBudget when
    // there is none.
    bool readBody(std::string& out, std::size_t limit);
    // The next body bytes into buf, at most size, waiting for some; 0 at the
    // end. For a reader that keeps the body in memory of its own.
    std::size_t readSome(char* buf, std::size_t size);
    // Waits until body bytes have arrived, without reading them: how many
    // are there to be read, at most `most` and at least 1 (over TLS, what
    // is decrypted and one byte more), or 0 at the end. A reader that keeps
    // bytes in memory takes room for them first (BodyBudget), then reads
    // that many. Asked for large pieces (see PlainIo::kBulkRead) it wakes
    // once such a piece is there, as a read of that size does.
    std::size_t waitBody(std::size_t most);
    bool bodyStarted() const { return bodyStarted_; }
    // Gives back the room readBody held; the server calls it once the
    // handler's reply is out.
    void releaseRoom() { held_.reset(); }

    // Set by the server.
    BodySource source;
    std::function<std::size_t(std::size_t most)> arrived;  // for waitBody; unset: `most` stands for it
    BodyBudget* bodies = nullptr;  // the budget readBody and readBodyTo hold room in
    std::string client;            // the clientKey of remoteIP

private:
    bool bodyStarted_ = false;
    std::shared_ptr<BodyBudget::Lease> held_;  // what readBody keeps
};

// A connection handed over by the server (Response::takeover): no more HTTP
// on it and no server time limits.
class Tunnel {
public:
    virtual ~Tunnel() = default;
    virtual int fd() const = 0;
    // Reads what is there (blocking until something is); 0 at the end.
    virtual std::size_t readSome(char* buf, std::size_t size) = 0;
    virtual void write(std::string_view data) = 0;
    // Bytes already received and decoded but not yet returned by readSome
    // (TLS records), which poll() on fd() does not see.
    virtual bool buffered() const = 0;
    // Ends the client connection both ways (a copy waiting on it returns).
    virtual void shutdown() {}
    // What the client sent after the request that was taken over.
    std::string pending;
};

// Copies bytes both ways between the client and an open backend socket
// until either side ends or fails. The client's pending bytes go first.
void relay(Tunnel& client, int backendFd);

// A failure while receiving a request body (as opposed to storing it).
struct BodyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Response {
    int status = 200;
    Headers headers;
    // The body: parts written in order; a part is text or a range of an open
    // file. Responses to HEAD send none.
    struct Part {
        std::string data;
        int fd = -1;
        int64_t offset = 0;
        int64_t length = 0;
    };
    std::vector<Part> parts;
    std::shared_ptr<UniqueFd> file;  // keeps file parts' descriptor open
    // End the connection after this reply, which then goes out at once:
    // body bytes the handler left unread are not waited for first.
    bool close = false;
    // A body produced while it is sent, in place of parts: fills buf, 0 at
    // the end; a throw cuts the connection. Sent with the Content-Length
    // header the handler set, else chunked (HTTP/1.1) or until close.
    BodySource stream;
    // Fields that follow a streamed body, complete once stream has returned
    // 0: sent as the chunked body's trailer (HTTP/1.1) or as trailing
    // HEADERS (HTTP/2), less those no trailer may carry (framing, routing,
    // connection fields); dropped when the body goes out with a length.
    std::shared_ptr<Headers> trailers;
    // Set in place of a reply: the server hands the connection over and
    // ends its HTTP handling of it.
    std::function<void(Tunnel&)> takeover;

    Response() = default;
    explicit Response(int s) : status(s) {}

    // Replaces every header of that name.
    void set(const std::string& name, std::string value);
    std::optional<std::string> get(std::string_view name) const;
    bool has(std::string_view name) const;  // as get, without copying the value
    void remove(std::string_view name);
    void body(std::string text);
    int64_t bodyLength() const;
};

// Whether s is an HTTP token (a field name): letters, digits and
// !#$%&'*+-.^_`|~, at least one.
bool isToken(std::string_view s);

// Whether a field may go out in a trailer: its name a token (no pseudo-field),
// none that frames, routes or manages the connection (Content-Length,
// Transfer-Encoding, Host, Trailer, TE, Connection and its kin), and a value
// of visible characters, blanks and tabs (no line break, NUL or ESC).
bool trailerAllowed(const std::pair<std::string, std::string>& field);
// The most a trailer passed on may hold, counted as HTTP/2 counts a header
// list (each field's name and value and 32): the limit of a request's head,
// and encoded it fits the header block HTTP/2 sends (64 KiB).
inline constexpr std::size_t kMaxTrailers = kMaxRequestHead;
// The fields of trailers that go out: those trailerAllowed takes, in order,
// or none at all when together they are over kMaxTrailers (a trailer is
// passed on whole or not at all, never cut).
Headers passedTrailers(const Headers& trailers);

// The plain-text not-found reply: "404 page not found\n" with nosniff.
Response notFound();
// A permanent (or other) redirect to location.
Response redirect(const std::string& location, int status = 301);
// Go's path cleaning for request paths: rooted, ".", ".." and repeated
// slashes resolved, a trailing slash kept.
std::string cleanRequestPath(std::string_view path);
// The same cleaning for matching a decoded path against routes, except
// that a path climbing above the root is no path (nullopt).
std::optional<std::string> normalizePath(std::string_view path);
// Percent-decoding; nullopt on a bad escape. plusSpace reads "+" as a blank.
std::optional<std::string> percentDecode(std::string_view s, bool plusSpace = false);
// The escaping for a decoded path put back into a URL (a Location, a
// backend's request line): every byte but a path's own characters
// (unreserved, sub-delims, ":", "@", "/") becomes %XX.
std::string escapePath(std::string_view path);
// HTTP dates (IMF-fixdate); parse also takes RFC 850 and asctime forms.
std::string httpDate(int64_t unixSec);
std::optional<int64_t> parseHttpDate(std::string_view s);
const char* statusText(int status);

// A file reply with ranges (206, multipart/byteranges, 416) and the
// conditional requests of RFC 9110 against etag and the file's mtime.
// contentType and etag (quoted) may be empty.
Response serveFile(const Request& req, std::shared_ptr<UniqueFd> file, const struct stat& st,
                   const std::string& contentType, const std::string& etag);

using Handler = std::function<Response(Request&)>;

// A certificate chain and its private key, loaded from PEM files.
struct Certificate;
// Throws Error when either file cannot be read or the key does not match.
std::shared_ptr<const Certificate> loadCertificate(const std::string& certFile, const std::string& keyFile);

struct Config {
    std::string address;  // "" listens on all addresses
    int port = 0;         // 0 picks a free port (see Server::port)
    std::chrono::milliseconds readTimeout{60000};    // whole request, body included
    std::chrono::milliseconds writeTimeout{120000};  // from the end of the headers to the end of the reply
    std::chrono::milliseconds idleTimeout{120000};   // between requests of one connection
    bool tls = false;
    std::string certFile, keyFile;  // PEM
    // With sni set, the certificate comes from this table by the server name
    // the client sent (compared byte for byte) and a handshake without a
    // name, or with one not in the table, fails.
    bool sni = false;
    std::map<std::string, std::shared_ptr<const Certificate>> certificates;
    // Unclean request paths get a redirect to the cleaned path.
    bool redirectUncleanPaths = true;
    // Connections held at once: 0 sizes it by the memory and the file limit.
    // One client (clientKey) may hold at most maxPerClient of them (0: an
    // eighth of the whole, at least 256), so no single client locks the
    // others out.
    std::size_t maxConnections = 0;
    std::size_t maxPerClient = 0;
    // Room for request bodies readBody and readBodyTo hold in memory
    // (handlers may take theirs from it too); none: one of the default
    // limits, made by the server.
    std::shared_ptr<BodyBudget> bodies;
    std::size_t threads = 0;  // event loop threads; 0: one per core
};

class Server {
public:
    Server(Config config, Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Runs fn every interval (first after `first`) on a thread of its own
    // while the server runs. A failure (fn's exception) is reported on
    // stderr under name, once for each run of failures with one cause.
    void every(std::chrono::milliseconds first, std::chrono::milliseconds interval, std::function<void()> fn,
               std::string name = "periodic task");
    // Loads the certificate and binds; throws Error (port taken, unreadable
    // certificate) before anything is served.
    void listen();
    int port() const;
    // Serves until stop(); throws when the listener fails.
    void run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zaro::httpd
