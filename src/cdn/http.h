#pragma once
// One reused libcurl handle for the CDN's requests: http and https only,
// peers verified, one time-out per request (redirects included), and
// redirects followed only by requests that carry no credentials, each
// target checked before it is followed.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zaro::cdn {

// The request could not be made or sent, or its body not read: libcurl's reason.
class TransportError : public Error {
public:
    using Error::Error;
};

struct HttpRequest {
    std::string method = "GET";  // GET, HEAD, PUT or POST
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    // Follow at most kMaxRedirects redirects (301, 302, 303, 307, 308), each
    // target's host resolved here first: a link-local address is refused,
    // a local one (127.0.0.0/8, ::1, 0.0.0.0, ::) unless the request's own
    // URL is local too, a name that does not resolve too; the addresses
    // checked are the ones connected to. Never set with credentials in headers.
    bool followRedirects = false;
    // Stop once a final answer is known: a success at its status line, any
    // other after its headers. The rest is closed unread (HttpResponse::body
    // stays empty).
    bool bodyUnread = false;
    std::string range;                 // e.g. "0-0"
    // PUT body: from a buffer, or from a descriptor of uploadSize bytes; POST body: the buffer.
    std::string_view body;
    int uploadFd = -1;
    int64_t uploadSize = 0;
    // Response body: handed to sink when given (return false to stop reading),
    // else collected up to maxBody bytes (more is an error).
    std::function<bool(std::string_view)> sink;
    uint64_t maxBody = 64 << 20;
    // This request's own time limit in milliseconds, under the client's; 0: the client's.
    long timeoutMs = 0;
};

struct HttpResponse {
    long status = 0;
    std::string body;  // collected bodies only
    // Where a redirect that was not followed points (its Location, resolved).
    std::string redirectURL;
    // The body's size as the answer states it (Content-Length); none when it does not.
    std::optional<uint64_t> contentLength;
};

class HttpClient {
public:
    explicit HttpClient(long timeoutSeconds);
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // Throws TransportError with libcurl's reason when the request cannot be
    // made or sent, or the body cannot be read; a status is no failure here.
    // What the sink throws comes out unchanged.
    HttpResponse perform(const HttpRequest& req);
    long timeoutSeconds() const { return timeout_; }
    static constexpr int kMaxRedirects = 5;

private:
    HttpResponse performOnce(const HttpRequest& req, const std::string& url, int hop, long timeoutMs,
                             const std::vector<std::string>& resolve);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    long timeout_;
};

// Where the request's own URL is, which decides where a redirect may lead.
enum class RedirectBase {
    Public,   // some address of its host is public, or the name does not resolve
    Private,  // a private network
    Local,    // this host: every address loopback or unspecified
};

// Why a redirect may not lead to the address (numeric, IPv4 or IPv6), ""
// when it may. An address that carries an IPv4 one (IPv4-mapped or
// -compatible, NAT64, 6to4) is judged as that IPv4 address. Link-local:
// never. Loopback or unspecified: only from a local base. Private (10/8,
// 172.16/12, 192.168/16, 100.64/10) or unique-local (fc00::/7): not from a
// public base.
std::string redirectRefusal(const std::string& address, RedirectBase base);

// One path segment: everything but unreserved characters and ":" is
// percent-encoded, so a name can never add a path component, a query or a fragment.
std::string escapeSegment(std::string_view s);

}  // namespace zaro::cdn
