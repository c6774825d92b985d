// What HTTP clients send to the server core: request heads (the parser, the
// framing checks, the target's split into path and query and the clean-path
// redirect), Range and conditional headers against a file, request paths
// (cleaning, decoding, escaping) and chunked bodies (what the framing
// holds stays bounded; a body read again comes back the same). The first
// byte picks the parser.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/error.h"
#include "base/text.h"
#include "httpd/chunked.h"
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

// A connection that hands out its bytes a few at a time.
struct FeedIo {
    std::string_view left;
    std::size_t piece;
    boost::beast::flat_buffer* buf = nullptr;
    std::size_t most = 0;  // the most the buffer has held
    void more(boost::beast::flat_buffer& into) {
        if (left.empty()) throw zaro::Error("end of input");
        std::size_t n = std::min(piece, left.size());
        into.commit(boost::asio::buffer_copy(into.prepare(n), boost::asio::buffer(left.data(), n)));
        left.remove_prefix(n);
        most = std::max(most, into.size());
    }
    std::size_t take(char* b, std::size_t n) {
        if (left.empty()) throw zaro::Error("end of input");
        n = std::min({n, piece, left.size()});
        std::memcpy(b, left.data(), n);
        left.remove_prefix(n);
        return n;
    }
    [[noreturn]] void fail(const char* why) { throw zaro::Error(why); }
};

// The body, or nullopt where the framing fails.
std::optional<std::string> decodeChunked(std::string_view in, std::size_t piece, h::detail::ChunkedBody::Trailer mode,
                                         std::size_t trailerLimit) {
    h::detail::ChunkedBody c(mode, trailerLimit);
    FeedIo io{in, piece};
    boost::beast::flat_buffer buf;
    std::string body;
    char out[100];
    try {
        while (std::size_t n = c.read(io, buf, out, 1 + piece % sizeof out)) body.append(out, n);
    } catch (const zaro::Error&) {
        return std::nullopt;
    }
    // What it held for a line is its bound and one piece more.
    if (io.most > std::max(h::detail::kMaxChunkLine, trailerLimit) + piece) __builtin_trap();
    if (!c.done() || body.size() > in.size()) __builtin_trap();
    return body;
}

void chunked(const std::string& in) {
    const std::size_t piece = in.empty() ? 1 : 1 + static_cast<unsigned char>(in[0]) % 64;
    const std::size_t trailerLimit = 300;
    auto checked = decodeChunked(in, piece, h::detail::ChunkedBody::Trailer::Check, trailerLimit);
    auto kept = decodeChunked(in, piece, h::detail::ChunkedBody::Trailer::Keep, trailerLimit);
    // A body the strict reader takes, the lenient one takes the same.
    if (checked && kept != checked) __builtin_trap();
    if (!kept) return;
    // Framed again, it reads back the same.
    char size[32];
    std::string again;
    if (!kept->empty()) again.append(size, static_cast<std::size_t>(std::snprintf(size, sizeof size, "%zx\r\n", kept->size())))
                            .append(*kept)
                            .append("\r\n");
    again += "0\r\n\r\n";
    if (decodeChunked(again, piece, h::detail::ChunkedBody::Trailer::Check, trailerLimit) != kept) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 4) {
        case 0:
            requestHead(in);
            break;
        case 1:
            fileRequest(in);
            break;
        case 2:
            path(in);
            break;
        default:
            chunked(in);
            break;
        }
    } catch (const zaro::Error&) {
    }
    return 0;
}
