#pragma once
// Reading the audit log: JSON lines appended by the audit writer, each
// optionally signed with HMAC-SHA256 over nine of its fields.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "base/fd.h"
#include "base/time.h"
#include "base/value.h"

namespace zaro::audit {

inline constexpr const char* kDefaultLogPath = "/var/log/zaro/audit.log";
// A longer line is unreadable: every reader skips it without holding it.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

struct Entry {
    std::string timestamp, id, user;
    int64_t uid = 0;
    std::string source, action, resource, command;
    std::vector<std::string> args;
    std::string result, error, hostname, source_ip, session_id, duration, signature;

    // The entry as the log writes it: keys in order, empty optional keys left out.
    Value toValue() const;
};

// One line as an entry; nullopt when it is not such JSON.
std::optional<Entry> parseEntry(std::string_view line);
// The same through the full JSON reader alone (parseEntry reads the writer's
// plain lines directly and hands it the rest).
std::optional<Entry> parseEntryJson(std::string_view line);

struct Logger {
    std::string key;
    // Lower-case hex HMAC-SHA256 of timestamp|id|user|uid|source|action|resource|command|result.
    std::string signEntry(const Entry& e) const;
};

// The point in time a --since/--until text names: "7d" and Go durations
// ("24h") count back from now; a year-month-day date is midnight UTC.
// Throws "cannot parse %q as duration or date".
time::Time parseDuration(const std::string& s, const time::Time& now);
// An RFC 3339 stamp as "2006-01-02 15:04:05" in its own offset; else unchanged.
std::string formatTimestamp(const std::string& ts);

bool matchAction(std::string_view action, std::string_view filter);

struct Filter {
    std::string user, action, resource, result;
    std::optional<time::Time> since, until;
    int64_t limit = 0;  // 0 or less: no limit
};

// What the search table shows of an entry, viewed in the line read (or in
// the reader's buffers when the line writes it with escapes): valid only
// while the call it is handed to runs.
struct EntryView {
    std::string_view timestamp, user, action, resource, result, command;
};

// The log, opened once: every read through it reads that one file, from
// wherever it is asked, even when the log is rotated (renamed, a new one
// made in its place) between two reads.
class Log {
public:
    // An empty path is the default log. A missing log reads as empty when
    // missingIsEmpty; any other failure to open it throws.
    explicit Log(const std::string& path = "", bool missingIsEmpty = true);
    bool missing() const { return !fd_; }
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    UniqueFd fd_;
};

// Entries in file order; a missing log is an empty list.
std::vector<Entry> Search(const std::string& path, const Filter& f);
// The same entries handed to fn one at a time, none of them kept.
void eachMatch(const std::string& path, const Filter& f, const std::function<void(const Entry&)>& fn);
// The same matches as views, read from byte `from` of the log on (0 or the
// offset of a line handed before, by a read of the same Log), each with the
// offset of its line: only the shown fields are kept, so nothing is copied
// that the line writes plainly.
void eachMatchView(const Log& log, const Filter& f, uint64_t from,
                   const std::function<void(const EntryView&, uint64_t at)>& fn);
// The compliance report of `audit export`: {"entries": [...] (null when
// none), "filters": filters, "generated_at": now, "total_entries": n},
// indented by two, handed to put in pieces as the log is read, so that
// memory stays flat whatever the number of matches. Returns n.
int64_t exportReport(const std::string& path, const Filter& f, const Value& filters,
                     const std::function<void(std::string_view)>& put);
// The last n entries in file order, holding no more than n at any time.
std::vector<Entry> Tail(const std::string& path, int64_t n);

// What `audit stats` shows, counted as the log streams past.
struct Stats {
    int64_t total = 0, successes = 0, failures = 0;
    std::string first, last;  // earliest and latest timestamp, compared as text
    std::map<std::string, int64_t> users, actions;
};
Stats collectStats(const std::string& path);

struct VerifyCounts {
    int64_t total = 0, valid = 0, tampered = 0, unsigned_ = 0;
    // Lines that are not entries: a line damaged or cut is a change too.
    int64_t unreadable = 0;
};
// Streams the log line by line, so memory stays flat whatever its size.
VerifyCounts Verify(const std::string& path, std::string_view key);

// `tail -f -n <lines>` of the log with the terminal attached, until it is stopped.
exec::RunResult followLog(int64_t lines);

}  // namespace zaro::audit
