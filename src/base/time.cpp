/*
 * Represents an instant as whole Unix seconds, a nanosecond part and an offset from UTC in
 * seconds, and converts it to and from text, the calendar and durations. The seconds are in UTC
 * whatever the offset says: formatting adds the offset to get wall-clock fields, and parsing RFC
 * 3339 subtracts it again. Sums and clock readings pass through normalize, which keeps the
 * nanoseconds between 0 and 999999999. Parsers move an index through the text with digits and
 * expect, check the ranges, and then compute. Bad text throws Error, except from tryParseRFC3339,
 * which returns nothing instead.
 */
#include "base/time.h"

#include <cstdio>

#include "base/error.h"
#include "base/text.h"

namespace zaro::time {

namespace {

constexpr std::int64_t kNano = 1000000000;

// Calendar fields of a wall clock. They carry no offset, so whoever fills or reads them accounts
// for it.
struct Civil {
    int year;
    unsigned month, day;
    int hour, minute, second;
};

Civil toCivil(std::int64_t wallSec) {
    std::int64_t days = wallSec / 86400;
    std::int64_t rem = wallSec % 86400;
    // Division rounds towards zero, so times before 1970 leave a negative remainder. Second -1
    // gives day 0 and -1, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
    if (rem < 0) {
        rem += 86400;
        days--;
    }
    std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), int(rem / 3600), int(rem % 3600 / 60),
            int(rem % 60)};
}

// The inverse of toCivil: it reads the fields as UTC, and the caller takes off any offset. The
// date must already have passed validDate.
std::int64_t fromCivil(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    std::chrono::sys_days d{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
    return std::int64_t(d.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 + second;
}

// Knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
bool validDate(int year, unsigned month, unsigned day) {
    return std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}}.ok();
}

// The offset is looked up for the given instant, so summer and winter times of one zone get their
// own. A failed lookup counts as UTC.
int localOffset(std::int64_t unixSec) {
    time_t t = static_cast<time_t>(unixSec);
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return 0;
    return static_cast<int>(tm.tm_gmtoff);
}

// Accepts nanoseconds of either sign and any size and carries whole seconds over. 5 s and -1 ns
// become 4 s and 999999999 ns; 5 s and 2500000000 ns become 7 s and 500000000 ns.
Time normalize(std::int64_t sec, std::int64_t nsec, int offset) {
    sec += nsec / kNano;
    nsec %= kNano;
    if (nsec < 0) {
        nsec += kNano;
        sec--;
    }
    return Time{sec, static_cast<std::int32_t>(nsec), offset};
}

// Reads exactly n digits at s[i..].
bool digits(std::string_view s, std::size_t& i, std::size_t n, int& v) {
    // The index moves only on success, while v may hold part of a number after a failure. Signs
    // and spaces are refused, and the widths used here, at most 4, cannot overflow an int.
    if (i + n > s.size()) return false;
    v = 0;
    for (std::size_t k = 0; k < n; k++) {
        char c = s[i + k];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    i += n;
    return true;
}

// Steps over c when it is next and otherwise leaves the index alone, so calls can be chained in
// one condition.
bool expect(std::string_view s, std::size_t& i, char c) {
    if (i >= s.size() || s[i] != c) return false;
    i++;
    return true;
}

// Appends the digits of v/10^0..prec as a fraction with trailing zeros dropped.
// Returns v with the fraction removed (Go's fmtFrac).
std::uint64_t fmtFrac(std::string& tail, std::uint64_t v, int prec) {
    // Digits come off the low end, so each is put in front, and zeros are skipped until the first
    // other digit. With v 1500 and prec 3, two zeros are dropped, ".5" goes before the unit, and 1
    // is returned.
    std::string frac;
    bool print = false;
    for (int i = 0; i < prec; i++) {
        int digit = static_cast<int>(v % 10);
        print = print || digit != 0;
        if (print) frac.insert(frac.begin(), char('0' + digit));
        v /= 10;
    }
    if (print) tail.insert(0, "." + frac);
    return v;
}

}  // namespace

// The offset is fixed at the moment of the call and travels with the value.
Time now() {
    Time t = nowUTC();
    t.offset = localOffset(t.unixSec);
    return t;
}

Time nowUTC() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return fromTimespec(ts);
}

Time fromUnix(std::int64_t sec, std::int64_t nsec) { return normalize(sec, nsec, 0); }

Time fromTimespec(const struct timespec& ts) { return normalize(ts.tv_sec, ts.tv_nsec, 0); }

// Changes how the instant is shown, not the instant itself: the seconds stay as they are.
Time utc(Time t) {
    t.offset = 0;
    return t;
}

Time local(Time t) {
    t.offset = localOffset(t.unixSec);
    return t;
}

// Splitting d first keeps the nanosecond sum below two seconds' worth, so it cannot overflow. The
// offset is carried over, not looked up again, even if the result lies across a clock change.
Time add(Time t, Duration d) {
    std::int64_t n = d.count();
    return normalize(t.unixSec + n / kNano, t.nsec + n % kNano, t.offset);
}

Duration sub(Time a, Time b) {
    // Saturates at the largest or smallest duration, as Go's Time.Sub does:
    // the zero time lies about 2000 years back, far beyond 292 years of nanoseconds.
    std::int64_t secs = 0, nanos = 0, total = 0;
    // Each builtin reports overflow, and || stops at the first one, so no step works on a wrapped
    // result.
    const bool overflow = __builtin_sub_overflow(a.unixSec, b.unixSec, &secs) ||
                          __builtin_mul_overflow(secs, kNano, &nanos) ||
                          __builtin_add_overflow(nanos, std::int64_t(a.nsec) - b.nsec, &total);
    // The true difference does not fit, but its sign does: the order of a and b picks the end of
    // the range.
    if (overflow) return a < b ? Duration::min() : Duration::max();
    return Duration(total);
}

// Uses the adjustable system clock, so the result is negative for a time ahead of it and shifts
// when the clock is set.
Duration since(Time t) { return sub(nowUTC(), t); }

std::string format(const Time& t, Layout layout) {
    // toCivil knows nothing of zones; adding the offset first makes its fields the wall clock of
    // t's own zone.
    Civil c = toCivil(t.unixSec + t.offset);
    char buf[64];
    switch (layout) {
    case Layout::Date:
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", c.year, c.month, c.day);
        return buf;
    case Layout::DateTimeMinutes:
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
        return buf;
    case Layout::DateTimeSeconds:
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                      c.second);
        return buf;
    case Layout::RFC3339:
    case Layout::RFC3339Nano:
        break;
    }
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    std::string out = buf;
    // The fraction appears in this one layout. The trimming loop needs nsec to be nonzero, as then
    // some digit stops it: 120000000 gives ".12".
    if (layout == Layout::RFC3339Nano && t.nsec != 0) {
        std::snprintf(buf, sizeof buf, ".%09d", t.nsec);
        std::string frac = buf;
        while (frac.back() == '0') frac.pop_back();
        out += frac;
    }
    if (t.offset == 0) {
        out += 'Z';
    } else {
        // The sign is taken off first, since dividing a negative offset would put a minus into
        // both numbers. -19800 prints as "-05:30".
        int off = t.offset;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off % 3600 / 60);
        out += buf;
    }
    return out;
}

std::string formatRFC3339(const Time& t) { return format(t, Layout::RFC3339Nano); }

// Strict about form: a capital T, two-digit fields, and an offset that must be present. The index
// runs through the text once, and any mismatch ends in an empty result.
std::optional<Time> tryParseRFC3339(std::string_view s) {
    auto fail = []() -> std::optional<Time> { return std::nullopt; };
    std::size_t i = 0;
    int year, month, day, hour, minute, second;
    if (!digits(s, i, 4, year) || !expect(s, i, '-') || !digits(s, i, 2, month) || !expect(s, i, '-') ||
        !digits(s, i, 2, day) || !expect(s, i, 'T') || !digits(s, i, 2, hour) || !expect(s, i, ':') ||
        !digits(s, i, 2, minute) || !expect(s, i, ':') || !digits(s, i, 2, second))
        return fail();
    // The digits are known to be numbers but not yet a real date. A leap second, written as 60, is
    // refused.
    if (month < 1 || month > 12 || !validDate(year, unsigned(month), unsigned(day)) || hour > 23 || minute > 59 ||
        second > 59)
        return fail();
    std::int64_t nsec = 0;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        i++;
        std::size_t start = i;
        std::int64_t scale = kNano;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Each digit is worth a tenth of the one before: ".25" adds 200000000 and 50000000.
            // Digits after the ninth are read but dropped, not rounded.
            if (scale > 1) {
                scale /= 10;
                nsec += (s[i] - '0') * scale;
            }
            i++;
        }
        // A point or comma needs at least one digit behind it.
        if (i == start) return fail();
    }
    int offset = 0;
    if (i < s.size() && s[i] == 'Z') {
        i++;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int sign = s[i] == '-' ? -1 : 1;
        i++;
        int oh, om;
        if (!digits(s, i, 2, oh) || !expect(s, i, ':') || !digits(s, i, 2, om) || oh > 23 || om > 59) return fail();
        // The sign covers hours and minutes together: "-05:30" is -(18000 + 1800), or -19800.
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return fail();
    }
    // Text left over behind the offset makes the whole string invalid.
    if (i != s.size()) return fail();
    std::int64_t wall = fromCivil(year, unsigned(month), unsigned(day), hour, minute, second);
    // 12:00 at +02:00 is 10:00 UTC, so the offset comes off the wall time. It is also stored, so
    // the value prints in the zone it was written in.
    return normalize(wall - offset, nsec, offset);
}

Time parseRFC3339(std::string_view s) {
    if (auto t = tryParseRFC3339(s)) return *t;
    throw Error("parsing time " + text::quote(s) + " as \"2006-01-02T15:04:05Z07:00\": cannot parse " + text::quote(s) +
                " as RFC 3339");
}

// Reads text that names no zone as local time. Fields the layout lacks stay 0, so a bare date
// means midnight.
Time parseLocal(std::string_view s, Layout layout) {
    std::size_t i = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool ok = digits(s, i, 4, year) && expect(s, i, '-') && digits(s, i, 2, month) && expect(s, i, '-') &&
              digits(s, i, 2, day);
    if (ok && (layout == Layout::DateTimeMinutes || layout == Layout::DateTimeSeconds))
        ok = expect(s, i, ' ') && digits(s, i, 2, hour) && expect(s, i, ':') && digits(s, i, 2, minute);
    if (ok && layout == Layout::DateTimeSeconds) ok = expect(s, i, ':') && digits(s, i, 2, second);
    // RFC 3339 text carries its own offset, so it goes to the other parser, whatever the reads
    // above found.
    if (layout == Layout::RFC3339 || layout == Layout::RFC3339Nano) return parseRFC3339(s);
    if (!ok || i != s.size() || month < 1 || month > 12 || !validDate(year, unsigned(month), unsigned(day)) ||
        hour > 23 || minute > 59 || second > 59)
        throw Error("parsing time " + text::quote(s) + ": invalid date or time");
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Lets mktime work out whether summer time applies on that date; 0 would declare standard time
    // and shift summer dates by an hour. mktime also fills in tm_gmtoff, used below.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    return Time{static_cast<std::int64_t>(t), 0, static_cast<std::int32_t>(tm.tm_gmtoff)};
}

std::string formatElapsed(Duration d) {
    using namespace std::chrono;
    if (d < Duration::zero()) d = Duration::zero();
    // Each limit is tested on the rounded value, so no unit shows a full next one: 999.6 ms rounds
    // to 1000 and prints as "1.0s", not "1000ms".
    auto ms = round<milliseconds>(d);
    if (ms < seconds(1)) return std::to_string(ms.count()) + "ms";
    // Likewise 59.97 s rounds to 600 tenths, which is a minute, and prints as "1m0s".
    auto tenths = round<duration<std::int64_t, std::deci>>(d);
    if (tenths < minutes(1)) return std::to_string(tenths.count() / 10) + "." + std::to_string(tenths.count() % 10) + "s";
    std::int64_t s = round<seconds>(d).count();
    // 3725 s gives "2m5s" here, and the hour in front makes it "1h2m5s".
    std::string out = std::to_string(s % 3600 / 60) + "m" + std::to_string(s % 60) + "s";
    return s < 3600 ? out : std::to_string(s / 3600) + "h" + out;
}

std::string formatDuration(Duration d) {
    std::int64_t n = d.count();
    bool neg = n < 0;
    // Negating in unsigned arithmetic also works for the smallest duration, whose magnitude does
    // not fit in a signed 64-bit number.
    std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    std::string out;
    if (u < std::uint64_t(kNano)) {
        if (u == 0) return "0s";
        std::string tail;
        int prec;
        if (u < 1000) {
            prec = 0, tail = "ns";
        } else if (u < 1000000) {
            prec = 3, tail = "\xC2\xB5s";  // µs
        } else {
            prec = 6, tail = "ms";
        }
        // Below one second, prec is the number of decimal digits between nanoseconds and the
        // chosen unit: 1500000 with prec 6 gives "1.5ms".
        u = fmtFrac(tail, u, prec);
        out = std::to_string(u) + tail;
    } else {
        std::string tail = "s";
        // Takes the nine nanosecond digits off, leaving whole seconds. For 90.5 s, u becomes 90
        // and the result "1m30.5s".
        u = fmtFrac(tail, u, 9);
        out = std::to_string(u % 60) + tail;
        u /= 60;
        // Larger units appear once they are nonzero, and hours bring the minutes with them: 3600 s
        // gives "1h0m0s".
        if (u > 0) {
            out = std::to_string(u % 60) + "m" + out;
            u /= 60;
            if (u > 0) out = std::to_string(u) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

// Adds up pairs of number and unit, such as "1h30m", as an unsigned count of nanoseconds; the sign
// in front covers the whole and is applied at the end.
Duration parseDuration(std::string_view orig) {
    auto invalid = [&]() { return Error("time: invalid duration " + text::quote(orig)); };
    std::string_view s = orig;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero is the one value accepted without a unit, with or without a sign.
    if (s == "0") return Duration(0);
    if (s.empty()) throw invalid();
    // 2^63 is the magnitude of the smallest duration, one more than the largest positive one. It
    // is allowed while adding up and settled once the sign counts.
    constexpr std::uint64_t kMax = std::uint64_t(1) << 63;
    std::uint64_t total = 0;
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    while (!s.empty()) {
        if (!(s[0] == '.' || isDigit(s[0]))) throw invalid();
        std::uint64_t v = 0;
        std::size_t i = 0;
        for (; i < s.size() && isDigit(s[i]); i++) {
            // Tested before multiplying, because a wrapped product could look like a small, valid
            // number.
            if (v > (kMax - 1) / 10) throw invalid();
            v = v * 10 + std::uint64_t(s[i] - '0');
            if (v > kMax - 1) throw invalid();
        }
        bool pre = i > 0;
        s.remove_prefix(i);
        bool post = false;
        // The fraction is kept as an integer f with its power of ten in scale: ".25" gives 25 and
        // 100.
        std::uint64_t f = 0;
        double scale = 1;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            bool overflow = false;
            for (i = 0; i < s.size() && isDigit(s[i]); i++) {
                // Digits beyond what f can hold add nothing, but the loop still steps over them so
                // that the unit is found behind them.
                if (overflow) continue;
                if (f > (kMax - 1) / 10) {
                    overflow = true;
                    continue;
                }
                std::uint64_t y = f * 10 + std::uint64_t(s[i] - '0');
                if (y > kMax) {
                    overflow = true;
                    continue;
                }
                f = y;
                scale *= 10;
            }
            post = i > 0;
            s.remove_prefix(i);
        }
        // A lone point is no number, though "1." and ".5" are.
        if (!pre && !post) throw invalid();
        // A unit runs up to the next digit or point, so in "1h30m" it stops before the 3.
        for (i = 0; i < s.size() && !(s[i] == '.' || isDigit(s[i])); i++) {
        }
        if (i == 0) throw Error("time: missing unit in duration " + text::quote(orig));
        std::string_view unitName = s.substr(0, i);
        s.remove_prefix(i);
        std::uint64_t unit;
        // Microseconds have three spellings: "us", and the letter after either the micro sign or
        // the Greek mu, which look alike but differ in bytes.
        if (unitName == "ns") unit = 1;
        else if (unitName == "us" || unitName == "\xC2\xB5s" || unitName == "\xCE\xBCs") unit = 1000;
        else if (unitName == "ms") unit = 1000000;
        else if (unitName == "s") unit = kNano;
        else if (unitName == "m") unit = 60 * kNano;
        else if (unitName == "h") unit = 3600 * kNano;
        else throw Error("time: unknown unit " + text::quote(unitName) + " in duration " + text::quote(orig));
        // Dividing the limit checks the product before it is formed, so the multiplication below
        // cannot wrap.
        if (v > kMax / unit) throw invalid();
        v *= unit;
        if (f > 0) {
            // For "1.5h", 5 * (3600000000000 / 10) adds half an hour to the hour already in v.
            // Parts of a nanosecond are cut off.
            v += static_cast<std::uint64_t>(double(f) * (double(unit) / scale));
            if (v > kMax) throw invalid();
        }
        total += v;
        if (total > kMax) throw invalid();
    }
    // Subtracting in unsigned arithmetic lets a total of exactly 2^63 become the smallest
    // duration; the same total without a minus is refused next.
    if (neg) return Duration(static_cast<std::int64_t>(0 - total));
    if (total > kMax - 1) throw invalid();
    return Duration(static_cast<std::int64_t>(total));
}

}  // namespace zaro::time
