/*
 * Checks how the output of systemctl and machinectl becomes the short texts shown for a workload.
 * Most tests feed made-up command results straight to the parsing functions, so no systemd is
 * needed, and time zones are pinned with a guard because zone abbreviations are read against the
 * local zone. The last test runs the probes for real, with PATH pointing at small shell scripts
 * that answer only the expected arguments.
 */
#include "workload/probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>

namespace zaro::workload {
namespace {

using namespace std::chrono_literals;

// The second member of RunResult is the error: nullopt means the command succeeded. With failed()
// the output can look perfectly good and must still be ignored.
exec::RunResult ok(std::string out) { return {std::move(out), std::nullopt}; }
exec::RunResult failed(std::string out) { return {std::move(out), std::string("exit status 1")}; }

TEST(FormatDuration, TruncatesEachPart) {
    // The two largest units are kept and the rest is cut, not rounded: 90061 s is 1 day, 1 hour, 1
    // minute and 1 second, and gives "1d1h". Negative values stay in whole seconds, cut toward
    // zero, so -1500 ms is "-1s" and -2 h is "-7200s".
    const std::pair<time::Duration, std::string> cases[] = {
        {0s, "0s"},           {59s, "59s"},          {59999ms, "59s"},      {60s, "1m"},
        {3599s, "59m"},       {3600s, "1h0m"},       {86399s, "23h59m"},    {86400s, "1d0h"},
        {90061s, "1d1h"},     {-5s, "-5s"},          {-1500ms, "-1s"},      {-2h, "-7200s"},
        {400 * 24h, "400d0h"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want) << d.count();
}

TEST(EnsureServiceSuffix, OnlyDotlessNamesGrow) {
    // Any dot stops the suffix from being added, even one at the very end as in "web.".
    const std::pair<std::string, std::string> cases[] = {
        {"web", "web.service"},
        {"web.service", "web.service"},
        {"web.timer", "web.timer"},
        {"a.b-c", "a.b-c"},
        {"web.", "web."},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(ensureServiceSuffix(in), want);
}

TEST(ShowProbes, PidRule) {
    // The value is everything after the first "=", so "X=a=b" gives "a=b". Only the exact text "0"
    // means no process; "00" is passed through.
    const std::pair<exec::RunResult, std::string> cases[] = {
        {ok("MainPID=1234"), "1234"},
        {ok("MainPID=0"), "-"},
        {ok("MainPID="), ""},  // nothing after "=" is an empty pid, not the fallback
        {ok("no equals sign"), "-"},
        {failed("Leader=77"), "-"},
        {ok("Leader=00"), "00"},
        {ok("X=a=b"), "a=b"},
    };
    for (const auto& [r, want] : cases) EXPECT_EQ(pidFromShow(r), want) << r.output;
}

TEST(ShowProbes, MemoryRule) {
    // The number is read as a signed 64-bit value with an optional sign, and text after a space is
    // ignored. 18446744073709551615 does not fit and gives "-", while 9223372036854775807 does fit
    // and divides by 2^30 to 8589934592.0 GB.
    const std::pair<exec::RunResult, std::string> cases[] = {
        {ok("MemoryCurrent=1048576"), "1.0 MB"},
        {ok("MemoryCurrent=512"), "512 B"},
        {ok("MemoryCurrent=+2048"), "2.0 KB"},
        {ok("MemoryCurrent=4096 extra"), "4.0 KB"},
        {ok("MemoryCurrent=[not set]"), "-"},
        {ok("MemoryCurrent=infinity"), "-"},
        {ok("MemoryCurrent=0"), "-"},
        {ok("MemoryCurrent=-5"), "-"},
        {ok("MemoryCurrent=18446744073709551615"), "-"},  // systemd's unset counter
        {ok("MemoryCurrent=9223372036854775807"), "8589934592.0 GB"},
        {ok("MemoryCurrent="), "-"},
        {ok("MemoryCurrent=abc"), "-"},
        {ok("MemoryCurrent"), "-"},
        {failed("MemoryCurrent=4096"), "-"},
    };
    for (const auto& [r, want] : cases) EXPECT_EQ(memoryFromShow(r), want) << r.output;
}

class TZGuard {
public:
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // tzset makes the C library take up the new zone.
    explicit TZGuard(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TZGuard() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty means TZ was not set at all, in which case the destructor unsets it instead of setting
    // it to an empty string.
    std::optional<std::string> saved_;
};

TEST(SystemdTimestamp, ZonesUnderBerlin) {
    TZGuard tz("Europe/Berlin");
    // 2026-01-15 10:00:00 UTC and 2026-07-15 10:00:00 UTC.
    const time::Time winterUTC = time::fromUnix(1768471200);
    const time::Time summerUTC = time::fromUnix(1784109600);
    // CET is one hour ahead of UTC and CEST two, so 11:00 CET and 12:00 CEST both come to 10:00
    // UTC.
    const std::pair<std::string, std::optional<time::Time>> cases[] = {
        {"Thu 2026-01-15 10:00:00 UTC", winterUTC},
        {"Thu 2026-01-15 11:00:00 CET", winterUTC},
        {"Wed 2026-07-15 12:00:00 CEST", summerUTC},
        {"Wed 2026-07-15 10:00:00 EST", summerUTC},  // not a local abbreviation: offset zero
        {"Mon 2026-07-15 10:00:00 UTC", summerUTC},  // weekday is checked for form only
        {"Xyz 2026-07-15 10:00:00 UTC", std::nullopt},
        {"Wed 2026-07-15 10:00:00", std::nullopt},
        {"Wed 2026-07-15T10:00:00 UTC", std::nullopt},
        {"Wed 2026-13-15 10:00:00 UTC", std::nullopt},
        {"Wed 2026-02-29 10:00:00 UTC", std::nullopt},
        {"Wed 2026-07-15 24:00:00 UTC", std::nullopt},
        {"n/a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [in, want] : cases) {
        auto got = parseSystemdTimestamp(in);
        // Has to be an ASSERT, since got is dereferenced below whenever a time is wanted.
        ASSERT_EQ(got.has_value(), want.has_value()) << in;
        if (want) {
            EXPECT_EQ(time::formatRFC3339(*got), time::formatRFC3339(*want)) << in;
        }
    }
}

TEST(SystemdTimestamp, UptimeRule) {
    TZGuard tz("UTC");
    // 90061 s after 10:00:00 on 15 January is 11:01:01 on the 16th. The Friday row is therefore 1
    // s old, and the Saturday row lies 86399 s in the future and comes out negative.
    const time::Time now = time::fromUnix(1768471200 + 90061);
    const std::pair<exec::RunResult, std::string> cases[] = {
        {ok("ActiveEnterTimestamp=Thu 2026-01-15 10:00:00 UTC"), "1d1h"},
        {ok("ActiveEnterTimestamp=Fri 2026-01-16 11:01:00 UTC"), "1s"},
        {ok("ActiveEnterTimestamp=Sat 2026-01-17 11:01:00 UTC"), "-86399s"},
        {ok("ActiveEnterTimestamp="), "-"},
        {ok("ActiveEnterTimestamp=  "), "-"},
        {ok("ActiveEnterTimestamp=yesterday"), "-"},
        {ok("nothing"), "-"},
        {failed("ActiveEnterTimestamp=Thu 2026-01-15 10:00:00 UTC"), "-"},
    };
    for (const auto& [r, want] : cases) EXPECT_EQ(uptimeFromShow(r, now), want) << r.output;
}

// The probes ask the right program the right question.
TEST(Probes, RunTheirPrograms) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("zaro-probe-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The scripts may use shell builtins only, because PATH will hold nothing but this directory.
    // They need the execute bit to be started by name.
    auto script = [&](const char* name, const char* body) {
        std::ofstream(dir / name) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(dir / name, fs::perms::owner_all);
    };
    script("systemctl",
           "case \"$*\" in\n"
           "'show -p MainPID web.service') echo MainPID=42;;\n"
           "'show -p MemoryCurrent web.service') echo MemoryCurrent=2048;;\n"
           "'show -p ActiveEnterTimestamp web.service') echo ActiveEnterTimestamp=;;\n"
           "'is-active web.service') echo active;;\n"
           "'is-active gone.service') echo inactive; exit 3;;\n"
           "*) exit 1;;\nesac");
    script("machinectl", "[ \"$*\" = 'show -p Leader c-web-1' ] && echo Leader=99");
    // Copied, because the setenv that follows may invalidate the pointer.
    std::string saved = std::getenv("PATH");
    ::setenv("PATH", dir.c_str(), 1);
    EXPECT_EQ(getUnitPID("web.service"), "42");
    EXPECT_EQ(getUnitMemory("web.service"), "2.0 KB");
    EXPECT_EQ(getUnitUptime("web.service"), "-");
    EXPECT_EQ(getUnitActiveState("web.service"), "active");
    // is-active exits with 3 here, yet the word it printed is still used; a failing exit with no
    // output, as for other.service, also reads as "inactive".
    EXPECT_EQ(getUnitActiveState("gone.service"), "inactive");
    EXPECT_EQ(getUnitActiveState("other.service"), "inactive");
    EXPECT_EQ(getContainerPID("c-web-1"), "99");
    EXPECT_EQ(getContainerPID("c-web-2"), "-");
    ::setenv("PATH", saved.c_str(), 1);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zaro::workload
