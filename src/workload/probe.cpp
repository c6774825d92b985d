/*
 * Asks systemctl or machinectl about one unit or machine and turns the printed answer into short
 * display text. Apart from the active-state probe, a probe hands its RunResult to a separate rule,
 * which checks the exit status, cuts out the value after the "=" and falls back to "-" when a step
 * fails. The uptime path is the longest: timestamp text becomes a point in time, and its distance
 * from now a compact age. No state is kept between calls.
 */
#include "workload/probe.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <limits>

#include "base/size.h"
#include "base/text.h"

namespace zaro::workload {

// Shows at most two units, the smaller one cut rather than rounded: 3599 s gives "59m", 3600 s
// "1h0m" and 90061 s "1d1h".
std::string formatDuration(time::Duration d) {
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();  // toward zero
    if (secs < 60) return std::to_string(secs) + "s";
    if (secs < 3600) return std::to_string(secs / 60) + "m";
    if (secs < 86400) return std::to_string(secs / 3600) + "h" + std::to_string(secs % 3600 / 60) + "m";
    return std::to_string(secs / 86400) + "d" + std::to_string(secs % 86400 / 3600) + "h";
}

std::string ensureServiceSuffix(std::string_view name) {
    std::string out(name);
    if (out.find('.') == std::string::npos) out += ".service";
    return out;
}

std::optional<std::string> showValue(const exec::RunResult& r) {
    auto eq = r.output.find('=');
    if (eq == std::string::npos) return std::nullopt;
    return r.output.substr(eq + 1);
}

std::string pidFromShow(const exec::RunResult& r) {
    if (!r.ok()) return "-";
    auto v = showValue(r);
    if (!v || *v == "0") return "-";
    return *v;
}

namespace {

// Reads exactly n decimal digits at pos, accepting no sign or space, and writes to out only on
// success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Signs and digits are accepted because some zones have a numeric abbreviation such as "-03".
bool zoneChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-';
}

}  // namespace

std::optional<time::Time> parseSystemdTimestamp(std::string_view s) {
    static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    // "Www YYYY-MM-DD HH:MM:SS ZONE"
    if (s.size() < 24) return std::nullopt;
    // The weekday only has to be one of the seven names; it is not compared with the date.
    bool dayOk = false;
    for (auto d : kDays) dayOk = dayOk || s.substr(0, 3) == d;
    if (!dayOk || s[3] != ' ' || s[8] != '-' || s[11] != '-' || s[14] != ' ' || s[17] != ':' || s[20] != ':' ||
        s[23] != ' ')
        return std::nullopt;
    int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
    if (!digits(s, 4, 4, year) || !digits(s, 9, 2, mon) || !digits(s, 12, 2, day) || !digits(s, 15, 2, hour) ||
        !digits(s, 18, 2, min) || !digits(s, 21, 2, sec))
        return std::nullopt;
    static constexpr std::array<int, 12> kMonthDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February passes here with 29 days; the leap rule below then rejects 29 February in 1900 or
    // 2026 and keeps it in 2000. A second of 60 is refused.
    if (mon < 1 || mon > 12 || day < 1 || day > kMonthDays[mon - 1] || hour > 23 || min > 59 || sec > 59)
        return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (mon == 2 && day == 29 && !leap) return std::nullopt;
    // The fixed part with its last space is 24 characters long, so an input of just that length
    // passes the size check above and fails here on an empty zone.
    std::string_view zone = s.substr(24);
    if (zone.empty() || zone.size() > 6) return std::nullopt;
    for (char c : zone)
        if (!zoneChar(c)) return std::nullopt;

    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    if (zone != "UTC") {
        ::tzset();
        const bool standard = zone == ::tzname[0];
        const bool summer = !standard && zone == ::tzname[1];
        if (standard || summer) {
            // The abbreviation decides tm_isdst, so a local hour that occurs twice when summer
            // time ends maps to the right one of its two instants.
            tm.tm_isdst = summer ? 1 : 0;
            errno = 0;
            std::time_t t = std::mktime(&tm);
            // -1 is also the valid second before the epoch, so only errno tells a failure apart,
            // and it has to be cleared before the call.
            if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
            return time::fromUnix(t);
        }
    }
    return time::fromUnix(::timegm(&tm));
}

std::string uptimeFromShow(const exec::RunResult& r, time::Time now) {
    if (!r.ok()) return "-";
    auto v = showValue(r);
    if (!v) return "-";
    std::string ts = text::trimSpace(*v);
    if (ts.empty()) return "-";
    auto started = parseSystemdTimestamp(ts);
    if (!started) return "-";
    // Started at 17:39:14 with now at 18:45:00 is 3946 s, shown as "1h5m".
    return formatDuration(time::sub(now, *started));
}

std::string memoryFromShow(const exec::RunResult& r) {
    if (!r.ok()) return "-";
    auto v = showValue(r);
    if (!v) return "-";
    std::string val = text::trimSpace(*v);
    if (val.empty() || val == "[not set]" || val == "infinity") return "-";
    // A leading decimal integer with an optional sign.
    std::string_view num = val;
    std::size_t start = (num[0] == '+' || num[0] == '-') ? 1 : 0;
    int64_t n = 0;
    // from_chars takes no leading "+", hence the skipped sign. Text after the digits is ignored,
    // and a number too big for int64_t ends as "-".
    auto [ptr, ec] = std::from_chars(num.data() + start, num.data() + num.size(), n);
    if (ec != std::errc() || ptr == num.data() + start) return "-";
    if (num[0] == '-') n = -n;
    if (n <= 0) return "-";
    return formatSize(n);
}

std::string getContainerPID(const std::string& machine) {
    return pidFromShow(exec::RunCommandSilent("machinectl", {"show", "-p", "Leader", machine}));
}

std::string getUnitPID(const std::string& unit) {
    return pidFromShow(exec::RunCommandSilent("systemctl", {"show", "-p", "MainPID", unit}));
}

std::string getUnitActiveState(const std::string& unit) {
    // is-active exits non-zero for a failed unit too, so that one also reads "inactive" here.
    auto r = exec::RunCommandSilent("systemctl", {"is-active", unit});
    return r.ok() ? r.output : "inactive";
}

std::string getUnitUptime(const std::string& unit) {
    return uptimeFromShow(exec::RunCommandSilent("systemctl", {"show", "-p", "ActiveEnterTimestamp", unit}),
                          time::nowUTC());
}

std::string getUnitMemory(const std::string& unit) {
    return memoryFromShow(exec::RunCommandSilent("systemctl", {"show", "-p", "MemoryCurrent", unit}));
}

}  // namespace zaro::workload
