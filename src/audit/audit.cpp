#include "audit/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::audit {
namespace {

bool auditMatches(const Entry& e, const Filter& f);

// Calls fn for each non-blank line of the file, read in large pieces, and
// onLong for each line longer than kMaxLineBytes, which is skipped unread:
// memory stays bounded whatever the file holds.
template <typename Fn, typename Long>
void eachLine(const std::string& path, Fn&& fn, Long&& onLong) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw Error::wrap("audit: read log", pathError("open", path, errno));
    std::string buf;        // the start of a line that continues in the next piece
    bool skipping = false;  // inside a line already found too long
    std::vector<char> chunk(1 << 20);
    auto emit = [&](std::string_view line) {
        if (line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return;
        fn(line);
    };
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error::wrap("audit: read log", pathError("read", path, errno));
        }
        if (n == 0) break;
        std::string_view data(chunk.data(), static_cast<size_t>(n));
        while (!data.empty()) {
            size_t nl = data.find('\n');
            std::string_view piece = data.substr(0, nl);
            data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
            if (skipping) {
                skipping = nl == std::string_view::npos;
                continue;
            }
            if (buf.size() + piece.size() > kMaxLineBytes) {
                onLong();
                buf.clear();
                skipping = nl == std::string_view::npos;
                continue;
            }
            if (nl == std::string_view::npos) {
                buf.append(piece);
            } else if (buf.empty()) {
                emit(piece);
            } else {
                buf.append(piece);
                emit(buf);
                buf.clear();
            }
        }
    }
    if (!buf.empty()) emit(buf);
}

// Bytes a JSON string may hold as they are and the direct reader takes:
// printable ASCII and DEL, but not the quote or the backslash.
constexpr std::array<bool, 256> kAuditPlainByte = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

// The writer's lines are flat objects of plain text, one integer and one
// list of text: read those directly, and hand anything else (escapes beyond
// the simple ones, bytes outside ASCII, other kinds of value) to the full
// JSON reader, which decides as before.
class FastLine {
public:
    explicit FastLine(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

    // true: parsed into e (whose fields start empty); false: not decided here.
    bool parse(Entry& e) {
        ws();
        if (!eat('{')) return false;
        ws();
        if (eat('}')) return finish();
        for (;;) {
            ws();
            std::string_view key;
            if (!keyText(key)) return false;
            ws();
            if (!eat(':')) return false;
            ws();
            if (!value(key, e)) return false;
            ws();
            if (eat(',')) continue;
            if (eat('}')) return finish();
            return false;
        }
    }

private:
    const char* p_;
    const char* end_;
    std::string scratch_;  // a key written with escapes, or a value no field keeps

    bool finish() {
        ws();
        return p_ == end_;
    }
    void ws() {
        // The writer puts no white space between tokens: one test settles it.
        if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) p_++;
    }
    bool eat(char c) {
        if (p_ < end_ && *p_ == c) {
            p_++;
            return true;
        }
        return false;
    }
    // Past the plain bytes at p_, eight at a time while none of them ends the run.
    void plainRun() {
        constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
        auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
        while (end_ - p_ >= 8) {
            uint64_t w;
            std::memcpy(&w, p_, 8);
            // A quote, a backslash, a byte below 0x20 or one of 0x80 and above.
            if (hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh) |
                (w & kHigh))
                break;
            p_ += 8;
        }
        while (p_ < end_ && kAuditPlainByte[static_cast<unsigned char>(*p_)]) p_++;
    }
    bool str(std::string& out) {
        if (!eat('"')) return false;
        const char* start = p_;
        plainRun();
        out.assign(start, p_);
        for (;;) {
            if (p_ >= end_) return false;
            char c = *p_++;
            if (c == '"') return true;
            if (c != '\\' || p_ >= end_) return false;
            switch (*p_++) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                default: return false;
            }
            start = p_;
            plainRun();
            out.append(start, p_);
        }
    }
    // A key as it stands in the line when it has no escapes, else decoded.
    bool keyText(std::string_view& key) {
        const char* quote = p_;
        if (!eat('"')) return false;
        const char* start = p_;
        plainRun();
        if (p_ < end_ && *p_ == '"') {
            key = std::string_view(start, static_cast<size_t>(p_ - start));
            p_++;
            return true;
        }
        p_ = quote;
        if (!str(scratch_)) return false;
        key = scratch_;
        return true;
    }
    bool nullWord() {
        if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
            p_ += 4;
            return true;
        }
        return false;
    }
    template <size_t N>
    static bool keyIs(std::string_view key, const char (&name)[N]) {
        return std::memcmp(key.data(), name, N - 1) == 0;
    }
    // The field a key names; the switch has settled its length.
    static std::string* field(std::string_view key, Entry& e) {
        switch (key.size()) {
            case 2: return keyIs(key, "id") ? &e.id : nullptr;
            case 4: return keyIs(key, "user") ? &e.user : nullptr;
            case 5: return keyIs(key, "error") ? &e.error : nullptr;
            case 6: return keyIs(key, "source") ? &e.source : keyIs(key, "action") ? &e.action : keyIs(key, "result") ? &e.result : nullptr;
            case 7: return keyIs(key, "command") ? &e.command : nullptr;
            case 8: return keyIs(key, "resource") ? &e.resource : keyIs(key, "hostname") ? &e.hostname : keyIs(key, "duration") ? &e.duration : nullptr;
            case 9: return keyIs(key, "timestamp") ? &e.timestamp : keyIs(key, "source_ip") ? &e.source_ip : keyIs(key, "signature") ? &e.signature : nullptr;
            case 10: return keyIs(key, "session_id") ? &e.session_id : nullptr;
            default: return nullptr;
        }
    }
    bool value(std::string_view key, Entry& e) {
        if (std::string* f = field(key, e)) {
            if (nullWord()) {
                f->clear();
                return true;
            }
            return str(*f);
        }
        if (key == "uid") {
            if (nullWord()) {
                e.uid = 0;
                return true;
            }
            bool negative = eat('-');
            const char* digits = p_;
            uint64_t v = 0;  // wraps harmlessly on a run too long to be taken
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') v = v * 10 + static_cast<uint64_t>(*p_++ - '0');
            size_t n = static_cast<size_t>(p_ - digits);
            if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
            if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
            e.uid = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
            return true;
        }
        if (key == "args") {
            e.args.clear();
            if (nullWord()) return true;
            if (!eat('[')) return false;
            ws();
            if (eat(']')) return true;
            for (;;) {
                ws();
                std::string& item = e.args.emplace_back();
                if (!nullWord() && !str(item)) return false;
                ws();
                if (eat(',')) continue;
                return eat(']');
            }
        }
        // Plain text or null under a key the entry does not have; else undecided.
        return nullWord() || str(scratch_);
    }
};

// One line into e, whose buffers are reused from line to line.
bool auditParseInto(std::string_view line, Entry& e) {
    for (std::string* f : {&e.timestamp, &e.id, &e.user, &e.source, &e.action, &e.resource, &e.command, &e.result,
                           &e.error, &e.hostname, &e.source_ip, &e.session_id, &e.duration, &e.signature})
        f->clear();
    e.uid = 0;
    e.args.clear();
    if (FastLine(line).parse(e)) return true;
    auto j = parseEntryJson(line);
    if (!j) return false;
    e = std::move(*j);
    return true;
}

// Texts a line must hold for its entry to pass the filter's text tests. In
// a line without a backslash every string stands as written between its
// quotes, so such a line lacking one is skipped unparsed: it could not have
// matched. A line with escapes is always read.
class AuditNeedles {
public:
    explicit AuditNeedles(const Filter& f) {
        for (const std::string* exact : {&f.user, &f.resource, &f.result})
            if (!exact->empty()) needles_.push_back('"' + *exact + '"');
        // The action equals the filter or continues it with a dot.
        if (!f.action.empty()) needles_.push_back('"' + f.action);
    }

    bool mayMatch(std::string_view line) const {
        for (const std::string& n : needles_)
            if (!contains(line, n)) return line.find('\\') != std::string_view::npos;
        return true;
    }

private:
    std::vector<std::string> needles_;  // each two bytes or more

    // Sixteen places at a time: those where the needle's second and last
    // bytes both stand (its first, a quote, is everywhere) are compared whole.
    static bool contains(std::string_view hay, std::string_view needle) {
        using Bytes = unsigned char __attribute__((vector_size(16)));
        const size_t k = needle.size();
        const Bytes second = Bytes{} + static_cast<unsigned char>(needle[1]);
        const Bytes last = Bytes{} + static_cast<unsigned char>(needle.back());
        size_t i = 0;
        for (; i + k - 1 + 16 <= hay.size(); i += 16) {
            Bytes a, b;
            std::memcpy(&a, hay.data() + i + 1, 16);
            std::memcpy(&b, hay.data() + i + k - 1, 16);
            auto both = (a == second) & (b == last);
            uint64_t half[2];
            std::memcpy(half, &both, 16);
            if ((half[0] | half[1]) == 0) continue;
            for (size_t h = 0; h < 2; ++h) {
                for (uint64_t m = half[h]; m != 0;) {
                    int bit = __builtin_ctzll(m);  // lanes are all ones or all zeros
                    size_t at = i + h * 8 + static_cast<size_t>(bit / 8);
                    if (std::memcmp(hay.data() + at, needle.data(), k) == 0) return true;
                    m &= ~(uint64_t{0xFF} << bit);
                }
            }
        }
        return hay.substr(i).find(needle) != std::string_view::npos;
    }
};

// Every entry of the log that passes the filter, in file order, up to its
// limit; fn gets an entry it may move from. A missing log has none.
template <typename Fn>
void eachEntry(const std::string& path, const Filter& f, Fn&& fn) {
    std::string p = path.empty() ? kDefaultLogPath : path;
    if (!fs::lexists(p)) return;
    AuditNeedles needles(f);
    Entry e;
    int64_t found = 0;
    struct Stop {};
    try {
        eachLine(
            p,
            [&](std::string_view line) {
                if (!needles.mayMatch(line) || !auditParseInto(line, e) || !auditMatches(e, f)) return;
                fn(e);
                if (f.limit > 0 && ++found >= f.limit) throw Stop{};
            },
            [] {});
    } catch (const Stop&) {
        // The limit is reached: Stop only ends the walk early.
    }
}

}  // namespace

std::optional<Entry> parseEntry(std::string_view line) {
    Entry e;
    if (!auditParseInto(line, e)) return std::nullopt;
    return e;
}

namespace {

// An entry's line: a null argument reads as an empty one.
struct EntryReader : json::Reader {
    using json::Reader::read;
    static void read(const Doc& o, const char* key, std::vector<std::string>& out) {
        auto it = o.find(key);
        if (it == o.end() || it->is_null()) return;
        if (!it->is_array()) throw Error(std::string(key) + ": expected a list");
        for (const auto& a : *it) {
            if (!a.is_null() && !a.is_string()) throw Error(std::string(key) + ": expected a list of strings");
            out.push_back(a.is_null() ? std::string() : a.get<std::string>());
        }
    }
};

const json::Record<Entry, EntryReader> kEntry("entry", {
    {"timestamp", &Entry::timestamp},
    {"id", &Entry::id},
    {"user", &Entry::user},
    {"uid", &Entry::uid},
    {"source", &Entry::source},
    {"action", &Entry::action},
    {"resource", &Entry::resource, json::Empty::Omit},
    {"command", &Entry::command},
    {"args", &Entry::args, json::Empty::Omit},
    {"result", &Entry::result},
    {"error", &Entry::error, json::Empty::Omit},
    {"hostname", &Entry::hostname},
    {"source_ip", &Entry::source_ip, json::Empty::Omit},
    {"session_id", &Entry::session_id, json::Empty::Omit},
    {"duration", &Entry::duration, json::Empty::Omit},
    {"signature", &Entry::signature, json::Empty::Omit},
});

}  // namespace

std::optional<Entry> parseEntryJson(std::string_view line) {
    nlohmann::json j = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    try {
        return kEntry.decode(j);
    } catch (const Error&) {
        // A member of the wrong kind: the line is not an entry.
        return std::nullopt;
    }
}

Value Entry::toValue() const { return kEntry.encode(*this); }

namespace {

// The signed text: timestamp|id|user|uid|source|action|resource|command|result.
void signedText(const Entry& e, std::string& out) {
    out.clear();
    for (const std::string* f : {&e.timestamp, &e.id, &e.user}) out.append(*f).push_back('|');
    out.append(std::to_string(e.uid)).push_back('|');
    for (const std::string* f : {&e.source, &e.action, &e.resource, &e.command}) out.append(*f).push_back('|');
    out.append(e.result);
}

}  // namespace

std::string Logger::signEntry(const Entry& e) const {
    std::string text;
    signedText(e, text);
    return crypto::hexEncode(crypto::hmacSha256(key, text));
}

// A time counted back from now ("24h", "7d") or a date (midnight UTC).
time::Time parseDuration(const std::string& s, const time::Time& now) {
    if (text::endsWith(s, "d")) {
        std::string_view num(s.data(), s.size() - 1);
        size_t i = 0;
        if (i < num.size() && (num[i] == '+' || num[i] == '-')) i++;
        size_t digits = i;
        while (digits < num.size() && num[digits] >= '0' && num[digits] <= '9') digits++;
        if (digits > i && digits - i <= 9) {
            long days = std::strtol(std::string(num.substr(0, digits)).c_str(), nullptr, 10);
            return time::add(now, -std::chrono::hours(24) * days);
        }
    }
    try {
        return time::add(now, -time::parseDuration(s));
    } catch (const Error&) {
        // Not a duration: the date forms below are tried next.
    }
    if (s.size() == 10 && s[4] == '-' && s[7] == '-') {
        try {
            return time::parseRFC3339(s + "T00:00:00Z");
        } catch (const Error&) {
            // Not a plain date: the full RFC 3339 form is tried next.
        }
    }
    throw Error("cannot parse " + text::quote(s) + " as duration or date");
}

std::string formatTimestamp(const std::string& ts) {
    if (!time::tryParseRFC3339(ts)) return ts;
    // A valid stamp shown in its own offset is the wall clock it spells out.
    std::string out = ts.substr(0, 19);
    out[10] = ' ';
    return out;
}

bool matchAction(const std::string& action, const std::string& filter) {
    return action == filter || text::startsWith(action, filter + ".");
}

namespace {

bool auditMatches(const Entry& e, const Filter& f) {
    if (!f.user.empty() && e.user != f.user) return false;
    if (!f.action.empty() && !matchAction(e.action, f.action)) return false;
    if (!f.resource.empty() && e.resource != f.resource) return false;
    if (!f.result.empty() && e.result != f.result) return false;
    if (f.since || f.until) {
        // An entry whose stamp does not read lies in no time range.
        auto t = time::tryParseRFC3339(e.timestamp);
        if (!t) return false;
        if (f.since && *t < *f.since) return false;
        if (f.until && *t > *f.until) return false;
    }
    return true;
}

}  // namespace

void eachMatch(const std::string& path, const Filter& f, const std::function<void(const Entry&)>& fn) {
    eachEntry(path, f, [&](Entry& e) { fn(e); });
}

std::vector<Entry> Search(const std::string& path, const Filter& f) {
    std::vector<Entry> out;
    eachEntry(path, f, [&](Entry& e) { out.push_back(std::move(e)); });
    return out;
}

int64_t exportReport(const std::string& path, const Filter& f, const Value& filters,
                     const std::function<void(std::string_view)>& put) {
    std::string buf;
    json::BlockWriter report(buf, 2, 0, '{');
    report.key("entries");
    std::optional<json::BlockWriter> list;
    int64_t total = 0;
    eachEntry(path, f, [&](const Entry& e) {
        if (!list) list.emplace(buf, 2, 1, '[');
        list->item();
        json::appendDump(buf, e.toValue(), 2, 2);
        ++total;
        if (buf.size() >= (1 << 20)) {
            put(buf);
            buf.clear();
        }
    });
    if (list) list->close();
    else buf += "null";
    report.key("filters");
    json::appendDump(buf, filters, 2, 1);
    report.key("generated_at");
    json::appendDump(buf, Value(time::format(time::nowUTC(), time::Layout::RFC3339)), 2, 1);
    report.key("total_entries");
    json::appendDump(buf, Value(total), 2, 1);
    report.close();
    put(buf);
    return total;
}

std::vector<Entry> Tail(const std::string& path, int64_t n) {
    std::vector<Entry> ring;  // the last n entries, the oldest at `next` once full
    size_t next = 0;
    if (n <= 0) return {};
    eachEntry(path, {}, [&](Entry& e) {
        if (static_cast<int64_t>(ring.size()) < n) {
            ring.push_back(std::move(e));
            return;
        }
        std::swap(ring[next], e);  // the oldest entry's buffers take the next line
        next = (next + 1) % ring.size();
    });
    std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(next), ring.end());
    return ring;
}

Stats collectStats(const std::string& path) {
    Stats s;
    eachEntry(path, {}, [&](const Entry& e) {
        if (s.total == 0 || e.timestamp < s.first) s.first = e.timestamp;
        if (s.total == 0 || e.timestamp > s.last) s.last = e.timestamp;
        s.total++;
        if (e.result == "success") s.successes++;
        if (e.result == "failure") s.failures++;
        s.users[e.user]++;
        s.actions[e.action]++;
    });
    return s;
}

VerifyCounts Verify(const std::string& path, std::string_view key) {
    crypto::HmacSha256 hmac(key);
    std::string text;
    VerifyCounts c;
    Entry e;
    eachLine(
        path.empty() ? kDefaultLogPath : path,
        [&](std::string_view line) {
            if (!auditParseInto(line, e)) {
                c.unreadable++;
                return;
            }
            c.total++;
            if (e.signature.empty()) {
                c.unsigned_++;
                return;
            }
            signedText(e, text);
            if (crypto::constantTimeEqual(crypto::hexEncode(hmac.mac(text)), e.signature)) c.valid++;
            else c.tampered++;
        },
        [&] { c.unreadable++; });
    return c;
}

exec::RunResult followLog(int64_t lines) {
    return exec::RunCommandWithOutput("tail", {"-f", "-n", std::to_string(lines), kDefaultLogPath});
}

}  // namespace zaro::audit
