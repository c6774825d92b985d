/*
 * Checks the command line at both ends: how words become a command, flags and arguments, and how
 * tables and text reach the terminal. The Command tests build a Tree, run it on a list of words
 * and then look at the exit code, the two streams, the flag values left in the tree and what its
 * callbacks recorded. The OutputTest cases capture stdout and compare exact bytes. They depend on
 * process-wide global flags for colour and format, which the fixture resets around each test.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/error.h"
#include "cli/command.h"
#include "cli/globals.h"
#include "cli/output.h"

using namespace zaro;
using cli::Command;

namespace {

// A small tree: root with global flags, a group, a leaf with its own flags,
// and a leaf whose own --output hides the global one with its shorthand.
struct Tree {
    std::unique_ptr<Command> root;
    // The arguments and, below, the path of the last recorded command; ranName stays empty as long
    // as no such command has run.
    std::vector<std::string> ranArgs;
    std::string ranName;
    // The path of each command for which the root's pre-run hook, the gate, was called, in order.
    std::vector<std::string> gated;
    std::string got;

    // The callbacks capture this, so a Tree has to stay where it was built; moving it would leave
    // them pointing at the old object.
    Tree() {
        root = std::make_unique<Command>(Command::Spec{.use = "zaro", .shortText = "root"});
        root->setVersion("0.3.0");
        root->persistentFlags().String("output", 'o', "table", "Output format");
        root->persistentFlags().Bool("quiet", 'q', false, "quiet");
        root->persistentFlags().Int("timeout", 0, 30, "timeout");
        root->flags().Bool("version", 'v', false, "version for zaro");
        // Set on the root but called for the commands below it too, with the command that is about
        // to run.
        root->setPersistentPreRun([this](Command& c, const std::vector<std::string>&) {
            gated.push_back(c.commandPath());
        });
        // One callback serves several commands; the path taken from the context tells which of
        // them ran.
        auto record = [this](cli::Context& ctx) {
            ranName = ctx.cmd.commandPath();
            ranArgs = ctx.args;
        };
        auto& g = root->add({.use = "group", .aliases = {"g"}, .shortText = "a group"});
        auto& leaf = g.add({.use = "leaf <name>", .aliases = {"ls"}, .shortText = "a leaf",
                            .args = cli::rangeArgs(0, 3), .run = record});
        leaf.flags().String("name", 'n', "", "a name");
        leaf.flags().Bool("all", 'a', false, "all");
        leaf.flags().StringList("env", 'e', {}, "env");
        leaf.flags().StringArray("mount", 0, {}, "mount");
        leaf.flags().Duration("wait", 0, std::chrono::seconds(5), "wait");
        auto& req = g.add({.use = "req", .shortText = "required", .run = record});
        req.flags().String("image", 0, "", "image");
        req.flags().String("zone", 0, "", "zone");
        // Marked in the opposite order to the one in which they were added. The message expected
        // later names image first, so the order of marking does not decide it.
        req.flags().markRequired("zone");
        req.flags().markRequired("image");
        auto& exp = root->add({.use = "export", .shortText = "export", .run = record});
        exp.flags().String("output", 'O', "", "file");
        root->add({.use = "one", .shortText = "one", .args = cli::exactArgs(1), .run = record});
        root->add({.use = "min", .shortText = "min", .args = cli::minimumNArgs(2), .run = record});
        root->add({.use = "max", .shortText = "max", .args = cli::maximumNArgs(1), .run = record});
        root->add({.use = "raw", .shortText = "raw", .run = record, .disableFlagParsing = true});
        root->add({.use = "fail",
                   .shortText = "fails",
                   .run = [](cli::Context&) { throw Error("it broke"); },
                   .silenceUsage = true});
        // SilentError makes the command fail with exit code 1 and no text at all, unlike "fail",
        // which only leaves out the usage.
        root->add({.use = "quiet-fail", .shortText = "fails quietly", .run = [](cli::Context&) {
                       throw SilentError();
                   }});
    }

    // Runs the words without the program name and returns the exit code; out and err are filled
    // only when asked for. Parsed values stay in the tree for the test to read, so table-driven
    // tests build a new Tree for each case.
    int run(std::vector<std::string> words, std::string* out = nullptr, std::string* err = nullptr) {
        std::ostringstream o, e;
        int rc = root->execute(words, o, e);
        if (out) *out = o.str();
        if (err) *err = e.str();
        return rc;
    }
};

TEST(Command, FindsCommandsAndParsesFlagsAnywhere) {
    struct Case {
        std::vector<std::string> words;
        std::string path;
        std::vector<std::string> args;
        std::string name;
        bool all;
        std::string output;
    };
    // The forms covered include a value joined to its shorthand (-ojson), a shorthand with "="
    // (-n=v gives "v"), two switches in one word (-qa), and "--", after which "-a" and "--name"
    // are plain arguments. Global flags are taken before, between and after the command words.
    std::vector<Case> cases = {
        {{"group", "leaf", "x"}, "zaro group leaf", {"x"}, "", false, "table"},
        {{"g", "ls", "--name", "v", "x"}, "zaro group leaf", {"x"}, "v", false, "table"},
        {{"group", "leaf", "--name=v", "-a", "x"}, "zaro group leaf", {"x"}, "v", true, "table"},
        {{"-o", "json", "group", "leaf", "x"}, "zaro group leaf", {"x"}, "", false, "json"},
        {{"group", "-ojson", "leaf", "x", "-nv"}, "zaro group leaf", {"x"}, "v", false, "json"},
        {{"group", "leaf", "-qa", "x"}, "zaro group leaf", {"x"}, "", true, "table"},
        {{"group", "leaf", "--all=false", "--", "-a", "--name"}, "zaro group leaf", {"-a", "--name"}, "", false,
         "table"},
        {{"group", "leaf", "-n=v", "--output=yaml"}, "zaro group leaf", {}, "v", false, "yaml"},
    };
    for (const auto& c : cases) {
        Tree t;
        std::string err;
        ASSERT_EQ(t.run(c.words, nullptr, &err), 0) << err;
        EXPECT_EQ(t.ranName, c.path);
        EXPECT_EQ(t.ranArgs, c.args);
        // The leaf is looked up by its full names even when the case ran it through the aliases g
        // and ls, since both lead to the same command.
        Command* leaf = t.root->find("group")->find("leaf");
        EXPECT_EQ(leaf->lookupFlag("name")->str, c.name);
        EXPECT_EQ(leaf->lookupFlag("all")->boolean, c.all);
        // The leaf has no output flag of its own, so the lookup goes up to the root's persistent
        // one.
        EXPECT_EQ(leaf->lookupFlag("output")->str, c.output);
    }
}

TEST(Command, ListAndDurationFlags) {
    Tree t;
    // A StringList splits each value at commas unless they are quoted, so "C=3,4" in quotes stays
    // one item; a StringArray takes "a,b" whole. Repeating either flag appends to its list.
    ASSERT_EQ(t.run({"group", "leaf", "--env", "A=1,B=2", "-e", "\"C=3,4\"", "--wait", "1m30s", "--mount", "a,b",
                     "--mount=c"}),
              0);
    Command* leaf = t.root->find("group")->find("leaf");
    EXPECT_EQ(leaf->lookupFlag("env")->list, (std::vector<std::string>{"A=1", "B=2", "C=3,4"}));
    EXPECT_EQ(leaf->lookupFlag("mount")->list, (std::vector<std::string>{"a,b", "c"}));
    EXPECT_EQ(leaf->lookupFlag("wait")->duration, std::chrono::seconds(90));
}

TEST(Command, ArgumentRulesAndFlagErrors) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // Export refuses -o because its own output flag hides the global one together with its
    // shorthand. The leaf refuses --version because that flag is not persistent on the root.
    std::vector<Case> cases = {
        {{"one"}, "accepts 1 arg(s), received 0"},
        {{"min", "a"}, "requires at least 2 arg(s), only received 1"},
        {{"max", "a", "b"}, "accepts at most 1 arg(s), received 2"},
        {{"group", "leaf", "a", "b", "c", "d"}, "accepts between 0 and 3 arg(s), received 4"},
        {{"group", "leaf", "--bogus"}, "unknown flag: --bogus"},
        {{"group", "leaf", "-z"}, "unknown shorthand flag: 'z' in -z"},
        {{"group", "leaf", "--name"}, "flag needs an argument: --name"},
        {{"one", "x", "--timeout", "abc"},
         "invalid argument \"abc\" for \"--timeout\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
        {{"export", "-o", "json"}, "unknown shorthand flag: 'o' in -o"},
        {{"group", "req"}, "required flag(s) \"image\", \"zone\" not set"},
        {{"group", "req", "--zone", "z"}, "required flag(s) \"image\" not set"},
        {{"group", "leaf", "--version"}, "unknown flag: --version"},
    };
    for (const auto& c : cases) {
        Tree t;
        std::string out, err;
        EXPECT_EQ(t.run(c.words, &out, &err), 1) << c.message;
        EXPECT_TRUE(out.empty());
        // "Error: msg", the usage, an empty line, then the message alone.
        EXPECT_EQ(err.substr(0, 7 + c.message.size() + 1), "Error: " + c.message + "\n") << err;
        EXPECT_NE(err.find("Usage:"), std::string::npos) << err;
        // The size is tested first so that the subtraction for the tail cannot wrap below zero.
        EXPECT_TRUE(err.size() > c.message.size() &&
                    err.substr(err.size() - c.message.size() - 2) == "\n" + c.message + "\n")
            << err;
    }
}

// Each kind of integer flag at the edges of its range, through the parser a
// command really runs: a value is taken whole or refused naming the flag,
// never narrowed (2^32 + 5000 must not become port 5000).
TEST(Command, IntegerFlagsAreCheckedAgainstTheirRange) {
    struct Case {
        std::string flag, value;
        int64_t want;  // the parsed value when why is empty
        // Empty for a value that is accepted, else the reason in the message; a "%" in it stands
        // for the value given.
        std::string why;
    };
    const std::string syntax = "strconv.ParseInt: parsing \"%\": invalid syntax";
    const std::string between = "must be between 1 and 65535";
    // The prefix decides the base, so "0x50" is 80, "0100" is octal 64 and "0x10000" is 65536, one
    // past the largest port. 4294972296 is 2^32 + 5000, the value that narrowing to 32 bits would
    // turn into 5000.
    std::vector<Case> cases = {
        {"port", "0", 0, between},
        {"port", "1", 1, ""},
        {"port", "65535", 65535, ""},
        {"port", "65536", 0, between},
        {"port", "4294972296", 0, between},
        {"port", "-1", 0, between},
        {"port", "80x", 0, syntax},
        {"port", "0x50", 80, ""},
        {"port", " 80", 0, syntax},
        {"port", "", 0, syntax},
        {"port", "-", 0, syntax},
        {"port", "0100", 64, ""},
        {"port", "0x10000", 0, between},
        {"listen", "0", 0, ""},
        {"listen", "65536", 0, "must be between 0 and 65535"},
        {"count", "0", 0, ""},
        {"count", "9223372036854775807", INT64_MAX, ""},
        {"count", "-1", 0, "must not be negative"},
        {"count", "-9223372036854775808", 0, "must not be negative"},
        {"count", "9223372036854775808", 0, "strconv.ParseInt: parsing \"%\": value out of range"},
        {"workers", "0", 0, "must be at least 1"},
        {"workers", "1", 1, ""},
        {"offset", "-9223372036854775808", INT64_MIN, ""},
        {"offset", "-5", -5, ""},
    };
    for (const auto& c : cases) {
        Tree t;
        auto& nums = t.root->add({.use = "nums", .shortText = "numbers", .run = [](cli::Context&) {}});
        nums.flags().Int("port", 'p', 5000, "port", cli::kPortRange);
        nums.flags().Int("listen", 0, 0, "port or default", cli::kPortOrZero);
        nums.flags().Int("count", 0, 1, "count", cli::kNonNegative);
        nums.flags().Int("workers", 0, 1, "workers", cli::kAtLeastOne);
        nums.flags().Int("offset", 0, 0, "offset");
        std::string out, err;
        // Flag and value form one word, so that "-1", "-" and the empty value reach the flag
        // instead of being read as words of their own.
        int rc = t.run({"nums", "--" + c.flag + "=" + c.value}, &out, &err);
        if (c.why.empty()) {
            EXPECT_EQ(rc, 0) << c.flag << "=" << c.value << ": " << err;
            EXPECT_EQ(nums.flags().find(c.flag)->integer, c.want) << c.flag << "=" << c.value;
            continue;
        }
        std::string why = c.why;
        if (auto pct = why.find('%'); pct != std::string::npos) why.replace(pct, 1, c.value);
        // The message spells a flag with its shorthand when it has one, and of these only port
        // does.
        std::string spelling = c.flag == "port" ? "-p, --port" : "--" + c.flag;
        std::string msg = "invalid argument \"" + c.value + "\" for \"" + spelling + "\" flag: " + why;
        EXPECT_EQ(rc, 1) << c.flag << "=" << c.value;
        EXPECT_EQ(err.substr(0, err.find('\n')), "Error: " + msg) << c.flag << "=" << c.value;
        // A refused value leaves the flag marked as not given.
        EXPECT_EQ(nums.flags().find(c.flag)->changed, false) << c.flag << "=" << c.value;
    }
    // The short form and a separate value word go through the same check.
    Tree t;
    auto& nums = t.root->add({.use = "nums", .shortText = "numbers", .run = [](cli::Context&) {}});
    nums.flags().Int("port", 'p', 5000, "port", cli::kPortRange);
    std::string err;
    // 2^32 cut to 32 bits would be 0; it is refused and port keeps its default of 5000.
    EXPECT_EQ(t.run({"nums", "-p", "4294967296"}, nullptr, &err), 1);
    EXPECT_EQ(err.substr(0, err.find('\n')),
              "Error: invalid argument \"4294967296\" for \"-p, --port\" flag: must be between 1 and 65535");
    EXPECT_EQ(nums.flags().find("port")->integer, 5000);
}

TEST(Command, OwnFlagHidesGlobalFlagAndItsShorthand) {
    Tree t;
    // -O and --output name the same flag here, so the later value, x.tar, replaces file.tar.
    ASSERT_EQ(t.run({"export", "-O", "file.tar", "--output", "x.tar"}), 0);
    EXPECT_EQ(t.root->find("export")->lookupFlag("output")->str, "x.tar");
    // The global flag still has its default, so the value went to export's own flag alone.
    EXPECT_EQ(t.root->persistentFlags().find("output")->str, "table");
}

TEST(Command, GroupsPrintHelpWithoutTheGate) {
    // An unknown word below a group gets the group's help and exit code 0, while the root treats
    // one as an error. In each of these cases the gate is not called.
    for (auto words : std::vector<std::vector<std::string>>{{}, {"group"}, {"group", "bogus"}, {"group", "--help"}}) {
        Tree t;
        std::string out, err;
        EXPECT_EQ(t.run(words, &out, &err), 0);
        EXPECT_TRUE(err.empty()) << err;
        EXPECT_NE(out.find("Usage:"), std::string::npos);
        EXPECT_TRUE(t.gated.empty());
    }
}

TEST(Command, VersionOnlyOnRoot) {
    Tree t;
    std::string out;
    EXPECT_EQ(t.run({"--version"}, &out), 0);
    EXPECT_EQ(out, "zaro version 0.3.0\n");
    EXPECT_TRUE(t.gated.empty());
}

TEST(Command, UnknownCommandUnderRoot) {
    Tree t;
    std::string out, err;
    EXPECT_EQ(t.run({"grop"}, &out, &err), 1);
    // "grop" is one letter short of "group", close enough for the suggestion.
    std::string msg = "unknown command \"grop\" for \"zaro\"\n\nDid you mean this?\n\tgroup\n";
    // The message appears twice, after "Error: " and again at the end, with the hint to use --help
    // between them and no full usage text.
    EXPECT_EQ(err, "Error: " + msg + "\nRun 'zaro --help' for usage.\n" + msg + "\n");
    EXPECT_TRUE(t.gated.empty());
}

TEST(Command, OrderOfChecks) {
    Tree t;
    // The argument rule fails before the gate is reached.
    EXPECT_EQ(t.run({"one"}), 1);
    EXPECT_TRUE(t.gated.empty());
    // The gate runs before required flags are checked, with the alias resolved.
    EXPECT_EQ(t.run({"g", "req"}), 1);
    // One entry from two runs of the same tree: the first run stopped at its argument rule and
    // left nothing here. The entry shows the full name "group" although the words said "g".
    EXPECT_EQ(t.gated, std::vector<std::string>{"zaro group req"});
}

TEST(Command, GateRefusalStopsTheRun) {
    Tree t;
    // Takes the place of the hook set by Tree. An exception from the gate is reported like a
    // failure of the command itself.
    t.root->setPersistentPreRun([](Command&, const std::vector<std::string>&) { throw Error("access denied"); });
    std::string err;
    EXPECT_EQ(t.run({"one", "x"}, nullptr, &err), 1);
    // The arguments were valid, so an empty name shows that it was the gate that kept the command
    // from running.
    EXPECT_TRUE(t.ranName.empty());
    EXPECT_EQ(err.rfind("Error: access denied\n", 0), 0u);
}

TEST(Command, SilencedUsageAndSilentFailure) {
    Tree t;
    std::string err;
    EXPECT_EQ(t.run({"fail"}, nullptr, &err), 1);
    // Without the usage, the two copies of the message follow each other directly.
    EXPECT_EQ(err, "Error: it broke\nit broke\n");
    EXPECT_EQ(t.run({"quiet-fail"}, nullptr, &err), 1);
    EXPECT_EQ(err, "");
}

TEST(Command, DisabledFlagParsingKeepsEveryWord) {
    Tree t;
    // Even --help is handed over as an argument and does not print help.
    ASSERT_EQ(t.run({"raw", "--help", "-o", "json", "x"}), 0);
    EXPECT_EQ(t.ranArgs, (std::vector<std::string>{"--help", "-o", "json", "x"}));
}

TEST(Command, FlagListingIsAligned) {
    Tree t;
    std::string usage = t.root->find("group")->find("leaf")->usageText();
    EXPECT_NE(usage.find("Usage:\n  zaro group leaf <name> [flags]\n\nAliases:\n  leaf, ls\n"), std::string::npos)
        << usage;
    // Flags are listed by name, not in the order they were added, and help appears without having
    // been declared. A flag without a shorthand is indented to line up with the others. A default
    // is shown only where it says something: wait has (default 5s), while the empty name and the
    // false all have none.
    EXPECT_NE(usage.find("  -a, --all                 all\n"
                         "  -e, --env strings         env\n"
                         "  -h, --help                help for leaf\n"
                         "      --mount stringArray   mount\n"
                         "  -n, --name string         a name\n"
                         "      --wait duration       wait (default 5s)\n"),
              std::string::npos)
        << usage;
    EXPECT_NE(usage.find("Global Flags:\n  -o, --output string   Output format (default \"table\")\n"),
              std::string::npos)
        << usage;
}

// The colour and format settings are global to the process, so they are put back to their defaults
// before and after each test; a test that changes them cannot affect the next.
class OutputTest : public ::testing::Test {
protected:
    void SetUp() override { cli::globals() = cli::GlobalFlags{}; }
    void TearDown() override { cli::globals() = cli::GlobalFlags{}; }

    // Returns what PrintTable writes to stdout under the global flags in force at the call.
    static std::string table(const std::vector<std::string>& headers, const std::vector<cli::Row>& rows) {
        ::testing::internal::CaptureStdout();
        cli::PrintTable(headers, rows);
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(OutputTest, AStreamedTableHasTheBytesOfTheWholeOne) {
    // Wide, coloured, escaped and non-ASCII cells; with colour on and off.
    const std::vector<std::string> headers = {"NAME", "STATE", "NOTE"};
    const std::vector<cli::Row> rows = {
        {"a", cli::Green("up"), "x"},
        {"a-much-longer-name", "caf\xc3\xa9", "tab\there"},
        {"esc\x1b[31m", cli::Red("failed"), ""},
        {"", "s", "last cell never padded"},
    };
    for (bool noColor : {false, true}) {
        cli::globals().noColor = noColor;
        std::string whole = table(headers, rows);
        ::testing::internal::CaptureStdout();
        cli::TableStream t(headers);
        // Each row has to be measured before the first is printed, because a column's width is
        // known only once its longest cell has been seen. The rows are then given again in the
        // same order.
        for (const auto& r : rows) t.measure(r);
        for (const auto& r : rows) t.print(r);
        t.finish();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), whole) << noColor;
    }
}

TEST_F(OutputTest, ColorStatus) {
    struct Case {
        std::string in, colored;
    };
    // The status is matched without regard to case and shown in the case it came in; a word
    // without a colour, such as "frozen", stays plain.
    std::vector<Case> cases = {
        {"Running", "\x1b[32mRunning\x1b[0m"}, {"stopped", "\x1b[33mstopped\x1b[0m"},
        {"FAILED", "\x1b[31mFAILED\x1b[0m"},   {"frozen", "frozen"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::ColorStatus(c.in).shown(), c.colored);
    cli::globals().noColor = true;
    for (const auto& c : cases) EXPECT_EQ(cli::ColorStatus(c.in).shown(), c.in);
    EXPECT_EQ(cli::Bold("x").shown(), "x");
}

// The one-cell row "x" ends the run of aligned rows, so the line after it is measured afresh: "a"
// takes 1 + 2 columns there, while "web" is padded to 10 + 2 for "database-1". The check mark
// takes three bytes but counts as one column.
TEST_F(OutputTest, PlainTable) {
    cli::globals().noColor = true;
    // Columns pad by characters, short rows end early, long rows add columns.
    EXPECT_EQ(table({"NAME", "STATUS"}, {{"web", "✓ ok"}, {"database-1", "─"}, {"x"}, {"a", "b", "c"}}),
              "NAME        STATUS\n"
              "web         ✓ ok\n"
              "database-1  ─\n"
              "x\n"
              "a  b  c\n");
    EXPECT_EQ(table({"NAME"}, {}), "NAME\n");
    // "wide" and an upper-case "JSON" print the plain table.
    for (const char* f : {"wide", "JSON"}) {
        // Only the exact lower-case names select another form, so neither of these does.
        cli::globals().outputFormat = f;
        EXPECT_EQ(table({"A", "B"}, {{"1", "2"}}), "A  B\n1  2\n");
    }
}

// Colour codes take no room: coloured and plain cells line up alike.
TEST_F(OutputTest, ColoredCellsAlignByVisibleWidth) {
    EXPECT_EQ(table({"A", "B"}, {{"1", "2"}}), "\x1b[1mA  B\x1b[0m\n1  2\n");
    // "running" is 7 wide without its colour codes and "frozen" is 6, so they get 2 and 3 spaces
    // before the last column. The padding comes after the code that ends the colour.
    EXPECT_EQ(table({"NAME", "STATUS", "X"}, {{"web", cli::ColorStatus("running"), "1"}, {"database", "frozen", "2"}}),
              "\x1b[1mNAME      STATUS   X\x1b[0m\n"
              "web       \x1b[32mrunning\x1b[0m  1\n"
              "database  frozen   2\n");
}

// Cells carry names and texts from images, remotes and records: no terminal
// control in them reaches the terminal, with colour or without, not even
// the codes the program's own colours use; those colours stay. A tab or
// newline never splits the table.
TEST_F(OutputTest, CellsFromOutsideAreEscaped) {
    // Tab and newline get their short escapes and other control characters a hex one, so "c\rd"
    // shows as "c\x0dd". U+009B, two bytes in UTF-8, is shown by its code point, \x9b, and a byte
    // that is not valid UTF-8 by its own value. Printable text outside ASCII passes unchanged.
    struct Case {
        std::string cell, shown;
    } cases[] = {
        {"title\x1b]0;owned\a", "title\\x1b]0;owned\\x07"},
        {"clear\x1b[2J\x1b[H", "clear\\x1b[2J\\x1b[H"},
        {"hidden\x1b[8m", "hidden\\x1b[8m"},
        // The codes the program writes itself, written by someone else.
        {"\x1b[31mRED\x1b[1m", "\\x1b[31mRED\\x1b[1m"},
        {"p\x1b[32mGREEN\x1b[0m\x1b[2m\x1b[33m\x1b[34m\x1b[36m", "p\\x1b[32mGREEN\\x1b[0m\\x1b[2m\\x1b[33m\\x1b[34m\\x1b[36m"},
        {"rgb\x1b[38;2;1;2;3m", "rgb\\x1b[38;2;1;2;3m"},
        {"a\tb\nc\rd", "a\\tb\\nc\\x0dd"},
        {"c1\u009b2J", "c1\\x9b2J"},
        {"bad\xff", "bad\\xff"},
        {"caf\u00e9 \u2713", "caf\u00e9 \u2713"},
    };
    for (bool noColor : {true, false}) {
        cli::globals().noColor = noColor;
        for (const auto& c : cases) {
            // The second cell has no header above it; it is there to show that the escaped cell
            // still ends where its column does.
            std::string out = table({"X"}, {{c.cell, "end"}});
            std::string want = (noColor ? "X\n" : "\x1b[1mX\x1b[0m\n") + c.shown + "  end\n";
            EXPECT_EQ(out, want) << c.shown << " noColor=" << noColor;
        }
    }
    cli::globals().noColor = false;
    // Outside text inside the program's own colour: the colour stays, the control goes.
    EXPECT_EQ(table({"S"}, {{cli::Green("ok\x1b]2;t\a")}}), "\x1b[1mS\x1b[0m\n\x1b[32mok\\x1b]2;t\\x07\x1b[0m\n");
}

// Text arguments of print go out as table cells do; the format string and
// other arguments as written.
TEST_F(OutputTest, PrintEscapesTextArguments) {
    auto captured = [] {
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    };
    const std::string title = "x\x1b]0;owned\ay";
    for (bool noColor : {true, false}) {
        cli::globals().noColor = noColor;
        ::testing::internal::CaptureStdout();
        // Passes a styled text, a string_view and a std::string. The colour of the first is kept
        // and the control codes in the other two are escaped.
        cli::print("  {} {}: {}\n", cli::Green("\u2713"), std::string_view("a\x1b[2Jb"), title);
        EXPECT_EQ(captured(), "  " + cli::Green("\u2713").shown() + " a\\x1b[2Jb: x\\x1b]0;owned\\x07y\n");
        ::testing::internal::CaptureStdout();
        // A C string counts as text and passes unchanged here, having nothing to escape; the
        // number and the single character are formatted as usual.
        cli::print("{} {} {}\n", "caf\u00e9", 42, 'c');
        EXPECT_EQ(captured(), "caf\u00e9 42 c\n");
    }
    ::testing::internal::CaptureStdout();
    // The last round of the loop left noColor false, so the cyan codes are expected around the
    // escaped name.
    cli::print("{}\n", cli::Cyan("repo\x1b[2J"));
    EXPECT_EQ(captured(), "\x1b[36mrepo\\x1b[2J\x1b[0m\n");
}

// A multi-line value keeps its lines and tabs; the streams escape each piece
// the same way, and a character cut between two writes is put back together.
TEST_F(OutputTest, LinesAndStreamsKeepLineBreaksOnly) {
    auto captured = [] {
        std::fflush(stdout);
        std::fflush(stderr);
        return ::testing::internal::GetCapturedStdout();
    };
    cli::globals().noColor = false;
    ::testing::internal::CaptureStdout();
    // keepLines spares the tab and the newline only: the carriage return, the escape sequence and
    // the invalid byte in the same text are still escaped. The second argument, given without it,
    // has its tab and newline escaped as well.
    cli::print("[{}] [{}]\n", cli::keepLines("a\tb\nc\x1b]0;t\a\xff\r"), "a\tb\nc");
    EXPECT_EQ(captured(), "[a\tb\nc\\x1b]0;t\\x07\\xff\\x0d] [a\\tb\\nc]\n");

    ::testing::internal::CaptureStdout();
    // The byte \xc3 starts a two-byte character. In the first pair of writes \xa9 completes it to
    // "é"; in the second "z" follows, which cannot, so the lone byte is shown as \xc3.
    cli::out() << cli::Red("x") << " v\x1b[2J\n" << "caf\xc3" << "\xa9 " << std::string("\xc3") << "z\n";
    // The stream may hold text back, so it is flushed before the capture ends.
    cli::out().flush();
    EXPECT_EQ(captured(), "\x1b[31mx\x1b[0m v\\x1b[2J\ncaf\u00e9 \\xc3z\n");

    // The command's product goes out byte for byte.
    ::testing::internal::CaptureStdout();
    // These 8 bytes include an escape sequence and an invalid byte, and both must come through
    // unchanged.
    cli::writeData(std::string_view("\x1b]0;t\a\xff\n", 8));
    EXPECT_EQ(captured(), std::string("\x1b]0;t\a\xff\n", 8));
}

// Text written without the stream is escaped as the stream escapes it, and
// follows a character the stream holds cut.
TEST_F(OutputTest, TextWrittenBesideTheStreamKeepsItsEscapesAndOrder) {
    ::testing::internal::CaptureStdout();
    terminal::writeOut("a\x1b[2Jb c\n");
    // The stream has to keep the lone \xc3 back. The \xa9 written beside it then completes the
    // character, so the two ways of writing must share the held byte.
    cli::out() << "caf\xc3";
    terminal::writeOut("\xa9\n");
    terminal::flushOut();
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a\\x1b[2Jb c\ncaf\u00e9\n");
}

// Cells are checked several bytes at a time: a byte that does not print as it
// is stops the plain run wherever it stands.
TEST(Output, PlainTextPrefixAtEveryOffset) {
    // The NUL is built with a count because a literal "\0" would turn into an empty string.
    for (const std::string& stop :
         std::vector<std::string>{"\x1b", "\t", std::string(1, '\0'), "\x1f", "\x7f", "\x80", "\xc3\xa9", "\xff"}) {
        // Offsets 0 to 19 put the stopping byte at each place within a group of eight, twice over,
        // and in the shorter rest after it.
        for (size_t n = 0; n < 20; ++n) {
            // '~' is 0x7e, the last printable ASCII character and the neighbour of 0x7f, one of
            // the stopping bytes, so a limit that is off by one shows on either side.
            std::string s = std::string(n, '~') + stop + "  after";
            EXPECT_EQ(cli::plainTextPrefix(s), n) << n;
        }
    }
    EXPECT_EQ(cli::plainTextPrefix(" !\"09AZaz{|}~ and more than eight"), 33u);
    EXPECT_EQ(cli::plainTextPrefix(""), 0u);
}

// The table comes out as the tab-stop layout of its escaped cells, whatever
// mix of plain, coloured, wide and escaped cells and row lengths it has, and
// however many pieces a long table is written in.
TEST_F(OutputTest, TableIsTheTabbedLayoutOfItsCells) {
    // Pairs a cell as it is given with the exact text expected for it, worked out by hand and not
    // by the code under test.
    struct Cell {
        cli::Styled in;
        std::string shown;  // with colour on
    };
    const std::vector<Cell> cells = {
        {"web", "web"},
        {cli::Green("running"), "\x1b[32mrunning\x1b[0m"},
        {"a" + cli::Red("b") + "c", "a\x1b[31mb\x1b[0mc"},
        {"\u2713 caf\u00e9", "\u2713 caf\u00e9"},
        {"tab\there and\x1b]0;t\a", "tab\\there and\\x1b]0;t\\x07"},
        {"own\x1b[31mcodes\x1b[0m", "own\\x1b[31mcodes\\x1b[0m"},
        {"twelve chars\x1b[8m", "twelve chars\\x1b[8m"},
        {"", ""},
        {"a much longer cell than the others, past sixteen bytes", "a much longer cell than the others, past sixteen bytes"},
    };
    std::vector<cli::Row> rows;
    // The expected table is first built as lines with tabs between the cells and then aligned in
    // one call, independently of PrintTable.
    std::string tabbed = "\x1b[1mNAME\tSTATUS\tNOTE\x1b[0m\n";
    for (size_t i = 0; i < 3000; ++i) {
        cli::Row row;
        std::string line;
        // Row lengths repeat as 1, 4, 3, 2, so many rows are shorter or longer than the three
        // headers. The cell index mixes row and column: row 1 takes cells 5, 8, 2 and 5 of the
        // nine.
        for (size_t j = 0; j < 1 + (i * 7) % 4; ++j) {
            const Cell& c = cells[(i * 5 + j * 3) % cells.size()];
            row.push_back(c.in);
            line += (j ? "\t" : "") + c.shown;
        }
        // Every 97th row, starting with the first, is emptied. It prints as a blank line, which
        // ends the run of aligned rows.
        if (i % 97 == 0) row.clear(), line.clear();
        rows.push_back(row);
        tabbed += line + "\n";
    }
    std::string want = cli::alignColumns(tabbed, 2);
    // Makes sure the table exceeds 131072 bytes; with shorter cells or fewer rows it might no
    // longer be written in more than one piece.
    ASSERT_GT(want.size(), 1u << 17);
    EXPECT_EQ(table({"NAME", "STATUS", "NOTE"}, rows), want);
}

TEST_F(OutputTest, JsonAndYamlForms) {
    // In the structured forms the headers become lower-case keys. A cell beyond the headers,
    // "extra" here, is dropped, and a short row leaves the missing key out.
    cli::globals().outputFormat = "json";
    // Colours on, yet no escape code reaches the structured forms.
    EXPECT_EQ(table({"NAME", "STATUS"}, {{cli::Bold("web"), cli::ColorStatus("running"), "extra"}, {"db"}}),
              "[\n  {\n    \"name\": \"web\",\n    \"status\": \"running\"\n  },\n"
              "  {\n    \"name\": \"db\"\n  }\n]\n");
    // A table without rows is null in JSON but [] in YAML.
    EXPECT_EQ(table({"NAME"}, {}), "null\n");
    cli::globals().outputFormat = "yaml";
    EXPECT_EQ(table({"STATUS"}, {{cli::Red("failed")}}), "- status: failed\n");
    cli::globals().noColor = true;
    // NAME and Name both become "name", and the later cell wins, so the first column's "a" is
    // gone.
    EXPECT_EQ(table({"NAME", "Name", "STATUS"}, {{"a", "b", "running"}}), "- name: b\n  status: running\n");
    EXPECT_EQ(table({"NAME"}, {}), "[]\n");
}

}  // namespace
