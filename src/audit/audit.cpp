#include "audit/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::audit {
namespace {

bool auditMatches(const Entry& e, const Filter& f);

bool readString(const nlohmann::json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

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

// Every entry of the log that passes the filter's tests (its limit aside),
// in file order, until fn returns false. A missing log has none.
template <typename Fn>
void eachEntry(const std::string& path, const Filter& f, Fn&& fn) {
    std::string p = path.empty() ? kDefaultLogPath : path;
    if (!fs::lexists(p)) return;
    struct Stop {};
    try {
        eachLine(
            p,
            [&](std::string_view line) {
                auto e = parseEntry(line);
                if (!e || !auditMatches(*e, f)) return;
                if (!fn(std::move(*e))) throw Stop{};
            },
            [] {});
    } catch (const Stop&) {
        // fn has seen enough: Stop only ends the walk early.
    }
}

// The writer's lines are flat objects of plain text, one integer and one
// list of text: read those directly, and hand anything else (escapes beyond
// the simple ones, bytes outside ASCII, other kinds of value) to the full
// JSON reader, which decides as before.
class FastLine {
public:
    explicit FastLine(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

    // true: parsed into e; false: not decided here.
    bool parse(Entry& e) {
        ws();
        if (!eat('{')) return false;
        ws();
        if (eat('}')) return finish();
        std::string key;
        for (;;) {
            ws();
            if (!str(key)) return false;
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

    bool finish() {
        ws();
        return p_ == end_;
    }
    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) p_++;
    }
    bool eat(char c) {
        if (p_ < end_ && *p_ == c) {
            p_++;
            return true;
        }
        return false;
    }
    bool str(std::string& out) {
        if (!eat('"')) return false;
        out.clear();
        for (;;) {
            const char* start = p_;
            while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
                   static_cast<unsigned char>(*p_) < 0x80)
                p_++;
            out.append(start, p_);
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
        }
    }
    bool nullWord() {
        if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
            p_ += 4;
            return true;
        }
        return false;
    }
    std::string* field(const std::string& key, Entry& e) {
        switch (key.size()) {
            case 2: return key == "id" ? &e.id : nullptr;
            case 4: return key == "user" ? &e.user : nullptr;
            case 5: return key == "error" ? &e.error : nullptr;
            case 6: return key == "source" ? &e.source : key == "action" ? &e.action : key == "result" ? &e.result : nullptr;
            case 7: return key == "command" ? &e.command : nullptr;
            case 8: return key == "resource" ? &e.resource : key == "hostname" ? &e.hostname : key == "duration" ? &e.duration : nullptr;
            case 9: return key == "timestamp" ? &e.timestamp : key == "source_ip" ? &e.source_ip : key == "signature" ? &e.signature : nullptr;
            case 10: return key == "session_id" ? &e.session_id : nullptr;
            default: return nullptr;
        }
    }
    bool value(const std::string& key, Entry& e) {
        if (std::string* f = field(key, e)) {
            if (nullWord()) return true;
            return str(*f);
        }
        if (key == "uid") {
            if (nullWord()) return true;
            const char* start = p_;
            if (p_ < end_ && *p_ == '-') p_++;
            const char* digits = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
            size_t n = static_cast<size_t>(p_ - digits);
            if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
            if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
            e.uid = std::strtoll(std::string(start, p_).c_str(), nullptr, 10);
            return true;
        }
        if (key == "args") {
            if (nullWord()) return true;
            if (!eat('[')) return false;
            e.args.clear();
            ws();
            if (eat(']')) return true;
            for (std::string item;;) {
                ws();
                if (nullWord()) item.clear();
                else if (!str(item)) return false;
                e.args.push_back(item);
                ws();
                if (eat(',')) continue;
                return eat(']');
            }
        }
        // Plain text or null under a key the entry does not have; else undecided.
        std::string skipped;
        return nullWord() || str(skipped);
    }
};

}  // namespace

std::optional<Entry> parseEntry(std::string_view line) {
    if (Entry fast; FastLine(line).parse(fast)) return fast;
    return parseEntryJson(line);
}

std::optional<Entry> parseEntryJson(std::string_view line) {
    nlohmann::json j = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    Entry e;
    bool ok = readString(j, "timestamp", e.timestamp) && readString(j, "id", e.id) && readString(j, "user", e.user) &&
              readString(j, "source", e.source) && readString(j, "action", e.action) &&
              readString(j, "resource", e.resource) && readString(j, "command", e.command) &&
              readString(j, "result", e.result) && readString(j, "error", e.error) &&
              readString(j, "hostname", e.hostname) && readString(j, "source_ip", e.source_ip) &&
              readString(j, "session_id", e.session_id) && readString(j, "duration", e.duration) &&
              readString(j, "signature", e.signature);
    if (!ok) return std::nullopt;
    if (auto it = j.find("uid"); it != j.end() && !it->is_null()) {
        if (it->is_number_integer()) e.uid = it->get<int64_t>();
        else if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) e.uid = it->get<int64_t>();
        else return std::nullopt;
    }
    if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& a : *it) {
            if (a.is_null()) {
                e.args.emplace_back();
                continue;
            }
            if (!a.is_string()) return std::nullopt;
            e.args.push_back(a.get<std::string>());
        }
    }
    return e;
}

Value Entry::toValue() const {
    Value v = Value::object();
    v.append("timestamp", timestamp).append("id", id).append("user", user).append("uid", uid);
    v.append("source", source).append("action", action);
    if (!resource.empty()) v.append("resource", resource);
    v.append("command", command);
    if (!args.empty()) v.append("args", Value::arrayOf(args));
    v.append("result", result);
    if (!error.empty()) v.append("error", error);
    v.append("hostname", hostname);
    if (!source_ip.empty()) v.append("source_ip", source_ip);
    if (!session_id.empty()) v.append("session_id", session_id);
    if (!duration.empty()) v.append("duration", duration);
    if (!signature.empty()) v.append("signature", signature);
    return v;
}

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
    try {
        return time::format(time::parseRFC3339(ts), time::Layout::DateTimeSeconds);
    } catch (const Error&) {
        return ts;
    }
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
        time::Time t;
        try {
            t = time::parseRFC3339(e.timestamp);
        } catch (const Error&) {
            return false;
        }
        if (f.since && t < *f.since) return false;
        if (f.until && t > *f.until) return false;
    }
    return true;
}

}  // namespace

std::vector<Entry> Search(const std::string& path, const Filter& f) {
    std::vector<Entry> out;
    eachEntry(path, f, [&](Entry&& e) {
        out.push_back(std::move(e));
        return f.limit <= 0 || static_cast<int64_t>(out.size()) < f.limit;
    });
    return out;
}

std::vector<Entry> Tail(const std::string& path, int64_t n) {
    std::deque<Entry> last;
    if (n <= 0) return {};
    eachEntry(path, {}, [&](Entry&& e) {
        last.push_back(std::move(e));
        if (static_cast<int64_t>(last.size()) > n) last.pop_front();
        return true;
    });
    return {std::make_move_iterator(last.begin()), std::make_move_iterator(last.end())};
}

Stats collectStats(const std::string& path) {
    Stats s;
    eachEntry(path, {}, [&](Entry&& e) {
        if (s.total == 0 || e.timestamp < s.first) s.first = e.timestamp;
        if (s.total == 0 || e.timestamp > s.last) s.last = e.timestamp;
        s.total++;
        if (e.result == "success") s.successes++;
        if (e.result == "failure") s.failures++;
        s.users[e.user]++;
        s.actions[e.action]++;
        return true;
    });
    return s;
}

VerifyCounts Verify(const std::string& path, std::string_view key) {
    crypto::HmacSha256 hmac(key);
    std::string text;
    VerifyCounts c;
    eachLine(
        path.empty() ? kDefaultLogPath : path,
        [&](std::string_view line) {
            auto e = parseEntry(line);
            if (!e) {
                c.unreadable++;
                return;
            }
            c.total++;
            if (e->signature.empty()) {
                c.unsigned_++;
                return;
            }
            signedText(*e, text);
            if (crypto::constantTimeEqual(crypto::hexEncode(hmac.mac(text)), e->signature)) c.valid++;
            else c.tampered++;
        },
        [&] { c.unreadable++; });
    return c;
}

exec::RunResult followLog(int64_t lines) {
    return exec::RunCommandWithOutput("tail", {"-f", "-n", std::to_string(lines), kDefaultLogPath});
}

}  // namespace zaro::audit
