/*
 * Checks the text and names that the service, task and unitfile code produces for systemd units.
 * Golden tests build option structs, pass them to the text builders and compare the whole result
 * with a fixture read from the source tree. Other tests change one field of options that otherwise
 * build, and expect an exception, so a refusal can be tied to that field. The last group drives
 * the lower-level text builder directly. Apart from the fixtures, the tests share only a helper
 * that returns a fresh set of task options.
 */
#include "service/service.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "service/task.h"
#include "unitfile/unitfile.h"
#include "files.h"

using namespace zaro;

namespace {

std::string fixture(const std::string& name) {
    // ZARO_SOURCE_DIR has to be defined by the build. Fixtures are found from it, so the test can
    // run from any working directory.
    return test::fileText(std::string(ZARO_SOURCE_DIR) + "/tests/fixtures/service/" + name);
}

// Returns a new value on each call, so a test can alter its copy without affecting another. It
// sets both a calendar and an interval, so either can be cleared and still leave one schedule. The
// command holds both %Y and $DEST, which the golden files therefore cover.
task::TaskOptions backupTask() {
    return {.name = "backup",
            .exec = "/usr/local/bin/backup.sh --stamp %Y $DEST",
            .calendar = "Mon *-*-* 09:00",
            .interval = "15min",
            .user = "backup",
            .description = "",
            .persistent = true};
}

}  // namespace

TEST(ServiceUnits, CreateGolden) {
    // Only the name and command are set, so this fixture pins what is written when the other
    // options keep their defaults.
    EXPECT_EQ(service::createUnitText({.name = "myapp", .exec = "/usr/bin/myapp"}), fixture("myapp.service"));
    // Every optional line, with the text each kind of value needs: '%' doubled
    // in literal text, the command keeping its quotes and $VAR, every
    // environment entry one quoted assignment.
    service::CreateOptions o{.name = "myapi",
                             .exec = "/bin/sh -c 'date +%F; echo \"$HOME\"'",
                             .user = "www-data",
                             .group = "www",
                             .restart = "always",
                             .after = "postgresql.service  redis.service",
                             .description = "API at 100% load",
                             .workdir = "/srv/my%app",
                             .env = {"A=1", "B=x y", "C=q\"b\\s%h"}};
    EXPECT_EQ(service::createUnitText(o), fixture("myapi.service"));
}

TEST(ServiceUnits, TemplatesGolden) {
    service::TemplateOptions o{.name = "web", .exec = "/usr/bin/web --port 8080", .user = "www-data"};
    // The list includes "socket", whose service half is checked here. Its socket half has its own
    // name and text functions, checked below.
    for (const char* t : {"simple", "oneshot", "forking", "notify", "socket"}) {
        EXPECT_EQ(service::templateUnitText(t, o), fixture(std::string(t) + ".service")) << t;
    }
    EXPECT_EQ(service::socketUnitName("web.service"), "web.socket");
    // No description was given in the options, so the same generated text for the "socket"
    // template has to reach the socket unit.
    EXPECT_EQ(service::socketUnitText(service::templateDescription("socket", o), o.name), fixture("web.socket"));
    // Compared exactly, case included.
    EXPECT_FALSE(service::isTemplate("Simple"));
    EXPECT_THROW(service::templateUnitText("Simple", o), Error);
}

TEST(ServiceUnits, TaskPairGolden) {
    EXPECT_EQ(task::serviceUnitText(backupTask()), fixture("zaro-task-backup.service"));
    EXPECT_EQ(task::timerUnitText(backupTask()), fixture("zaro-task-backup.timer"));
    // Dropping the interval must remove its directive altogether, not leave an empty one, and the
    // same holds for Persistent when it is false. The calendar alone is still a valid schedule.
    auto calendarOnly = backupTask();
    calendarOnly.interval.clear();
    calendarOnly.persistent = false;
    std::string timer = task::timerUnitText(calendarOnly);
    EXPECT_EQ(timer.find("OnBootSec"), std::string::npos);
    EXPECT_EQ(timer.find("Persistent"), std::string::npos);
    // With neither calendar nor interval the timer would have nothing to fire it, so building it
    // must fail.
    auto none = backupTask();
    none.calendar.clear();
    none.interval.clear();
    EXPECT_THROW(task::timerUnitText(none), Error);
}

TEST(ServiceUnits, UnitNames) {
    struct Case {
        std::string name;
        std::string unit;  // "" when refused
    };
    // A name without a unit suffix gains ".service", and a known suffix is kept. An unknown one
    // such as "web.app" is refused instead of becoming "web.app.service". The length limit covers
    // the finished name: 247 characters plus the 8 of ".service" make 255, which passes, while 248
    // make 256, which does not. At most one '@' is accepted, and it needs text before it, though
    // the instance after it may be empty.
    std::vector<Case> cases = {
        {"nginx", "nginx.service"},
        {"myapp.service", "myapp.service"},
        {"web.socket", "web.socket"},
        {"getty@tty1.service", "getty@tty1.service"},
        {"systemd-nspawn@.service", "systemd-nspawn@.service"},
        {"a\\x2db", "a\\x2db.service"},
        {std::string(247, 'a'), std::string(247, 'a') + ".service"},
        {std::string(248, 'a'), ""},
        {"../../cron", ""},
        {"a/b", ""},
        {"..", ""},
        {"-x", ""},
        {"--now", ""},
        {"x\ny", ""},
        {"a b", ""},
        {"%h", ""},
        {"$HOME", ""},
        {"\"q\"", ""},
        {"web.app", ""},
        {"@x.service", ""},
        {"a@b@c.service", ""},
        {".service", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        if (c.unit.empty()) {
            EXPECT_THROW(service::unitName(c.name), Error) << c.name;
        } else {
            EXPECT_EQ(service::unitName(c.name), c.unit) << c.name;
        }
    }
    // Only a ".service" unit may be written by create and template.
    EXPECT_EQ(service::newServiceUnit("myapp"), "myapp.service");
    // The name is valid for unitName, as the table shows, so it is the stricter ".service" rule
    // that refuses it here. The next line checks that createUnitText applies that rule too.
    EXPECT_THROW(service::newServiceUnit("web.socket"), Error);
    EXPECT_THROW(service::createUnitText({.name = "web.timer", .exec = "/bin/true"}), Error);
}

TEST(ServiceUnits, HostileFlagValues) {
    // Each value either is refused or reaches the unit as literal text; none
    // may add a line, a directive or an option.
    struct Case {
        const char* what;
        service::CreateOptions o;
    };
    // These options must stay valid on their own. If they did not, every case below would throw
    // whatever its setter did, and the test would prove nothing.
    auto base = [] { return service::CreateOptions{.name = "x", .exec = "/bin/true"}; };
    std::vector<Case> refused;
    // Applies one change to a fresh copy of the base options, so cases do not build on each other.
    auto add = [&](const char* what, auto set) {
        auto o = base();
        set(o);
        refused.push_back({what, o});
    };
    add("exec newline", [](auto& o) { o.exec = "/bin/true\nExecStartPre=/bin/evil"; });
    // systemd treats a backslash at the end of a line as a continuation, so the directive written
    // next would become part of this value.
    add("exec trailing backslash", [](auto& o) { o.exec = "/bin/true \\"; });
    add("description newline", [](auto& o) { o.description = "x\n[Service]"; });
    add("description trailing backslash", [](auto& o) { o.description = "x\\"; });
    add("workdir newline", [](auto& o) { o.workdir = "/srv\nUser=root"; });
    add("user blank", [](auto& o) { o.user = "a b"; });
    add("user quote", [](auto& o) { o.user = "\"root\""; });
    add("group backslash", [](auto& o) { o.group = "a\\b"; });
    add("restart blank", [](auto& o) { o.restart = "always RestartSec=0"; });
    add("after path", [](auto& o) { o.after = "../x.service"; });
    add("after option", [](auto& o) { o.after = "-x.service"; });
    // A value of blanks alone is refused, not taken as an unset option.
    add("after empty words", [](auto& o) { o.after = "  "; });
    add("env without =", [](auto& o) { o.env = {"A"}; });
    add("env bad name", [](auto& o) { o.env = {"A B=1"}; });
    add("env name $", [](auto& o) { o.env = {"$HOME=1"}; });
    add("env newline", [](auto& o) { o.env = {"A=1\nB=2"}; });
    for (const auto& c : refused) EXPECT_THROW(service::createUnitText(c.o), Error) << c.what;

    // These values are accepted but changed where needed: "%h" becomes "%%h", so systemd does not
    // expand it as a specifier, while $HOME and the quotes stay as given.
    auto o = base();
    o.description = "%h $HOME \"q\" a b";
    o.exec = "/bin/echo %h $HOME";
    std::string text = service::createUnitText(o);
    EXPECT_NE(text.find("Description=%%h $HOME \"q\" a b\n"), std::string::npos);
    EXPECT_NE(text.find("ExecStart=/bin/echo %%h $HOME\n"), std::string::npos);

    service::TemplateOptions t{.name = "web", .exec = "/bin/true\nUser=root"};
    EXPECT_THROW(service::templateUnitText("simple", t), Error);
    t.exec = "/bin/true";
    t.description = "a\rb";
    EXPECT_THROW(service::templateUnitText("socket", t), Error);

    // Each lambda has its own type, so they are stored as plain function pointers. That conversion
    // works only while they capture nothing.
    for (auto set : std::vector<void (*)(task::TaskOptions&)>{
             [](task::TaskOptions& x) { x.name = "../x"; },
             [](task::TaskOptions& x) { x.name = "-x"; },
             [](task::TaskOptions& x) { x.name = "a b"; },
             [](task::TaskOptions& x) { x.name = "%h"; },
             [](task::TaskOptions& x) { x.exec = "/bin/true\nUser=root"; },
             [](task::TaskOptions& x) { x.calendar = "daily\nOnBootSec=1"; },
             [](task::TaskOptions& x) { x.interval = "1h\\"; },
             [](task::TaskOptions& x) { x.user = "root x"; },
             [](task::TaskOptions& x) { x.description = "d\nx"; },
         }) {
        auto x = backupTask();
        set(x);
        // Either builder may be the one that refuses, since some fields matter only to the timer.
        // If the first call throws, the second does not run.
        EXPECT_ANY_THROW({
            task::serviceUnitText(x);
            task::timerUnitText(x);
        });
    }
}

TEST(ServiceUnits, TaskNames) {
    EXPECT_EQ(task::serviceUnit("backup"), "zaro-task-backup.service");
    EXPECT_EQ(task::timerUnit("backup"), "zaro-task-backup.timer");
    // Unlike the two functions above, this adds no "zaro-task-" prefix. It appends ".service" only
    // when the name lacks it.
    EXPECT_EQ(task::fallbackUnit("my-custom-timer"), "my-custom-timer.service");
    EXPECT_EQ(task::fallbackUnit("foo.service"), "foo.service");
    EXPECT_EQ(task::fallbackUnit("getty@tty1"), "getty@tty1.service");
    for (const char* bad : {"", "..", "a/b", "-x", "x\ny", "a b", "%h", "$HOME", "\"q\""}) {
        EXPECT_THROW(task::serviceUnit(bad), Error) << bad;
    }
    for (const char* bad : {"", "a/b", "-x", "x\ny", "a b", "%h", "$HOME", "\"q\""}) {
        EXPECT_THROW(task::fallbackUnit(bad), Error) << bad;
    }
}

TEST(UnitFile, TrailingBackslashJoinsNextLine) {
    // What counts is whether the run of backslashes at the end is odd. One or three leave a last
    // one unpaired, which would join the next line. Two form a pair, and one in the middle of the
    // value is harmless.
    EXPECT_THROW(unitfile::checkNoControl("v", "a\\"), Error);
    EXPECT_THROW(unitfile::checkNoControl("v", "a\\\\\\"), Error);
    EXPECT_NO_THROW(unitfile::checkNoControl("v", "a\\\\"));
    EXPECT_NO_THROW(unitfile::checkNoControl("v", "a\\b"));
}

// Values systemd refuses when it loads the unit (or reads as a different
// schedule) are refused before anything is written.
TEST(ServiceUnits, ValuesSystemdRefuses) {
    // Returns the message of the Error thrown, or an empty string when the call succeeds, so
    // comparing with "" asserts acceptance. Exceptions of other types are not caught here.
    auto refused = [](auto build) {
        try {
            build();
            return std::string();
        } catch (const Error& e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(refused([] { service::createUnitText({.name = "x", .exec = "/bin/true", .restart = "bogus"}); }),
              "invalid restart policy \"bogus\": systemd takes one of no, on-success, on-failure, on-abnormal, "
              "on-watchdog, on-abort, always");
    EXPECT_EQ(refused([] { service::createUnitText({.name = "x", .exec = "/bin/true", .restart = "on-abort"}); }), "");
    for (const char* exec : {"", "   "}) {
        EXPECT_EQ(refused([&] { service::createUnitText({.name = "x", .exec = exec}); }),
                  "command is required: systemd refuses a service without one");
        EXPECT_NE(refused([&] { service::templateUnitText("simple", {.name = "x", .exec = exec}); }), "");
        auto t = backupTask();
        t.exec = exec;
        EXPECT_NE(refused([&] { task::serviceUnitText(t); }), "");
    }

    // Clears the calendar so that the interval under test is the timer's only schedule.
    auto timer = [](const std::string& interval) {
        auto t = backupTask();
        t.calendar.clear();
        t.interval = interval;
        return task::timerUnitText(t);
    };
    for (const char* ok : {"15min", "1h 30m", "1h30m", "2.5s", "90", "1d", "500ms", "3 weeks", "infinity", " 5s "}) {
        EXPECT_NO_THROW(timer(ok)) << ok;
        EXPECT_TRUE(unitfile::validTimeSpan(ok)) << ok;
    }
    for (const char* bad : {"fifteen", "", "-5s", "5x", "min", "1.5.5s", "5 parsecs", "1h,30m"}) {
        EXPECT_FALSE(unitfile::validTimeSpan(bad)) << bad;
        // An empty string is not a valid time span, but in the task options an empty interval
        // means that none was given, so it is left out of the timer check.
        if (*bad) {
            EXPECT_THROW(timer(bad), Error) << bad;
        }
    }

    // Calendars are judged by systemd itself.
    EXPECT_NO_THROW(task::checkCalendar("daily"));
    EXPECT_NO_THROW(task::checkCalendar("Mon *-*-* 09:00"));
    EXPECT_NO_THROW(task::checkCalendar("*:0/15"));
    for (const char* bad : {"not a calendar", "-h", "25:00"}) {
        std::string err = refused([&] { task::checkCalendar(bad); });
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix and leaves the rest of the message open. For "-h" it also shows that the value is
        // judged as a calendar and not taken as an option.
        EXPECT_EQ(err.rfind(std::string("invalid calendar \"") + bad + "\": ", 0), 0u) << err;
    }
}

TEST(UnitFile, TextBuilderLaysOutSectionsAndKeys) {
    // The methods treat '%' differently: text() doubles it, so "100% up" becomes "100%% up", while
    // set() keeps "%i" as a live specifier. Literal text passed to set() would therefore need its
    // own escaping. lines() spreads one value over several lines, ending each but the last with a
    // backslash and indenting the rest by four spaces.
    std::string text = unitfile::UnitText()
                           .section("Unit")
                           .text("Description", "100% up")
                           .section("Service")
                           .set("ExecStart", "/bin/run %i")
                           .lines("ExecStop", {"/bin/stop", "--now"})
                           .environment("A", "b c")
                           .group("Limits")
                           .set("TasksMax", "16")
                           .section("Install")
                           .set("WantedBy", "multi-user.target")
                           .str();
    EXPECT_EQ(text,
              "[Unit]\nDescription=100%% up\n\n[Service]\nExecStart=/bin/run %i\nExecStop=/bin/stop \\\n    --now\n"
              "Environment=\"A=b c\"\n\n# Limits\nTasksMax=16\n\n[Install]\nWantedBy=multi-user.target\n");
}

TEST(UnitFile, TextBuilderRefusesValuesThatLeaveTheirLine) {
    struct Case {
        const char* what;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"newline", "x\nExecStartPre=/bin/evil"},
        {"carriage return", "x\rY=1"},
        {"trailing backslash", "x \\"},
        {"not UTF-8", "x\xff"},
    };
    // Each value goes through set(), text() and lines(), because a check missing from one of them
    // would let the value spill into another line. In lines() it is the last item, where the
    // builder adds no continuation of its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(unitfile::UnitText().section("Service").set("User", c.value), Error);
        EXPECT_THROW(unitfile::UnitText().section("Service").text("Description", c.value), Error);
        EXPECT_THROW(unitfile::UnitText().section("Service").lines("ExecStart", {"/bin/a", c.value}), Error);
    }
}
