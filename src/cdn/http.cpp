#include "cdn/http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include <curl/curl.h>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/syserror.h"

namespace zaro::cdn {

struct HttpClient::Impl {
    CURL* curl = nullptr;
    std::vector<std::string> pinned;  // "host:port" of names pinned in the handle's cache
    ~Impl() {
        if (curl) curl_easy_cleanup(curl);
    }
};

namespace {

struct Transfer {
    CURL* curl;
    const HttpRequest* req;
    HttpResponse* resp;
    std::string_view bodyLeft;
    int hop = 0;               // 0: the request's own URL; n: its n-th redirect
    bool stopped = false;      // the sink (or bodyUnread) asked to stop: not an error
    bool tooLarge = false;
    std::string readError;
    std::exception_ptr sinkError;
    std::string refusedAddress;  // a redirect led to a link-local address
    std::string location;        // the answer's Location header, as sent
    long status = 0;             // a success read from its status line alone (bodyUnread)
    std::optional<uint64_t> declared;  // the answer's Content-Length, as sent
    uint64_t received = 0;             // body bytes handed on so far
    bool overLength = false;           // the body ran past its declared length
};

// An address of a connection or a name, with its text and kind.
struct Address {
    std::string text;
    netaddr::Kind kind;
};

Address addressOf(const struct sockaddr* sa) {
    netaddr::Bytes b = netaddr::fromSockaddr(sa);
    return {netaddr::text(b), netaddr::classify(b)};
}

// Every connection of a request is opened here: a redirect that still
// reaches a link-local address (a name that resolved anew) is stopped at the
// socket. Through a proxy this sees only the proxy; the redirect's own check
// (checkRedirect) covers that case.
curl_socket_t onOpenSocket(void* ud, curlsocktype, struct curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(ud);
    if (t->hop > 0 && (addr->family == AF_INET || addr->family == AF_INET6)) {
        Address a = addressOf(&addr->addr);
        if (a.kind == netaddr::Kind::LinkLocal) {
            t->refusedAddress = a.text;
            return CURL_SOCKET_BAD;
        }
    }
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// The end of an answer's header block: with bodyUnread, a final answer's
// status and headers are all that is read.
// The value of a header line of the given lower-case name, trimmed; none
// for a line of another header.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() ||
        !std::equal(name.begin(), name.end(), line.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
        return std::nullopt;
    std::string_view v = line.substr(name.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    std::string_view line(p, len);
    if (auto v = headerValue(line, "location:")) t->location = std::string(*v);
    // Each answer (an interim one, then the final) states its own length.
    if (line.starts_with("HTTP/")) t->declared.reset();
    if (auto v = headerValue(line, "content-length:")) {
        uint64_t value = 0;
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), value);
        if (ec == std::errc() && end == v->data() + v->size() && !v->empty()) t->declared = value;
    }
    if (!t->req->bodyUnread) return len;
    // A success is known by its status line: its headers are not waited
    // for, so an answer that trickles them costs no time limit (and no
    // second request). Other final answers end with their headers, which
    // name where a redirect points.
    if (line.starts_with("HTTP/")) {
        auto sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4 && line[sp + 1] == '2' &&
            std::isdigit(static_cast<unsigned char>(line[sp + 2])) && std::isdigit(static_cast<unsigned char>(line[sp + 3]))) {
            t->status = 200 + (line[sp + 2] - '0') * 10 + (line[sp + 3] - '0');
            t->stopped = true;
            return 0;
        }
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) {
            t->stopped = true;
            return 0;
        }
    }
    return len;
}

size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    std::string_view piece(p, len);
    // An answer ends at the length it declares, whatever else its sender
    // does (a chunked body beside a Content-Length runs on).
    t->received += len;
    if (t->declared && t->received > *t->declared) {
        t->overLength = true;
        return 0;
    }
    long status = 0;
    if (t->req->sink) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Only a successful answer's body is the content; an error page is kept
    // (its start) for the message.
    if (t->req->sink && status / 100 == 2) {
        try {
            if (!t->req->sink(piece)) {
                t->stopped = true;
                return 0;
            }
        } catch (...) {
            t->sinkError = std::current_exception();
            return 0;
        }
        return len;
    }
    if (t->req->sink) {
        t->resp->body.append(piece.substr(0, std::min(len, size_t(4096) - std::min(size_t(4096), t->resp->body.size()))));
        return len;
    }
    if (t->resp->body.size() + len > t->req->maxBody) {
        t->tooLarge = true;
        return 0;
    }
    t->resp->body.append(piece);
    return len;
}

size_t onRead(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t want = size * n;
    if (t->req->uploadFd >= 0) {
        for (;;) {
            ssize_t got = ::read(t->req->uploadFd, p, want);
            if (got >= 0) return size_t(got);
            if (errno == EINTR) continue;
            t->readError = errnoText(errno);
            return CURL_READFUNC_ABORT;
        }
    }
    size_t take = std::min(want, t->bodyLeft.size());
    std::memcpy(p, t->bodyLeft.data(), take);
    t->bodyLeft.remove_prefix(take);
    return take;
}

// The redirect rule, judged by where the request's own URL is: a link-local
// address never (cloud metadata and credentials); this host (loopback,
// unspecified) only from a URL on this host; a private network (private,
// unique-local) not from a public URL.
std::string refusal(const Address& a, RedirectBase base) {
    using netaddr::Kind;
    const std::string what = std::string(netaddr::kindName(a.kind));
    switch (a.kind) {
        case Kind::LinkLocal:
            return "redirect to the link-local address " + a.text + " refused";
        case Kind::Loopback:
        case Kind::Unspecified:
            if (base == RedirectBase::Local) return "";
            return "redirect to the " + what + " address " + a.text + " refused: the request's own URL is not local";
        case Kind::Private:
        case Kind::UniqueLocal:
            if (base != RedirectBase::Public) return "";
            return "redirect to the " + what + " address " + a.text + " refused: the request's own URL is public";
        case Kind::Public:
            return "";
    }
    return "";
}

// The host and port a URL connects to (a host in brackets without them).
struct UrlHost {
    std::string scheme, host, port;
};

// A parsed URL, freed with the scope.
struct UrlHandle {
    CURLU* u = curl_url();
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    ~UrlHandle() { curl_url_cleanup(u); }
};

UrlHost urlHost(const std::string& url) {
    UrlHandle u;
    if (!u.u) throw TransportError("cannot parse the URL " + url);
    if (curl_url_set(u.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw TransportError("invalid redirect target " + url);
    UrlHost out;
    auto part = [&](CURLUPart which, unsigned flags) {
        char* v = nullptr;
        if (curl_url_get(u.u, which, &v, flags) != CURLUE_OK || !v) return std::string();
        std::string s(v);
        curl_free(v);
        return s;
    };
    out.scheme = part(CURLUPART_SCHEME, 0);
    out.host = part(CURLUPART_HOST, 0);
    out.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
        out.host = out.host.substr(1, out.host.size() - 2);
        if (auto zone = out.host.find('%'); zone != std::string::npos) out.host.resize(zone);
    }
    return out;
}

// A Location (absolute or relative) resolved against the URL it answered;
// empty when either cannot be read.
std::string resolveReference(const std::string& base, const std::string& ref) {
    UrlHandle u;
    if (!u.u || curl_url_set(u.u, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.u, CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK)
        return "";
    char* v = nullptr;
    if (curl_url_get(u.u, CURLUPART_URL, &v, 0) != CURLUE_OK || !v) return "";
    std::string out(v);
    curl_free(v);
    return out;
}

// The host's addresses as a connection would find them, each with its text
// and where it lies; an error text when the name does not resolve.
struct HostAddresses {
    std::vector<Address> addrs;
    std::string error;
};

HostAddresses resolveHost(const std::string& host) {
    HostAddresses out;
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        out.error = rc == EAI_SYSTEM ? errnoText(errno) : std::string(::gai_strerror(rc));
        return out;
    }
    for (struct addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        Address addr = addressOf(a->ai_addr);
        bool seen = false;
        for (const auto& known : out.addrs) seen = seen || known.text == addr.text;
        if (!seen) out.addrs.push_back(addr);
    }
    ::freeaddrinfo(res);
    if (out.addrs.empty()) out.error = "no address";
    return out;
}

bool numericHost(const std::string& host) {
    unsigned char buf[sizeof(struct in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Where the request's own URL is: on this host when every address of its
// host is (loopback, unspecified); public when any is public, or when the
// name does not resolve here; else on a private network.
RedirectBase baseOf(const std::string& url) {
    HostAddresses r;
    try {
        r = resolveHost(urlHost(url).host);
    } catch (const TransportError&) {
        return RedirectBase::Public;
    }
    if (!r.error.empty()) return RedirectBase::Public;
    bool local = true;
    for (const auto& a : r.addrs) {
        if (a.kind == netaddr::Kind::Public) return RedirectBase::Public;
        local = local && (a.kind == netaddr::Kind::Loopback || a.kind == netaddr::Kind::Unspecified);
    }
    return local ? RedirectBase::Local : RedirectBase::Private;
}

// A name's addresses as CURLOPT_RESOLVE takes them: key "host:port",
// entry "host:port:a,[b]".
struct Pin {
    std::string key, entry;
};

// Checks where a redirect leads before it is followed: its host resolved
// here, every address of it allowed by the redirect rule (refusal), and the answer pinned for the connection (no pin for an
// address given as such). Through a proxy the proxy connects, but the name
// is judged all the same.
Pin checkRedirect(const std::string& target, RedirectBase base) {
    UrlHost h = urlHost(target);
    if (h.scheme != "http" && h.scheme != "https") throw TransportError("redirect to " + target + " refused: not http or https");
    if (h.host.empty()) throw TransportError("redirect to " + target + " refused: no host");
    HostAddresses r = resolveHost(h.host);
    if (!r.error.empty())
        throw TransportError("redirect to " + h.host + " refused: the name does not resolve (" + r.error + ")");
    Pin pin{h.host + ":" + h.port, ""};
    std::string addrs;
    for (const auto& a : r.addrs) {
        if (std::string why = refusal(a, base); !why.empty()) throw TransportError(why);
        if (!addrs.empty()) addrs += ",";
        addrs += a.text.find(':') != std::string::npos ? "[" + a.text + "]" : a.text;
    }
    if (numericHost(h.host)) return {};
    pin.entry = pin.key + ":" + addrs;
    return pin;
}

bool followedStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpClient::HttpClient(long timeoutSeconds) : impl_(std::make_unique<Impl>()), timeout_(timeoutSeconds) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

HttpResponse HttpClient::perform(const HttpRequest& req) {
    if (!impl_->curl) {
        impl_->curl = curl_easy_init();
        if (!impl_->curl) throw TransportError("cannot make a request handle");
    }
    // One time limit for the request and every redirect it follows.
    long limitMs = timeout_ > 0 ? timeout_ * 1000 : 0;
    if (req.timeoutMs > 0 && (limitMs == 0 || req.timeoutMs < limitMs)) limitMs = req.timeoutMs;
    const auto start = std::chrono::steady_clock::now();
    // Addresses pinned by an earlier request stay in the handle's name
    // cache: they go before anything else is asked.
    std::vector<std::string> resolve;
    for (const auto& key : impl_->pinned) resolve.push_back("-" + key);
    impl_->pinned.clear();
    std::string url = req.url;
    std::optional<RedirectBase> base;
    for (int hop = 0;; hop++) {
        long leftMs = 0;
        if (limitMs > 0) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            leftMs = limitMs - long(spent.count());
            if (leftMs <= 0) throw TransportError("Operation timed out after " + std::to_string(limitMs) + " milliseconds");
        }
        HttpResponse r = performOnce(req, url, hop, leftMs, resolve);
        if (!req.followRedirects || !followedStatus(r.status) || r.redirectURL.empty()) return r;
        if (hop >= kMaxRedirects) throw TransportError("more than " + std::to_string(kMaxRedirects) + " redirects");
        if (!base) base = baseOf(req.url);
        Pin pin = checkRedirect(r.redirectURL, *base);
        resolve.clear();
        if (!pin.key.empty()) {
            resolve.push_back("-" + pin.key);
            resolve.push_back(pin.entry);
            impl_->pinned.push_back(pin.key);
        }
        url = r.redirectURL;
    }
}

HttpResponse HttpClient::performOnce(const HttpRequest& req, const std::string& url, int hop, long timeoutMs,
                                     const std::vector<std::string>& resolve) {
    CURL* c = impl_->curl;
    // Reset drops every option of the last request but keeps the open
    // connection, so a run of requests to one host shares it.
    curl_easy_reset(c);
    HttpResponse resp;
    Transfer t{c, &req, &resp, req.body};
    t.hop = hop;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by perform, each target checked first.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (timeoutMs > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "zaro");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    // A redirect's connection is made to the addresses just checked, never
    // one kept open to whatever the name meant before.
    if (hop > 0) curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    if (req.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (req.method == "PUT") {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(c, CURLOPT_READDATA, &t);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(req.uploadFd >= 0 ? req.uploadSize : int64_t(req.body.size())));
    } else if (req.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (req.method != "GET") {
        throw Error("unsupported method " + req.method);
    }
    if (!req.range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, req.range.c_str());
    struct curl_slist* headers = nullptr;
    for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
    struct SlistFree {
        curl_slist* l;
        ~SlistFree() { curl_slist_free_all(l); }
    } freeHeaders{headers};
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    struct curl_slist* pins = nullptr;
    for (const auto& r : resolve) pins = curl_slist_append(pins, r.c_str());
    SlistFree freePins{pins};
    if (pins) curl_easy_setopt(c, CURLOPT_RESOLVE, pins);

    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    if (t.status != 0) resp.status = t.status;
    curl_off_t length = -1;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        resp.contentLength = uint64_t(length);
    if (resp.status / 100 == 3) {
        char* location = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) resp.redirectURL = location;
        // An answer left unread at its headers: curl has not made it yet.
        if (resp.redirectURL.empty() && !t.location.empty()) resp.redirectURL = resolveReference(url, t.location);
    }
    // The handle keeps the pointers it was given; none may outlive this call.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_RESOLVE, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped)) return resp;
    if (t.sinkError) std::rethrow_exception(t.sinkError);
    if (!t.refusedAddress.empty())
        throw TransportError("redirect to the link-local address " + t.refusedAddress + " refused");
    if (t.tooLarge) throw TransportError("response body larger than " + std::to_string(req.maxBody) + " bytes");
    if (t.overLength)
        throw TransportError("response body longer than its declared length of " + std::to_string(*t.declared) +
                             " bytes");
    if (!t.readError.empty()) throw TransportError("read upload: " + t.readError);
    throw TransportError(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
}

std::string redirectRefusal(const std::string& address, RedirectBase base) {
    std::optional<netaddr::Bytes> b = netaddr::parse(address);
    if (!b) return "redirect to " + address + " refused: not an address";
    return refusal({netaddr::text(*b), netaddr::classify(*b)}, base);
}

std::string escapeSegment(std::string_view s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // "." and ".." would be taken as dot segments and removed from the path.
    if (!s.empty() && s.find_first_not_of('.') == std::string_view::npos) {
        for (size_t i = 0; i < s.size(); i++) out += "%2E";
        return out;
    }
    for (unsigned char ch : s) {
        bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                    ch == '.' || ch == '_' || ch == '~' || ch == ':';
        if (keep) {
            out += char(ch);
        } else {
            out += '%';
            out += kHex[ch >> 4];
            out += kHex[ch & 15];
        }
    }
    return out;
}

}  // namespace zaro::cdn
