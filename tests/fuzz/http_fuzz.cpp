// What HTTP clients send to the server core: request heads (the parser, the
// framing checks, the target's split into path and query and the clean-path
// redirect), Range and conditional headers against a file, and request
// paths (cleaning, decoding, escaping). The first byte picks the parser.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/error.h"
#include "base/text.h"
#include "httpd/conn.h"
#include "httpd/httpd.h"

namespace h = zaro::httpd;
namespace http = boost::beast::http;

namespace {

constexpr int64_t kFileSize = 1000;

// A 1000-byte file, made once.
struct Fixture {
    std::shared_ptr<zaro::UniqueFd> file;
    struct stat st {};
    Fixture() {
        int fd = ::memfd_create("http-fuzz", MFD_CLOEXEC);
        std::string data(kFileSize, 'x');
        if (fd < 0 || ::write(fd, data.data(), data.size()) != kFileSize || ::fstat(fd, &st) != 0) __builtin_trap();
        file = std::make_shared<zaro::UniqueFd>(fd);
    }
};

// A cleaned path: rooted, no "." or ".." segment, no doubled slash, and
// cleaning it again changes nothing.
void checkClean(const std::string& p) {
    if (p.empty() || p[0] != '/' || p.find("//") != std::string::npos) __builtin_trap();
    for (const auto& seg : zaro::text::split(p, "/"))
        if (seg == "." || seg == "..") __builtin_trap();
    if (h::cleanRequestPath(p) != p) __builtin_trap();
}

void requestHead(const std::string& in) {
    http::request_parser<http::buffer_body> p;
    p.header_limit(1 << 16);
    p.eager(false);
    boost::system::error_code ec;
    p.put(boost::asio::buffer(in), ec);
    if (ec || !p.is_header_done()) return;
    auto& msg = p.get();
    if (!h::detail::framingSound(msg)) return;
    // A sound head names one Host and at most one "chunked".
    if (msg.count(http::field::host) > 1) __builtin_trap();
    h::Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.source = [](char*, std::size_t) -> std::size_t { return 0; };
    h::Config cfg;
    bool reached = false;
    h::Response r = h::detail::dispatch(
        [&](h::Request& q) {
            // The handler sees a clean, decoded path without NUL.
            reached = true;
            if (q.path.find('\0') != std::string::npos) __builtin_trap();
            if (q.method != "CONNECT") checkClean(q.path);
            (void)q.query("a");
            return h::Response(204);
        },
        req, cfg);
    if (!reached && r.status == 301) {
        // The redirect names the cleaned path, in one header line.
        auto loc = r.get("Location");
        if (!loc || loc->find_first_of("\r\n") != std::string::npos) __builtin_trap();
        auto path = h::percentDecode(loc->substr(0, loc->find('?')));
        if (!path) __builtin_trap();
        checkClean(*path);
    }
}

void fileRequest(const std::string& in) {
    static Fixture fx;
    // Lines: the method, then "Name: value" headers.
    auto lines = zaro::text::split(in, "\n");
    h::Request req;
    req.method = lines.empty() || lines[0].empty() ? "GET" : lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        req.headers.emplace_back(lines[i].substr(0, colon), zaro::text::trimSpace(lines[i].substr(colon + 1)));
    }
    h::Response r = h::serveFile(req, fx.file, fx.st, "text/plain", "\"e1\"");
    // Every file part lies inside the file.
    int64_t fileBytes = 0;
    for (const auto& part : r.parts) {
        if (part.fd < 0) continue;
        if (part.offset < 0 || part.length < 0 || part.offset + part.length > kFileSize) __builtin_trap();
        fileBytes += part.length;
    }
    if (r.status == 200 && req.method == "GET" && fileBytes != kFileSize) __builtin_trap();
    if (r.status == 206) {
        if (fileBytes <= 0 || fileBytes > kFileSize * 4) __builtin_trap();
        auto range = r.get("Content-Range");
        if (range && range->find("/1000") == std::string::npos) __builtin_trap();
    }
    if (r.status == 304 || r.status == 412 || r.status == 416)
        if (fileBytes != 0) __builtin_trap();
}

void path(const std::string& in) {
    checkClean(h::cleanRequestPath(in));
    if (auto n = h::normalizePath(in)) {
        if (*n != h::cleanRequestPath(in)) __builtin_trap();
    }
    // Escaping leaves only a path's own characters and decodes back.
    const std::string esc = h::escapePath(in);
    for (unsigned char c : esc)
        if (c <= 0x20 || c >= 0x7f || std::string_view("?#[]\"<>\\^`{|}").find(static_cast<char>(c)) !=
                                              std::string_view::npos)
            __builtin_trap();
    if (h::percentDecode(esc) != in) __builtin_trap();
    if (auto t = h::parseHttpDate(in)) {
        if (h::parseHttpDate(h::httpDate(*t)) != t) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 3) {
        case 0:
            requestHead(in);
            break;
        case 1:
            fileRequest(in);
            break;
        default:
            path(in);
            break;
        }
    } catch (const zaro::Error&) {
    }
    return 0;
}
