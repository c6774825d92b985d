#include "cdn/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include <curl/curl.h>

#include "base/error.h"
#include "base/syserror.h"

namespace zaro::cdn {

struct HttpClient::Impl {
    CURL* curl = nullptr;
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
    bool stopped = false;      // the sink asked to stop: not an error
    bool tooLarge = false;
    std::string readError;
    std::exception_ptr sinkError;
    std::string refusedAddress;  // a redirect led to a link-local address
};

// 169.254.0.0/16 and fe80::/10 (also as an IPv4-mapped IPv6 address): where
// cloud hosts answer with their metadata and credentials.
bool linkLocal(const struct sockaddr* sa, std::string& text) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
        const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr);
        ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        text = buf;
        return b[0] == 169 && b[1] == 254;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
        const unsigned char* b = in6->sin6_addr.s6_addr;
        ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        text = buf;
        if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return b[12] == 169 && b[13] == 254;
    }
    return false;
}

// Every connection of a request is opened here, so the address checked is
// the one connected to, whatever name the redirect gave.
curl_socket_t onOpenSocket(void* ud, curlsocktype, struct curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(ud);
    long redirects = 0;
    curl_easy_getinfo(t->curl, CURLINFO_REDIRECT_COUNT, &redirects);
    std::string text;
    if (redirects > 0 && linkLocal(&addr->addr, text)) {
        t->refusedAddress = text;
        return CURL_SOCKET_BAD;
    }
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    std::string_view piece(p, len);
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
    CURL* c = impl_->curl;
    // Reset drops every option of the last request but keeps the open
    // connection, so a run of requests to one host shares it.
    curl_easy_reset(c);
    HttpResponse resp;
    Transfer t{c, &req, &resp, req.body};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_);
    if (req.timeoutMs > 0 && (timeout_ <= 0 || req.timeoutMs < timeout_ * 1000))
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeoutMs);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "zaro");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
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

    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        resp.contentLength = uint64_t(length);
    if (!req.followRedirects && resp.status / 100 == 3) {
        char* location = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) resp.redirectURL = location;
    }
    // The handle keeps the pointers it was given; none may outlive this call.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped)) return resp;
    if (t.sinkError) std::rethrow_exception(t.sinkError);
    if (!t.refusedAddress.empty())
        throw TransportError("redirect to the link-local address " + t.refusedAddress + " refused");
    if (t.tooLarge) throw TransportError("response body larger than " + std::to_string(req.maxBody) + " bytes");
    if (!t.readError.empty()) throw TransportError("read upload: " + t.readError);
    throw TransportError(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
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
