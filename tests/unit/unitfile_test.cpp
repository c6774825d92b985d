/*
 * Checks the unit file builder from two sides. One table holds closures that each build a unit or
 * call a single check, and a loop demands either an Error or no exception from each. The second
 * test sends one builder through its sections and compares the entire text. The builder remembers
 * the section it is in, so the order of calls decides where a line lands.
 */
#include "unitfile/unitfile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zaro {
namespace {

using unitfile::UnitText;

// Every way a value reaches a unit through the builder, each with the value
// that must be refused and the nearest one that must pass: a check that goes
// missing, or grows, fails its row.
TEST(UnitText, ValueChecksRefuseWhatWouldLeaveItsLine) {
    struct Case {
        const char* what;
        // The work is held back in a closure so that a throw happens inside the EXPECT macro in
        // the loop, not while the table is being filled.
        std::function<void()> run;
        bool ok;
    };
    // The inner lambda must copy v: the parameter is gone by the time the table runs. Each run
    // also starts a fresh UnitText, so no row sees another's sections.
    auto set = [](std::string v) { return [v] { UnitText().section("Service").set("ExecStart", v); }; };
    auto text = [](std::string v) { return [v] { UnitText().section("Unit").text("Description", v); }; };
    auto lines = [](std::vector<std::string> v) { return [v] { UnitText().section("Service").lines("ExecStart", v); }; };
    auto env = [](std::string k, std::string v) { return [k, v] { UnitText().section("Service").environment(k, v); }; };
    auto word = [](std::string v) { return [v] { unitfile::checkWord("name", v); }; };
    // An odd number of trailing backslashes would join the next line to this one, so one and three
    // are refused; two form an escaped pair and pass. The C++ literals double each of them again.
    // In "environment value quotes" the ending is a backslash and the letter n, not a newline,
    // which is why it passes.
    const std::vector<Case> cases = {
        {"newline", set("/bin/true\nExecStartPre=/bin/evil"), false},
        {"carriage return", set("/bin/true\r"), false},
        {"tab", set("a\tb"), false},
        {"DEL", set("a\x7f"), false},
        {"plain", set("/bin/echo a b"), true},
        {"one trailing backslash", set("a\\"), false},
        {"three trailing backslashes", set("a\\\\\\"), false},
        {"two trailing backslashes", set("a\\\\"), true},
        {"inner backslash", set("a\\b"), true},
        {"invalid UTF-8", set("caf\xe9"), false},
        {"truncated UTF-8", set("\xc3"), false},
        {"valid UTF-8", set("caf\xc3\xa9 \xe2\x9c\x93"), true},
        {"text newline", text("web\nExecStart=/bin/sh"), false},
        {"text bad UTF-8", text("\xff"), false},
        {"text percent", text("100%"), true},
        {"lines newline", lines({"/bin/true", "a\nb"}), false},
        {"lines backslash", lines({"/bin/true", "a\\"}), false},
        {"lines plain", lines({"/bin/true", "--x"}), true},
        {"empty variable name", env("", "v"), false},
        {"variable name leading digit", env("1A", "v"), false},
        {"variable name with '='", env("A=B", "v"), false},
        {"variable name with space", env("A B", "v"), false},
        {"variable name", env("_A1", "v"), true},
        {"environment value newline", env("A", "x\nExecStart=/bin/sh"), false},
        {"environment value bad UTF-8", env("A", "\xfe"), false},
        {"environment value quotes", env("A", "say \"hi\" 100% \\n"), true},
        {"word space", word("a b"), false},
        {"word quote", word("a\"b"), false},
        {"word apostrophe", word("a'b"), false},
        {"word backslash", word("a\\b"), false},
        {"word newline", word("a\n"), false},
        {"word bad UTF-8", word("\x80"), false},
        {"word", word("zaro-web_1.service"), true},
        {"blank command", [] { unitfile::requiredExecCommand("command", "   "); }, false},
        {"command", [] { unitfile::requiredExecCommand("command", "/bin/true"); }, true},
        {"unknown service type", [] { unitfile::checkServiceType("type", "simplex"); }, false},
        {"service type", [] { unitfile::checkServiceType("type", "oneshot"); }, true},
        {"unknown restart policy", [] { unitfile::checkRestartPolicy("restart", "sometimes"); }, false},
        {"restart policy", [] { unitfile::checkRestartPolicy("restart", "on-failure"); }, true},
    };
    // EXPECT_THROW wants exactly the project's Error or a type derived from it; any other
    // exception fails the row as well.
    for (const auto& c : cases) {
        if (c.ok)
            EXPECT_NO_THROW(c.run()) << c.what;
        else
            EXPECT_THROW(c.run(), Error) << c.what;
    }
}

// What the builder writes: sections apart by one blank line, literal text
// with '%' doubled, the command line's '$' doubled, quoted environment
// assignments with '"' and '\' escaped and '%' doubled, and continued lines.
TEST(UnitText, WritesEscapedLinesInOrder) {
    UnitText u;
    u.section("Unit").text("Description", "web 100%");
    // Escaping happens once on this path: execLiteral prepares the command and set adds no second
    // round, or 5% would end as 5%%%%.
    u.section("Service").set("ExecStart", unitfile::execLiteral("/bin/echo $HOME 5%"));
    u.environment("A", "say \"hi\" \\ 1%");
    u.lines("ExecStartPre", {"/bin/true", "--x"});
    // A group writes a blank line and a comment but opens no section, so MemoryMax still belongs
    // to [Service].
    u.group("limits");
    u.set("MemoryMax", "1G");
    EXPECT_EQ(u.str(),
              "[Unit]\n"
              "Description=web 100%%\n"
              "\n"
              "[Service]\n"
              "ExecStart=/bin/echo $$HOME 5%%\n"
              "Environment=\"A=say \\\"hi\\\" \\\\ 1%%\"\n"
              "ExecStartPre=/bin/true \\\n    --x\n"
              "\n# limits\n"
              "MemoryMax=1G\n");
    // Percent signs that are already doubled get no special treatment: the three in "%i%%" become
    // six. Applying literal twice would therefore change the value.
    EXPECT_EQ(unitfile::literal("%i%%"), "%%i%%%%");
    EXPECT_EQ(unitfile::execCommand("command", "/bin/echo 50%"), "/bin/echo 50%%");
}

}  // namespace
}  // namespace zaro
