#pragma once
// Instants with a fixed UTC offset, written and read as RFC 3339, the fixed
// layouts of tables, and durations in Go's "1h2m3.5s" notation.
// Note: inside namespace zaro, call the C function as ::time().
#include <chrono>
#include <compare>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zaro::time {

using Duration = std::chrono::nanoseconds;

// An instant plus the UTC offset it is shown in. The default value is the
// zero time, 0001-01-01T00:00:00Z.
struct Time {
    static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
    std::int64_t unixSec = kZeroUnix;
    std::int32_t nsec = 0;    // 0..999999999
    std::int32_t offset = 0;  // seconds east of UTC

    bool isZero() const { return unixSec == kZeroUnix && nsec == 0; }
    // Comparison is by instant only; the offset is presentation.
    friend bool operator==(const Time& a, const Time& b) { return a.unixSec == b.unixSec && a.nsec == b.nsec; }
    friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
        if (auto c = a.unixSec <=> b.unixSec; c != 0) return c;
        return a.nsec <=> b.nsec;
    }
};

// The current time in the local zone.
Time now();
// The current time in UTC.
Time nowUTC();
Time fromUnix(std::int64_t sec, std::int64_t nsec = 0);   // UTC
Time fromTimespec(const struct timespec& ts);             // UTC, e.g. a file's st_mtim
Time utc(Time t);
// The same instant with the local zone's offset at that instant.
Time local(Time t);
Time add(Time t, Duration d);
Duration sub(Time a, Time b);  // a - b
Duration since(Time t);

enum class Layout {
    RFC3339,          // 2006-01-02T15:04:05Z07:00
    RFC3339Nano,      // 2006-01-02T15:04:05.999999999Z07:00 (trailing zeros dropped)
    DateTimeSeconds,  // 2006-01-02 15:04:05
    DateTimeMinutes,  // 2006-01-02 15:04
    Date,             // 2006-01-02
};
// Formats the wall clock of t in t's own offset.
std::string format(const Time& t, Layout layout);
// RFC3339Nano: what records store.
std::string formatRFC3339(const Time& t);

// Parses RFC 3339 with optional fraction; keeps the written offset.
// Throws zaro::Error naming the text on failure.
Time parseRFC3339(std::string_view s);
// parseRFC3339 as a test: nullopt for text it refuses.
std::optional<Time> tryParseRFC3339(std::string_view s);
// Parses one of the table layouts as a wall clock in the local zone.
Time parseLocal(std::string_view s, Layout layout);

// Go's Duration.String: "1h2m3.5s", "1.5ms", "0s", "2m0s".
std::string formatDuration(Duration d);
// A measured duration for people, rounded to the unit shown: "468ms",
// "1.2s", "2m5s", "1h0m3s" (a negative one reads as 0ms).
std::string formatElapsed(Duration d);
// Go's ParseDuration: "1h30m", "500ms", "2.5s", "-1m"; units ns us µs ms s m h.
// Throws zaro::Error ("time: invalid duration \"x\"") otherwise.
Duration parseDuration(std::string_view s);

}  // namespace zaro::time
