// File replies: byte ranges and conditional requests as RFC 9110 defines them.
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "httpd/httpd.h"

namespace zaro::httpd {

namespace {

// Three outcomes, because an absent header differs from a failed one. None means the check does
// not apply (no header, an unusable date, another method), so serveFile moves on to the next check
// or carries on; only False or True settles the matter.
enum class Cond { None, True, False };

// One entity tag from the front of s: [W/]"..."; nullopt when s holds none.
std::optional<std::pair<std::string, std::string_view>> scanETag(std::string_view s) {
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
    // start skips a weak prefix and is 2 only when two characters exist, so the unsigned
    // subtraction below cannot wrap.
    std::size_t start = 0;
    if (s.size() >= 2 && s[0] == 'W' && s[1] == '/') start = 2;
    if (s.size() - start < 2 || s[start] != '"') return std::nullopt;
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The tag keeps its quotes and any W/ prefix, which strongMatch and weakForm rely on. The
        // rest is a view into the caller's header text, so that string must outlive the scan.
        if (c == '"') return std::make_pair(std::string(s.substr(0, i + 1)), s.substr(i + 1));
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return std::nullopt;
    }
    return std::nullopt;
}

// A weak tag never matches here, not even itself: W/"a" against W/"a" fails on the first
// character. Checking a alone is enough, since both are equal by then.
bool strongMatch(const std::string& a, const std::string& b) {
    return a == b && !a.empty() && a[0] == '"';
}

// Drops the weak prefix, so W/"a" and "a" compare equal.
std::string weakForm(const std::string& s) { return text::startsWith(s, "W/") ? s.substr(2) : s; }

// Walks a list of tags: fn returns true to stop with a match.
template <typename Fn>
Cond matchList(std::string_view list, Fn match) {
    // Ends on any input: each pass either returns or consumes a tag of at least its two quotes.
    for (;;) {
        while (!list.empty() && (list[0] == ' ' || list[0] == '\t' || list[0] == ',')) list.remove_prefix(1);
        if (list.empty()) return Cond::False;
        // A star matches without calling match, so it holds even for a file with no etag.
        if (list[0] == '*') return Cond::True;
        auto tag = scanETag(list);
        // A malformed tag ends the walk as no match; tags after it are not looked at.
        if (!tag) return Cond::False;
        if (match(tag->first)) return Cond::True;
        list = tag->second;
    }
}

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Cond checkIfMatch(const Request& r, const std::string& etag) {
    auto h = r.header("If-Match");
    if (!h) return Cond::None;
    return matchList(*h, [&](const std::string& t) { return strongMatch(t, etag); });
}

Cond checkIfUnmodifiedSince(const Request& r, int64_t mtime) {
    auto h = r.header("If-Unmodified-Since");
    if (!h || h->empty() || mtime <= 0) return Cond::None;
    auto t = parseHttpDate(*h);
    if (!t) return Cond::None;
    return mtime <= *t ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(const Request& r, const std::string& etag) {
    auto h = r.header("If-None-Match");
    if (!h) return Cond::None;
    Cond c = matchList(*h, [&](const std::string& t) { return !etag.empty() && weakForm(t) == weakForm(etag); });
    // Inverted, since the header asks that nothing match: a matching tag gives False, which
    // serveFile turns into 304 or 412.
    return c == Cond::True ? Cond::False : Cond::True;
}

Cond checkIfModifiedSince(const Request& r, int64_t mtime) {
    if (!isGetOrHead(r)) return Cond::None;
    auto h = r.header("If-Modified-Since");
    if (!h || h->empty() || mtime <= 0) return Cond::None;
    auto t = parseHttpDate(*h);
    if (!t) return Cond::None;
    // Equality counts as unmodified, so a client sending back the Last-Modified it was given gets
    // a 304.
    return mtime <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(const Request& r, const std::string& etag, int64_t mtime) {
    if (!isGetOrHead(r)) return Cond::None;
    auto h = r.header("If-Range");
    if (!h) return Cond::None;
    // A tag is tried first and anything else is read as a date. The match must be strong, because
    // the client will join the part to bytes it already holds.
    if (auto tag = scanETag(*h)) return strongMatch(tag->first, etag) ? Cond::True : Cond::False;
    if (mtime <= 0) return Cond::False;
    auto t = parseHttpDate(*h);
    // The date must equal mtime exactly; a later one is refused too, unlike in
    // checkIfUnmodifiedSince.
    return t && *t == mtime ? Cond::True : Cond::False;
}

struct Range {
    int64_t start, length;
};

bool parseInt(std::string_view s, int64_t& out) {
    // At most 18 digits, so the value stays below 10^18 and the int64_t sum cannot overflow.
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

enum class RangeErr { None, Invalid, NoOverlap };

// Appends the satisfiable ranges to out, clipped to the file. None with an empty out means there
// is no range to apply, and serveFile sends the whole file.
RangeErr parseRange(std::string_view s, int64_t size, std::vector<Range>& out) {
    if (s.empty()) return RangeErr::None;
    if (!text::startsWith(s, "bytes=")) return RangeErr::Invalid;
    bool noOverlap = false;
    for (const auto& raw : text::split(s.substr(6), ",")) {
        std::string ra = text::trim(raw, " \t");
        if (ra.empty()) continue;
        auto dash = ra.find('-');
        if (dash == std::string::npos) return RangeErr::Invalid;
        std::string start = text::trim(ra.substr(0, dash), " \t"), end = text::trim(ra.substr(dash + 1), " \t");
        Range r{};
        if (start.empty()) {
            int64_t n;
            if (end.empty() || end[0] == '-' || !parseInt(end, n)) return RangeErr::Invalid;
            // A suffix longer than the file means all of it. With size 1000, "-300" gives start
            // 700 and length 300, while "-5000" gives start 0 and length 1000.
            if (n > size) n = size;
            // The last 0 bytes (or any suffix of an empty file) select
            // nothing: unsatisfiable, not an empty part.
            if (n == 0) {
                noOverlap = true;
                continue;
            }
            r.start = size - n;
            r.length = size - r.start;
        } else {
            int64_t i;
            if (!parseInt(start, i)) return RangeErr::Invalid;
            if (i >= size) {
                noOverlap = true;
                continue;
            }
            r.start = i;
            if (end.empty()) {
                r.length = size - i;
            } else {
                int64_t e;
                if (!parseInt(end, e) || i > e) return RangeErr::Invalid;
                // The end is inclusive and may lie past the file: with size 1000, "900-5000"
                // becomes 900 to 999, length 100.
                if (e >= size) e = size - 1;
                r.length = e - i + 1;
            }
        }
        out.push_back(r);
    }
    // One satisfiable range is enough: with size 1000, "0-9,5000-" yields just the first ten
    // bytes.
    if (noOverlap && out.empty()) return RangeErr::NoOverlap;
    return RangeErr::None;
}

std::string contentRange(const Range& r, int64_t size) {
    return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
           std::to_string(size);
}

}  // namespace

Response serveFile(const Request& req, std::shared_ptr<UniqueFd> file, const struct stat& st,
                   const std::string& contentType, const std::string& etag) {
    const int64_t size = st.st_size;
    const int64_t mtime = st.st_mtim.tv_sec;
    Response r(200);
    // The validators are set before any check because the 412, 304 and 416 replies copy these
    // headers.
    if (mtime > 0) r.set("Last-Modified", httpDate(mtime));
    if (!etag.empty()) r.set("ETag", etag);

    Cond c = checkIfMatch(req, etag);
    // The date is consulted only when If-Match is absent; a tag comparison overrides it.
    if (c == Cond::None) c = checkIfUnmodifiedSince(req, mtime);
    if (c == Cond::False) {
        Response f(412);
        f.headers = r.headers;
        return f;
    }
    bool notModified = false;
    switch (checkIfNoneMatch(req, etag)) {
        case Cond::False:
            if (!isGetOrHead(req)) {
                Response f(412);
                f.headers = r.headers;
                return f;
            }
            notModified = true;
            break;
        case Cond::None:
            notModified = checkIfModifiedSince(req, mtime) == Cond::False;
            break;
        // If-None-Match was present and nothing matched, so If-Modified-Since is ignored and the
        // file is sent.
        case Cond::True:
            break;
    }
    if (notModified) {
        Response nm(304);
        nm.headers = r.headers;
        if (!etag.empty()) nm.remove("Last-Modified");
        return nm;
    }

    std::string rangeHeader = req.header("Range").value_or("");
    // Only False drops the range, falling back to the full file; None (no If-Range) leaves it in
    // force.
    if (!rangeHeader.empty() && checkIfRange(req, etag, mtime) == Cond::False) rangeHeader.clear();

    r.set("Accept-Ranges", "bytes");
    std::string ct = contentType.empty() ? "application/octet-stream" : contentType;
    std::vector<Range> ranges;
    RangeErr err = parseRange(rangeHeader, size, ranges);
    if (err != RangeErr::None) {
        Response bad(416);
        bad.headers = r.headers;
        if (err == RangeErr::NoOverlap) bad.set("Content-Range", "bytes */" + std::to_string(size));
        bad.set("Content-Type", "text/plain; charset=utf-8");
        bad.set("X-Content-Type-Options", "nosniff");
        bad.body(err == RangeErr::NoOverlap ? "invalid range: failed to overlap\n" : "invalid range\n");
        return bad;
    }
    int64_t sum = 0;
    for (const auto& rg : ranges) sum += rg.length;
    if (sum > size) ranges.clear();  // overlapping ranges asking for more than the file: send it whole

    // The parts carry a bare descriptor number, so the response shares ownership of the file to
    // keep it open while they refer to it.
    r.file = std::move(file);
    int fd = r.file ? r.file->get() : -1;
    if (ranges.empty()) {
        r.set("Content-Type", ct);
        r.parts.push_back({"", fd, 0, size});
        return r;
    }
    r.status = 206;
    if (ranges.size() == 1) {
        r.set("Content-Range", contentRange(ranges[0], size));
        r.set("Content-Type", ct);
        r.parts.push_back({"", fd, ranges[0].start, ranges[0].length});
        return r;
    }
    // Generated once per reply, as the header and every delimiter must carry the same string: 15
    // random bytes, 30 hex digits.
    std::string boundary = crypto::hexEncode(crypto::randomBytes(15));
    r.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    bool first = true;
    for (const auto& rg : ranges) {
        // The line break before a delimiter belongs to the delimiter, not to the preceding file
        // bytes, so the first part has none.
        std::string head = first ? "" : "\r\n";
        first = false;
        head += "--" + boundary + "\r\nContent-Range: " + contentRange(rg, size) + "\r\nContent-Type: " + ct +
                "\r\n\r\n";
        r.parts.push_back({head});
        r.parts.push_back({"", fd, rg.start, rg.length});
    }
    r.parts.push_back({"\r\n--" + boundary + "--\r\n"});
    return r;
}

}  // namespace zaro::httpd
