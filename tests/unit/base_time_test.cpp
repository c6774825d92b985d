/*
 * Checks the time library by comparing the strings, times and durations it returns with literal
 * values worked out beforehand. Instants are built from Unix seconds, nanoseconds and an optional
 * zone offset, then formatted, parsed back, shifted and subtracted. Durations go through two
 * formatters and one parser, mostly as tables of input and expected result. The cases sit at edges
 * such as carries, rounding steps, overflow and malformed text. Only the local-time test touches
 * process-wide state, the TZ variable, which it unsets again at its end.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/error.h"

namespace zaro {
namespace {

using namespace std::chrono_literals;

TEST(TimeFormat, RFC3339TrimsFraction) {
    // The seconds field is the UTC instant and the offset only shifts what is displayed: 22:13:20
    // UTC with offset 3600 prints as 23:13:20+01:00. Trailing zeros of the fraction go, so 1000 ns
    // prints as .000001.
    const std::pair<time::Time, std::string> cases[] = {
        {time::Time{}, "0001-01-01T00:00:00Z"},
        {time::fromUnix(0), "1970-01-01T00:00:00Z"},
        {time::fromUnix(1700000000, 500000000), "2023-11-14T22:13:20.5Z"},
        {time::fromUnix(1700000000, 123456789), "2023-11-14T22:13:20.123456789Z"},
        {time::fromUnix(1700000000, 1000), "2023-11-14T22:13:20.000001Z"},
        {time::Time{1700000000, 0, 3600}, "2023-11-14T23:13:20+01:00"},
        {time::Time{1700000000, 120000000, -(5 * 3600 + 30 * 60)}, "2023-11-14T16:43:20.12-05:30"},
        {time::fromUnix(951782400), "2000-02-29T00:00:00Z"},
        {time::fromUnix(-1), "1969-12-31T23:59:59Z"},
    };
    for (const auto& [t, want] : cases) {
        EXPECT_EQ(time::formatRFC3339(t), want);
        time::Time back = time::parseRFC3339(want);
        EXPECT_EQ(back, t) << want;
        // The offset is compared separately, so the round trip is checked whether or not == takes
        // it into account.
        EXPECT_EQ(back.offset, t.offset) << want;
    }
    EXPECT_TRUE(time::Time{}.isZero());
    // This layout drops the 5 ns, which formatRFC3339 would have written out.
    EXPECT_EQ(time::format(time::fromUnix(1700000000, 5), time::Layout::RFC3339), "2023-11-14T22:13:20Z");
}

TEST(TimeFormat, TableLayouts) {
    // The 999 ms must be cut off, not rounded: the seconds stay at 20.
    time::Time t{1700000000, 999000000, 3600};
    EXPECT_EQ(time::format(t, time::Layout::DateTimeSeconds), "2023-11-14 23:13:20");
    EXPECT_EQ(time::format(t, time::Layout::DateTimeMinutes), "2023-11-14 23:13");
    EXPECT_EQ(time::format(t, time::Layout::Date), "2023-11-14");
}

TEST(TimeParse, RFC3339Errors) {
    for (const char* bad : {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z",
                            "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.Z",
                            "2023-11-14T22:13:20+0100", "2023-11-14T22:13:20Zjunk"})
        EXPECT_THROW(time::parseRFC3339(bad), Error) << bad;
    try {
        time::parseRFC3339("nope");
        FAIL();
    } catch (const Error& e) {
        // rfind with position 0 can match only at the start, so this pins the message's prefix and
        // leaves its ending free.
        EXPECT_EQ(std::string(e.what()).rfind("parsing time \"nope\"", 0), 0u) << e.what();
    }
}

TEST(TimeLocal, FollowsZone) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    time::Time winter = time::local(time::fromUnix(1700000000));
    EXPECT_EQ(winter.offset, 3600);
    EXPECT_EQ(time::format(winter, time::Layout::DateTimeSeconds), "2023-11-14 23:13:20");
    // The offset follows the parsed date, not the current one: July falls in summer time, hence
    // 7200 where November gave 3600.
    time::Time parsed = time::parseLocal("2023-07-01 12:00", time::Layout::DateTimeMinutes);
    EXPECT_EQ(parsed.offset, 7200);
    EXPECT_EQ(time::formatRFC3339(parsed), "2023-07-01T12:00:00+02:00");
    EXPECT_THROW(time::parseLocal("2023-07-01 12:00:00", time::Layout::DateTimeMinutes), Error);
    ::unsetenv("TZ");
    ::tzset();
}

TEST(TimeArithmetic, AddAndSub) {
    // Adding 200 ms to 10.9 s must carry into the seconds, giving 11.1 s.
    time::Time t = time::fromUnix(10, 900000000);
    time::Time u = time::add(t, 200ms);
    EXPECT_EQ(u, time::fromUnix(11, 100000000));
    EXPECT_EQ(time::sub(u, t), 200ms);
    EXPECT_EQ(time::add(t, -1s), time::fromUnix(9, 900000000));
    EXPECT_LT(t, u);
}

// Spans beyond 292 years of nanoseconds saturate instead of overflowing.
TEST(TimeArithmetic, SubSaturates) {
    const time::Time zero;
    EXPECT_EQ(time::since(zero), time::Duration::max());
    EXPECT_EQ(time::sub(zero, time::nowUTC()), time::Duration::min());
    const time::Time edge = time::fromUnix(9223372036, 854775807);  // the largest duration after the epoch
    EXPECT_EQ(time::sub(edge, time::fromUnix(0)), time::Duration::max());
    EXPECT_EQ(time::sub(time::fromUnix(9223372036, 854775808), time::fromUnix(0)), time::Duration::max());
    // This equals the minimum exactly, but with seconds rounded down it is -9223372037 s plus
    // 145224192 ns, and those seconds alone overflow 64-bit nanoseconds.
    EXPECT_EQ(time::sub(time::fromUnix(-9223372036, -854775808), time::fromUnix(0)), time::Duration::min());
}

TEST(Duration, FormatLikeGo) {
    // Smaller units stay once a larger one appears, so 120s gives 2m0s. INT64_MIN is included
    // because its positive counterpart does not fit in 64 bits.
    const std::pair<time::Duration, std::string> cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {1100ns, "1.1\u00b5s"},
        {1500us, "1.5ms"},
        {2200ms, "2.2s"},
        {1s, "1s"},
        {120s, "2m0s"},
        {3723500ms, "1h2m3.5s"},
        {-90s, "-1m30s"},
        {100h, "100h0m0s"},
        {time::Duration(INT64_MIN), "-2562047h47m16.854775808s"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(time::formatDuration(d), want);
}

TEST(Duration, ElapsedIsRoundedToTheUnitShown) {
    // Rounding comes before the unit is chosen: 999500us rounds to 1000 ms and so shows as 1.0s,
    // and 59950ms becomes 1m0s. Negative spans show as 0ms.
    const std::pair<time::Duration, std::string> cases[] = {
        {0ns, "0ms"},          {468107100ns, "468ms"}, {999499us, "999ms"},  {999500us, "1.0s"},
        {1234ms, "1.2s"},      {59949ms, "59.9s"},     {59950ms, "1m0s"},    {125s, "2m5s"},
        {3599499ms, "59m59s"}, {3599500ms, "1h0m0s"},  {3723s, "1h2m3s"},    {-5s, "0ms"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(time::formatElapsed(d), want) << want;
}

TEST(Duration, ParseLikeGo) {
    // A bare 0 needs no unit, though a bare 1 is an error below. Digits finer than a nanosecond
    // are dropped, as in the last row.
    const std::pair<std::string, time::Duration> cases[] = {
        {"0", 0ns},
        {"1h30m", 90min},
        {"500ms", 500ms},
        {"2.5s", 2500ms},
        {"-1m", -60s},
        {"+5s", 5s},
        {".5s", 500ms},
        {"1.s", 1s},
        {"1us", 1us},
        {"1\u00b5s", 1us},
        {"1h2m3.5s", 3723500ms},
        {"100ns", 100ns},
        {"1.0000000005s", 1000000000ns},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(time::parseDuration(in), want) << in;
    // 3000000h is well formed but about 1.08e19 ns, above the 64-bit limit of about 9.22e18.
    const std::pair<std::string, std::string> errors[] = {
        {"", "time: invalid duration \"\""},
        {"1d", "time: unknown unit \"d\" in duration \"1d\""},
        {"1", "time: missing unit in duration \"1\""},
        {"h", "time: invalid duration \"h\""},
        {".s", "time: invalid duration \".s\""},
        {"3000000h", "time: invalid duration \"3000000h\""},
    };
    for (const auto& [in, msg] : errors) {
        try {
            time::parseDuration(in);
            // Records the missing exception without leaving the loop, so the remaining inputs are
            // still checked.
            ADD_FAILURE() << in;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), msg);
        }
    }
}

}  // namespace
}  // namespace zaro
