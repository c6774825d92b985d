// Requests and replies: header access, body pulls, the fixed replies,
// path cleaning, percent-decoding and HTTP dates.
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/error.h"
#include "base/syserror.h"
#include "base/text.h"
#include "httpd/conn.h"
#include "httpd/httpd.h"

namespace zaro::httpd {

bool sameHeaderName(std::string_view a, std::string_view b) {
    // The sizes are checked first, so one length bounds the comparison of both views, which need
    // not end in a NUL.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

struct Spares {
    // Empty lists that kept their capacity. Being thread_local, the spares need no lock, but what
    // one thread gives back serves that thread alone.
    std::vector<Headers> lists;
    // These still hold their old text until takeString assigns over it.
    std::vector<std::string> strings;
};
// The upper bounds with 32-byte strings (a header pair is then 64 bytes): lists 128 * 32 * 64 =
// 256 KiB, strings 512 * 256 = 128 KiB.
constexpr std::size_t kSpareLists = 128, kSpareListRoom = 32, kSpareStrings = 512, kSpareStringRoom = 256;
// An empty string's capacity is what it stores without allocating. Strings that fit in it gain
// nothing from reuse, so keepString and takeString pass them by.
const std::size_t kInlineRoom = std::string().capacity();
thread_local Spares spares;

void keepString(std::string& s) {
    if (s.capacity() > kInlineRoom && s.capacity() <= kSpareStringRoom && spares.strings.size() < kSpareStrings)
        spares.strings.push_back(std::move(s));
}

}  // namespace

Headers takeHeaders() {
    auto& lists = spares.lists;
    // A list made here has no capacity yet; a caller that wants room has to reserve it.
    if (lists.empty()) return {};
    Headers hs = std::move(lists.back());
    lists.pop_back();
    return hs;
}

std::string takeString(std::string_view s) {
    auto& strings = spares.strings;
    if (s.size() <= kInlineRoom || strings.empty()) return std::string(s);
    std::string out = std::move(strings.back());
    strings.pop_back();
    // The spare is taken whatever its size, so the assign may still allocate: one with room for 40
    // bytes grows when s has 100.
    out.assign(s);
    return out;
}

// The long strings are moved out before clear(), which would free them. The list is emptied even
// when it is not kept, because its room is over kSpareListRoom or the spares are full.
void giveBack(Headers& hs) {
    for (auto& [k, v] : hs) {
        keepString(k);
        keepString(v);
    }
    hs.clear();
    if (hs.capacity() > 0 && hs.capacity() <= kSpareListRoom && spares.lists.size() < kSpareLists)
        spares.lists.push_back(std::move(hs));
}

bool isToken(std::string_view s) {
    static constexpr std::string_view kPunct = "!#$%&'*+-.^_`|~";
    if (s.empty()) return false;
    for (char c : s) {
        // Plain ranges rather than isalnum, so the locale has no say, and bytes over 0x7f fail
        // whether char is signed or not.
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && kPunct.find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool trailerAllowed(const std::pair<std::string, std::string>& field) {
    static constexpr std::string_view kBarred[] = {"content-length", "transfer-encoding", "host", "trailer", "te",
                                                   "connection", "keep-alive", "proxy-connection", "upgrade",
                                                   "content-encoding", "content-type", "content-range"};
    const auto& [name, value] = field;
    // A token: no pseudo-field (":status"), no blank, no control character.
    if (!isToken(name)) return false;
    for (std::string_view b : kBarred)
        if (sameHeaderName(name, b)) return false;
    // Visible characters, blanks and tabs only: no line break, no NUL, no
    // terminal control (an ESC) for whoever shows the field.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

Headers passedTrailers(const Headers& trailers) {
    Headers out;
    std::size_t size = 0;
    for (const auto& f : trailers) {
        if (!trailerAllowed(f)) continue;
        size += f.first.size() + f.second.size() + 32;
        // Barred fields were skipped above and do not count. A 10-byte name with a 22-byte value
        // counts 64, so 1024 such fields just fit and one more drops them all, those already
        // copied included.
        if (size > kMaxTrailers) return {};
        out.push_back(f);
    }
    return out;
}

namespace {

constexpr std::size_t kChunk = 1 << 20;

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (sameHeaderName(k, name)) return v;
    return std::nullopt;
}

std::string Request::query(std::string_view key) const {
    for (const auto& pair : text::split(rawQuery, "&")) {
        if (pair.empty()) continue;
        // Without "=" eq is npos: the whole pair is the key, and the return below must come before
        // eq + 1, which would wrap to 0 and take the key for the value.
        auto eq = pair.find('=');
        // The key is decoded before it is compared, so "a%62=1" answers to "ab". A key with a bad
        // escape matches nothing.
        auto k = percentDecode(std::string_view(pair).substr(0, eq), true);
        if (!k || *k != key) continue;
        if (eq == std::string::npos) return "";
        auto v = percentDecode(std::string_view(pair).substr(eq + 1), true);
        // The first matching key decides even when its value does not decode: "a=%zz&a=1" gives ""
        // for "a".
        return v.value_or("");
    }
    return "";
}

namespace {

[[noreturn]] void overBudget() {
    detail::noteRefused("request body: no room in the budget of bodies in memory");
    throw BodyOverBudget();
}

}  // namespace

std::size_t Request::waitBody(std::size_t most) {
    bodyStarted_ = true;
    if (!source || most == 0) return 0;
    // A source of its own (a test's) says nothing of what has arrived:
    // the caller's size stands for it.
    return arrived ? std::min(arrived(most), most) : most;
}

int64_t Request::readBodyTo(int fd, const std::function<void(std::string_view)>& seen) {
    bodyStarted_ = true;
    if (!source) return 0;
    // Declared before buf, so on return or throw the memory goes first and its room is given back
    // after.
    std::optional<BodyBudget::Lease> lease;
    if (bodies) lease.emplace(*bodies, client);
    // Mapped, so the pages written are all it takes, and they go back when
    // it goes; room is held for the most it has held at once.
    BodyBytes buf;
    // The furthest byte of buf written so far. It never falls, as clear() keeps the pages: they
    // stay paid for in the lease.
    std::size_t high = 0;
    int64_t total = 0;
    auto flush = [&] {
        if (buf.size() == 0) return;
        // The fiber waits here until the job is done, so the job may use buf by reference and buf
        // is cleared only afterwards. A write may take only part, hence the loop; seen runs once
        // the whole piece is written, so it gets no piece whose write failed.
        runBlocking([&] {
            for (std::size_t off = 0; off < buf.size();) {
                ssize_t w = ::write(fd, buf.data() + off, buf.size() - off);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw sysError("write", errno);
                }
                off += static_cast<std::size_t>(w);
            }
            if (seen) seen(buf.view());
        });
        total += static_cast<int64_t>(buf.size());
        buf.clear();
    };
    for (;;) {
        // A whole piece first, so the blocking pool is called about once a
        // MiB, read in pieces large enough for bulk reads (see PlainIo).
        if (kChunk - buf.size() < detail::PlainIo::kBulkRead) flush();
        const std::size_t want = waitBody(kChunk - buf.size());
        if (want == 0) break;
        // Only once bytes are there, so an empty body takes no memory. The capacity outlasts
        // clear(), so this happens once.
        if (buf.capacity() == 0) buf.reserve(kChunk);
        // Only bytes beyond high need more room: with high at 300 KiB and buf just flushed, 200
        // KiB more go into pages already paid for.
        if (lease && buf.size() + want > high) {
            const std::size_t need = buf.footprint(buf.size() + want);
            if (!lease->resize(need)) {
                // What it holds goes to the file first; then it reads into
                // pages it has written before, which need no more room.
                if (buf.size() == 0) overBudget();
                flush();
                // This cannot go round forever: buf is now empty, so a second refusal throws
                // above.
                continue;
            }
        }
        std::size_t n = source(buf.end(), want);
        if (n == 0) break;
        buf.added(n);
        high = std::max(high, buf.size());
        // Room was taken for want bytes, but source may have returned fewer; the surplus goes
        // back.
        if (lease && lease->bytes() > buf.footprint(high)) lease->resize(buf.footprint(high));
    }
    flush();
    return total;
}

bool Request::readBody(std::string& out, std::size_t limit) {
    bodyStarted_ = true;
    out.clear();
    if (!source) return true;
    // Kept in the request, not in this call, as out lives on after the return. A second call goes
    // on with the same lease.
    if (bodies && !held_) held_ = std::make_shared<BodyBudget::Lease>(*bodies, client);
    for (;;) {
        // Room for what has arrived, at most what the body may still keep.
        std::size_t want = waitBody(std::min<std::size_t>(limit + 1 - out.size(), 65536));
        if (want == 0) return true;
        if (out.size() + want > out.capacity()) {
            // Doubling, or where that finds no room, just what it needs.
            std::size_t grown = std::min(limit + 1, std::max(out.size() + want, 2 * out.capacity()));
            if (held_ && held_->bytes() < grown && !held_->resize(grown)) {
                grown = out.size() + want;
                if (!held_->resize(grown)) overBudget();
            }
            // Made afresh, so it takes just that (growing a string in place
            // may take twice its room).
            std::string bigger;
            bigger.reserve(grown);
            bigger.assign(out);
            out.swap(bigger);
        }
        const std::size_t at = out.size();
        // The string must have the bytes before source can write into them. The capacity is there
        // already, so this moves nothing; the second resize drops what source did not fill.
        out.resize(at + want);
        std::size_t n = source(out.data() + at, want);
        out.resize(at + n);
        if (n == 0) return true;
        if (out.size() > limit) {
            out.resize(limit);
            return false;
        }
    }
}

std::size_t Request::readSome(char* buf, std::size_t size) {
    bodyStarted_ = true;
    // A size of 0 also returns 0, which then says nothing about the end of the body.
    return source && size > 0 ? source(buf, size) : 0;
}

void Response::set(const std::string& name, std::string value) {
    // One field of the name is left, at the end of the list. Fields that may repeat, such as
    // Set-Cookie, have to be added to headers directly.
    remove(name);
    headers.emplace_back(name, std::move(value));
}

std::optional<std::string> Response::get(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (sameHeaderName(k, name)) return v;
    return std::nullopt;
}

bool Response::has(std::string_view name) const {
    for (const auto& h : headers)
        if (sameHeaderName(h.first, name)) return true;
    return false;
}

void Response::remove(std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return sameHeaderName(h.first, name); });
}

void Response::body(std::string text) {
    parts.clear();
    // The part's fd stays -1, which marks it as text for bodyLength.
    parts.push_back({std::move(text)});
}

int64_t Response::bodyLength() const {
    int64_t n = 0;
    // A streamed body is not counted: its length is not known here.
    for (const auto& p : parts) n += p.fd >= 0 ? p.length : static_cast<int64_t>(p.data.size());
    return n;
}

Response notFound() {
    Response r(404);
    r.set("Content-Type", "text/plain; charset=utf-8");
    r.set("X-Content-Type-Options", "nosniff");
    r.body("404 page not found\n");
    return r;
}

Response redirect(const std::string& location, int status) {
    Response r(status);
    r.set("Location", location);
    r.set("Content-Type", "text/html; charset=utf-8");
    // Escaped for the HTML body only; the Location header carries location as given.
    std::string esc;
    for (char c : location) {
        switch (c) {
            case '<': esc += "&lt;"; break;
            case '>': esc += "&gt;"; break;
            case '&': esc += "&amp;"; break;
            case '"': esc += "&#34;"; break;
            case '\'': esc += "&#39;"; break;
            default: esc += c;
        }
    }
    r.body("<a href=\"" + esc + "\">" + statusText(status) + "</a>.\n\n");
    return r;
}

namespace {

// Resolves ".", ".." and repeated slashes of a rooted path; nullopt when
// ".." would leave the root and clampAtRoot is false. Built in one string:
// it runs on every request.
std::optional<std::string> resolveDots(std::string_view p, bool clampAtRoot) {
    if (p.empty()) return "/";
    const bool trailing = p.back() == '/';
    // While the loop runs, out is empty or a "/" before each segment, with no slash at its end;
    // the rfind below relies on that.
    std::string out;
    out.reserve(p.size() + 1);
    std::string_view rest = p;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        // The last segment has no slash after it: npos + 1 would wrap to 0 and the loop would
        // never end.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // "/../x" becomes "/x" when clamped and nullopt otherwise.
            if (out.empty() && !clampAtRoot) return std::nullopt;
            // Cuts the last segment with its slash: "/a/b" to "/a", and "/a" to the empty string,
            // which is the root.
            if (!out.empty()) out.resize(out.rfind('/'));
            continue;
        }
        out += '/';
        out += seg;
    }
    if (out.empty()) out.push_back('/');
    // The size check keeps the root from becoming "//", as for "/a/../".
    if (trailing && out.size() > 1) out += '/';
    return out;
}

}  // namespace

// The dereference holds because a clamped resolveDots has no path to nullopt.
std::string cleanRequestPath(std::string_view p) { return *resolveDots(p, true); }

std::optional<std::string> normalizePath(std::string_view p) { return resolveDots(p, false); }

std::optional<std::string> percentDecode(std::string_view s, bool plusSpace) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // Both digits must be there: "%4" at the end of s is a bad escape.
            if (i + 2 >= s.size()) return std::nullopt;
            int a = hex(s[i + 1]), b = hex(s[i + 2]);
            if (a < 0 || b < 0) return std::nullopt;
            out += static_cast<char>(a * 16 + b);
            // Steps over the digits, so the output is not decoded again: "%2541" gives "%41", not
            // "A".
            i += 2;
        } else if (plusSpace && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string escapePath(std::string_view p) {
    static const char* hex = "0123456789ABCDEF";
    // "%" is not among them, so a path already escaped would be escaped twice ("%20" to "%2520").
    // "?" and "#" are escaped too, so a path cannot start a query or fragment.
    static constexpr std::string_view kKept = "-._~/:@!$&'()*+,;=";
    std::string out;
    out.reserve(p.size());
    // Unsigned, so that c >> 4 is a valid index for high bytes: 0xE9 gives 14 and 9, "%E9".
    for (unsigned char c : p) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alnum || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string httpDate(int64_t unixSec) {
    // Broken down as UTC, which the literal GMT below states: 0 gives "Thu, 01 Jan 1970 00:00:00
    // GMT". The day and month names are the English ones only in the "C" locale.
    time_t t = static_cast<time_t>(unixSec);
    struct tm tm;
    ::gmtime_r(&t, &tm);
    char buf[64];
    ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::optional<int64_t> parseHttpDate(std::string_view s) {
    std::string str(s);
    for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        struct tm tm;
        // Cleared for each layout, as a failed strptime may have filled some fields already.
        std::memset(&tm, 0, sizeof tm);
        const char* end = ::strptime(str.c_str(), layout, &tm);
        // The layout must use up the whole string, so text after the date is refused. timegm reads
        // the fields as UTC, whatever the machine's time zone.
        if (end && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
    }
    return std::nullopt;
}

const char* statusText(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 416: return "Requested Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        // Empty rather than null, so redirect can append it to a string for a status not listed.
        default: return "";
    }
}

}  // namespace zaro::httpd
