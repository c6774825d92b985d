// Audit log readers: the time bounds, the action filter, the signature rule
// and the counts of verify, with lines a tamperer would leave behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "audit/audit.h"
#include "base/error.h"
#include "base/json.h"

using namespace zaro;

namespace {

// Checks the audit log code with fixed tables and temporary log files, often by comparing two
// routes to the same answer. The file tests write a log under the system's temporary directory,
// with the process id in its name, read it through the search, verify, tail, stats, export or view
// functions, and remove it. The parser tests hold the direct reader against the full JSON reader,
// and the search test works out its expected matches by parsing each line whole. Each test makes
// its own data, so they can run in any order.
TEST(AuditTime, ParseDuration) {
    time::Time now = time::parseRFC3339("2026-03-10T12:00:00Z");
    // An empty want marks text that must be refused. Ages count back from now, so "-1d" lies a day
    // ahead. "1.5d" gives the same instant as "24h", 9 March at noon: only the whole days count. A
    // plain date is midnight UTC and ignores now.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"7d", "2026-03-03T12:00:00Z"},    {"1.5d", "2026-03-09T12:00:00Z"}, {"24h", "2026-03-09T12:00:00Z"},
        {"90m", "2026-03-10T10:30:00Z"},   {"1h30m", "2026-03-10T10:30:00Z"}, {"2024-01-15", "2024-01-15T00:00:00Z"},
        {"-1d", "2026-03-11T12:00:00Z"},   {"xd", ""},                        {"abc", ""},
        {"2024-13-01", ""},                {"", ""},
    };
    for (const auto& c : cases) {
        if (c.want.empty()) {
            try {
                audit::parseDuration(c.in, now);
                ADD_FAILURE() << c.in;
            } catch (const Error& e) {
                // The message quotes the input as given, even when it is empty, and names both
                // accepted forms.
                EXPECT_EQ(std::string(e.what()), "cannot parse \"" + c.in + "\" as duration or date");
            }
            continue;
        }
        EXPECT_EQ(audit::parseDuration(c.in, now), time::parseRFC3339(c.want)) << c.in;
    }
    // The stamp's own wall clock, as the time library writes it; text that
    // is not a stamp unchanged.
    for (std::string ts : {"2026-03-10T12:00:00.5+02:00", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999-23:59",
                           "2024-02-29T00:00:00+14:00", "2026-03-10T12:00:00,5Z", "1970-01-01T00:00:00-00:30"})
        EXPECT_EQ(audit::formatTimestamp(ts), time::format(time::parseRFC3339(ts), time::Layout::DateTimeSeconds)) << ts;
    // The loop above only compares with the time library, so this pins one literal: the +02:00
    // offset is not applied to the hour, and the half second is dropped.
    EXPECT_EQ(audit::formatTimestamp("2026-03-10T12:00:00.5+02:00"), "2026-03-10 12:00:00");
    // Each of these just misses being a stamp: 2023 has no 29 February, hour 24 is out of range,
    // and the fourth has no zone.
    for (std::string ts : {"yesterday", "2023-02-29T12:00:00Z", "2026-03-10T24:00:00Z", "2026-03-10T12:00:00", ""})
        EXPECT_EQ(audit::formatTimestamp(ts), ts);
}

// A filter matches the whole action or a leading part that ends at a dot. "containers.create"
// fails against "container" because an "s" follows where the dot should be, a longer filter never
// matches a shorter action, and case counts.
TEST(AuditFilter, MatchAction) {
    struct Case {
        std::string action, filter;
        bool want;
    } cases[] = {
        {"container", "container", true},
        {"container.create", "container", true},
        {"containers.create", "container", false},
        {"container", "container.create", false},
        {"Deploy", "deploy", false},
    };
    for (const auto& c : cases) EXPECT_EQ(audit::matchAction(c.action, c.filter), c.want) << c.action;
}

// The digest is a literal, so a change in the signed fields, their order or the key handling fails
// here even where signing and verifying still agree with each other. Such a change would also turn
// the signatures in existing logs invalid.
TEST(AuditSign, MatchesAnIndependentHMAC) {
    audit::Entry e;
    e.timestamp = "2026-01-02T03:04:05Z";
    e.id = "id1";
    e.user = "alice";
    e.uid = 1000;
    e.source = "cli";
    e.action = "deploy";
    e.resource = "web";
    e.command = "zaro deploy web";
    e.result = "success";
    // The signature leaves this field out: CountsEveryLine signs an entry with no error text,
    // writes it with some, and still counts it as valid.
    e.error = "not covered";
    EXPECT_EQ(audit::Logger{"k3y\n"}.signEntry(e), "4d9b60ba6edb1b66a1b819a3cfa6dbbc13dc067d65ea93339a48bd304ad60d25");
}

TEST(AuditVerify, CountsEveryLine) {
    auto path = std::filesystem::temp_directory_path() / ("zaro-audit-test-" + std::to_string(::getpid()));
    audit::Logger logger{"key"};
    audit::Entry e;
    e.timestamp = "2026-01-02T03:04:05Z";
    e.user = "alice";
    e.action = "deploy";
    e.result = "success";
    // Signed before the copies are made, so the changed entry below still carries the signature
    // computed for "success".
    e.signature = logger.signEntry(e);
    // Values are pasted in without JSON escaping, so they must hold no quote, backslash or control
    // byte. The id, source, resource and command are unset in the signed entry and absent from the
    // line, so the entry read back matches what was signed.
    auto line = [](audit::Entry x) {
        std::string s = "{\"timestamp\":\"" + x.timestamp + "\",\"user\":\"" + x.user + "\",\"uid\":0,\"action\":\"" +
                        x.action + "\",\"result\":\"" + x.result + "\"";
        if (!x.signature.empty()) s += ",\"signature\":\"" + x.signature + "\"";
        return s + ",\"error\":\"changed freely\"}";
    };
    audit::Entry changed = e;
    changed.result = "failure";
    audit::Entry upper = e;
    // Uppercase hex stands for the same digest but must still count as tampered, since the
    // signature is compared as exact text. The cast is needed because toupper is undefined for a
    // negative char.
    for (auto& c : upper.signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Its result is altered too, yet with no signature to check it is counted as unsigned, not as
    // tampered.
    audit::Entry stripped = changed;
    stripped.signature.clear();
    std::ofstream(path) << "\n  " << line(e) << "\n" << line(changed) << "\n" << line(upper) << "\n"
                        << line(stripped) << "\n{\"timestamp\": \"cut short\n{\"uid\":\"x\"}\n\n";
    auto c = audit::Verify(path.string(), "key");
    // The total covers readable entries only: 1 valid, 2 tampered (changed and upper) and 1
    // unsigned make 4. The cut line and the one with a text uid are counted apart as unreadable.
    // Blank lines count nowhere, and the leading spaces before the first entry do no harm.
    EXPECT_EQ(c.total, 4);
    EXPECT_EQ(c.valid, 1);
    EXPECT_EQ(c.tampered, 2);
    EXPECT_EQ(c.unsigned_, 1);
    EXPECT_EQ(c.unreadable, 2);

    audit::Filter f;
    f.limit = 2;
    EXPECT_EQ(audit::Search(path.string(), f).size(), 2u);
    f = {};
    f.result = "failure";
    // The changed and the stripped line both match: a search does not look at signatures.
    EXPECT_EQ(audit::Search(path.string(), f).size(), 2u);
    std::filesystem::remove(path);
    // A missing log is an empty result for a search, but verify must throw: counts of zero could
    // be mistaken for a log in which nothing was altered.
    EXPECT_TRUE(audit::Search(path.string(), {}).empty());
    EXPECT_THROW(audit::Verify(path.string(), "key"), Error);
}

TEST(AuditExport, StreamsTheBytesOfTheWholeReport) {
    auto path = std::filesystem::temp_directory_path() / ("zaro-audit-export-" + std::to_string(::getpid()));
    std::ofstream(path)
        << R"({"timestamp":"2026-01-02T00:00:00Z","id":"a","user":"ann","uid":7,"source":"cli","action":"deploy","resource":"web <1>","command":"zaro deploy","args":["x","y"],"result":"success"})"
        << "\nnot json\n"
        << R"({"timestamp":"2026-01-03T00:00:00Z","id":"b","user":"bob","uid":0,"source":"api","action":"container.create","command":"c\u0001","result":"failure","error":"boom"})"
        << "\n";
    // The report prints this object as it was given. It names user "x", though neither search
    // below filters by that user.
    const Value filters = Value::object().append("action", "").append("since", "").append("user", "x");
    // What the report was when it was built as one Value: entries null when none match.
    auto whole = [&](const audit::Filter& f, const std::string& generated) {
        // A fresh Value is null and becomes a list at the first push_back, which is how a search
        // without matches yields null entries here.
        Value list;
        auto entries = audit::Search(path.string(), f);
        for (const auto& e : entries) list.push_back(e.toValue());
        return json::dump(Value::object()
                              .append("entries", std::move(list))
                              .append("filters", filters)
                              .append("generated_at", generated)
                              .append("total_entries", static_cast<int64_t>(entries.size())),
                          2);
    };
    audit::Filter none;
    none.user = "nobody";
    for (const audit::Filter& f : {audit::Filter{}, none}) {
        std::string out;
        // The report arrives in pieces, so the callback appends. The return value is the number of
        // entries written, and the line that is not JSON is not among them.
        int64_t n = audit::exportReport(path.string(), f, filters, [&](std::string_view d) { out.append(d); });
        EXPECT_EQ(n, f.user.empty() ? 2 : 0);
        auto at = out.find("\"generated_at\": \"");
        ASSERT_NE(at, std::string::npos);
        // The export takes its own time, which the test can't know beforehand, so the stamp is cut
        // out of the output and put into the expected report. The 17 is the length of the text
        // searched for, up to and including the quote that opens the stamp. The assertion above
        // stops the test before a failed find is used as an offset.
        std::string generated = out.substr(at + 17, out.find('"', at + 17) - at - 17);
        EXPECT_EQ(out, whole(f, generated));
    }
    std::filesystem::remove(path);
}

// A line past the cap is unreadable wherever it stands (mid-file, across
// read pieces, at the end without a newline); one of exactly the cap is an
// entry. Tail and stats see the same entries as search.
TEST(AuditRead, LongLinesTailAndStats) {
    auto path = std::filesystem::temp_directory_path() / ("zaro-audit-long-" + std::to_string(::getpid()));
    // Pads the command until the line is exactly size bytes long, without its newline. The line
    // with an empty command already counts the closing quote and brace, so one of 80 bytes asked
    // to be 100 gets 20 fill characters. A size no larger than that leaves the line as it is.
    auto entry = [](const std::string& user, const std::string& ts, size_t size = 0) {
        std::string head =
            "{\"timestamp\":\"" + ts + "\",\"user\":\"" + user + "\",\"result\":\"success\",\"command\":\"";
        std::string line = head + "\"}";
        if (size > line.size()) line = head + std::string(size - line.size(), 'c') + "\"}";
        return line;
    };
    const size_t cap = audit::kMaxLineBytes;
    // The stamps are out of order on purpose of the checks below: the two overlong lines carry the
    // earliest and the latest, so reading either one would show up in the first or last time of
    // the stats.
    std::ofstream(path) << entry("u0", "2026-01-03T00:00:00Z") << "\n"
                        << entry("long", "2026-01-01T00:00:00Z", cap + 1) << "\n"
                        << entry("u1", "2026-01-02T00:00:00Z") << "\n"
                        << entry("exact", "2026-01-04T00:00:00Z", cap) << "\n"
                        << entry("u2", "2026-01-02T12:00:00Z") << "\n"
                        << entry("cut", "2026-01-05T00:00:00Z", 3 * cap);
    auto users = [](const std::vector<audit::Entry>& es) {
        std::string out;
        for (const auto& e : es) out += e.user + " ";
        return out;
    };
    // Matches keep the order of the file, not that of their stamps.
    EXPECT_EQ(users(audit::Search(path.string(), {})), "u0 u1 exact u2 ");
    auto c = audit::Verify(path.string(), "key");
    EXPECT_EQ(c.total, 4);
    EXPECT_EQ(c.unreadable, 2);
    // Tail counts readable entries back from the end and returns them oldest first. The unreadable
    // last line uses up none of the two, and asking for more than exist gives all four.
    EXPECT_EQ(users(audit::Tail(path.string(), 2)), "exact u2 ");
    EXPECT_EQ(users(audit::Tail(path.string(), 3)), "u1 exact u2 ");
    EXPECT_EQ(users(audit::Tail(path.string(), 10)), "u0 u1 exact u2 ");
    EXPECT_TRUE(audit::Tail(path.string(), 0).empty());
    auto st = audit::collectStats(path.string());
    EXPECT_EQ(st.total, 4);
    EXPECT_EQ(st.successes, 4);
    // First and last are the smallest and largest stamps, not those of the outer lines: u1 gives
    // the first though u0 stands above it, and "exact" gives the last though u2 follows it.
    EXPECT_EQ(st.first, "2026-01-02T00:00:00Z");
    EXPECT_EQ(st.last, "2026-01-04T00:00:00Z");
    EXPECT_EQ(st.users.size(), 4u);
    std::filesystem::remove(path);
    // Stats and tail treat a missing log as an empty one and do not throw.
    EXPECT_EQ(audit::collectStats(path.string()).total, 0);
    EXPECT_TRUE(audit::Tail(path.string(), 5).empty());
}

}  // namespace

namespace {

// Lines the direct reader takes and lines it hands to the full JSON reader
// must come out the same way either road.
TEST(AuditParse, LineForms) {
    // Where ok is false the other fields are not looked at. A repeated key takes its last value,
    // and null resets it: uid 5 followed by null ends as 0. A uid that overflows, has a fraction
    // or is quoted refuses the whole line instead of being clamped or converted. So do a leading
    // zero, a raw tab inside a string, text after the closing brace and a top-level array.
    struct Case {
        std::string line;
        bool ok;
        std::string user, command;
        int64_t uid;
    } cases[] = {
        {R"({"user":"a","uid":7,"command":"x \"q\" \\ \/ \t"})", true, "a", "x \"q\" \\ / \t", 7},
        {R"({"user":"\u00e9l\u00e8ve","uid":-3})", true, "élève", "", -3},
        {R"({"user":"é"})", true, "é", "", 0},
        {R"({"user":"a","extra":{"n":[1,2]},"uid":null})", true, "a", "", 0},
        {R"({"user":"a","user":"b"})", true, "b", "", 0},
        {R"({"user":"a","uid":5,"command":"c","user":null,"uid":null,"args":["x"],"args":null})", true, "", "c", 0},
        {R"({"uid":12345678901234567890123})", false, "", "", 0},
        {R"(  {"args":["x",null]}  )", true, "", "", 0},
        {R"({"uid":1.5})", false, "", "", 0},
        {R"({"uid":"7"})", false, "", "", 0},
        {R"({"user":5})", false, "", "", 0},
        {R"({"uid":01})", false, "", "", 0},
        {R"({"user":"a"} x)", false, "", "", 0},
        {R"({"user":"a")", false, "", "", 0},
        {"{\"user\":\"a\tb\"}", false, "", "", 0},
        {R"([1])", false, "", "", 0},
    };
    for (const auto& c : cases) {
        auto e = audit::parseEntry(c.line);
        // An assertion, because the entry is dereferenced below; a line that was rightly refused
        // has nothing more to compare.
        ASSERT_EQ(e.has_value(), c.ok) << c.line;
        if (!e) continue;
        EXPECT_EQ(e->user, c.user) << c.line;
        EXPECT_EQ(e->command, c.command) << c.line;
        EXPECT_EQ(e->uid, c.uid) << c.line;
    }
    // A null inside the list becomes an empty string, so the other arguments keep their positions.
    EXPECT_EQ(audit::parseEntry(R"({"args":["x",null]})")->args, (std::vector<std::string>{"x", ""}));
    // A key given again holds its last value, null included, either road.
    EXPECT_TRUE(audit::parseEntry(R"({"args":["x"],"args":null})")->args.empty());
}

// Fixes the order of the keys as well as their presence. The first line has no resource, args,
// error, source_ip, session_id, duration or signature, and toValue must leave those out when they
// are empty, not write them as empty values.
TEST(AuditParse, EntryWrittenWithItsOptionalKeysLeftOut) {
    // Read and written again, each line comes back byte for byte.
    for (const char* line :
         {R"({"timestamp":"T","id":"i","user":"u","uid":7,"source":"cli","action":"a.b","command":"c",)"
          R"("result":"success","hostname":"h"})",
          R"({"timestamp":"T","id":"i","user":"u","uid":7,"source":"cli","action":"a.b","resource":"r",)"
          R"("command":"c","args":["x","y"],"result":"success","error":"e","hostname":"h",)"
          R"("source_ip":"1.2.3.4","session_id":"s","duration":"1s","signature":"ff"})"}) {
        auto e = audit::parseEntryJson(line);
        ASSERT_TRUE(e) << line;
        EXPECT_EQ(json::dump(e->toValue(), 0), line);
    }
}

// Text is read several bytes at a time: whatever ends a plain run (a quote,
// an escape, a control, a byte outside ASCII) ends it at every offset, and
// both readers agree on the line.
TEST(AuditParse, PlainRunsEndAtEveryOffset) {
    // Some of these keep the line valid, such as the escapes and the two-byte letter. Others break
    // it: a raw control byte is not allowed in a JSON string, and the last one closes the string
    // early. The test states no verdict of its own, only that both readers reach the same one.
    for (std::string stop : {"\\\"", "\\n", "\\u0041", "\t", "\x01", "\x7f", "\xc3\xa9", "\xff", "\"x\":1"}) {
        // Twenty lengths of plain text move the stop through every position of a 16-byte block and
        // a little past it.
        for (size_t n = 0; n < 20; ++n) {
            std::string line = R"({"id":"x","command":")" + std::string(n, 'c') + stop + R"(tail","user":"u"})";
            auto fast = audit::parseEntry(line);
            auto full = audit::parseEntryJson(line);
            ASSERT_EQ(fast.has_value(), full.has_value()) << line;
            if (fast) {
                EXPECT_EQ(fast->toValue(), full->toValue()) << line;
            }
        }
    }
}

// A line of plain ASCII is read by the places of its quotes, found for the
// whole line at once: quotes on either side of every 64-byte boundary, lines
// around the longest so read, and broken lines come out as the full JSON
// reader reads them.
TEST(AuditParse, QuoteMappedLinesAgreeWithTheFullReader) {
    // The "#" is a placeholder for padding. Most forms are broken in one place, with a missing
    // brace, comma or closing quote, or one too many, so that a reader going by quote positions
    // must still check what stands between them.
    std::vector<std::string> forms = {
        R"({"id":"#","user":"u","uid":7,"args":["a","b"],"command":"c"})",
        R"({"id":"#","user":"u")",
        R"({"id":"#","user":"u"}")",
        R"({"id":"#","user":"u",})",
        R"({"id":"#" "user":"u"})",
        R"({"id":"#","user":"u":"v"})",
        R"({"id":"#","args":["a" "b"]})",
        R"({"id":"#","user":")",
        R"({"id":"#"} )",
        "{\"id\":\"#\",\"user\":\"\x7f\"}",
    };
    for (const std::string& form : forms) {
        // The id starts at byte 7, so its closing quote lands at 7 + n: 56 puts it on byte 63, the
        // last of the first 64-byte block, and 57 on byte 64, the first of the next. 120 and 121
        // do the same at 127 and 128.
        for (size_t n : {0, 1, 40, 50, 55, 56, 57, 62, 63, 64, 65, 119, 120, 121, 127, 128, 4060, 4070, 4080, 4100}) {
            std::string line = form;
            line.replace(line.find('#'), 1, std::string(n, 'p'));
            auto fast = audit::parseEntry(line);
            auto full = audit::parseEntryJson(line);
            ASSERT_EQ(fast.has_value(), full.has_value()) << line.size() << ": " << line.substr(0, 80);
            if (fast) {
                EXPECT_EQ(fast->toValue(), full->toValue()) << line.size();
            }
        }
    }
}

// A line is skipped unread only where it could not have matched: the same
// entries come back as from reading every line whole and testing it.
TEST(AuditSearch, SkippedLinesCouldNotHaveMatched) {
    auto path = std::filesystem::temp_directory_path() / ("zaro-audit-skip-" + std::to_string(::getpid()));
    std::vector<std::string> lines = {
        R"({"user":"web"})",
        R"({"a":"b","user":"web"})",
        R"({"user":"w\u0065b","action":"deploy"})",
        R"({"user":"webs","resource":"web","command":"say \"web\""})",
        R"({"user":"web","action":"containers.create","result":"failure"})",
        R"({"user":"web","action":"container","result":"failure"})",
        R"({"user":"web","action":"container.create","result":"fail\u0075re"})",
        R"({"user":"web","action":"container.create","resource":"x"} trailing)",
        R"({"id":"ok","action":"container.create","resource":"x"})",
        R"({"user":"web","uid":"not a number"})",
        R"({"user":"ops","command":"\"web\" \"container\""})",
    };
    // The same entry with the wanted text at every offset of a 16-byte block.
    for (size_t pad = 0; pad < 20; ++pad)
        lines.push_back(R"({"id":")" + std::string(pad, 'i') + R"(","user":"web","action":"container.create"})");
    std::ofstream out(path);
    for (const auto& l : lines) out << l << "\n";
    // Closing flushes the buffered lines; without it the searches below could see a shorter file.
    out.close();
    struct Case {
        std::string user, action, resource, result;
    } cases[] = {
        {"web", "", "", ""},         {"", "container", "", ""}, {"", "", "web", ""}, {"", "", "", "failure"},
        {"web", "container", "", "failure"}, {"webs", "", "web", ""}, {"", "container.create", "x", ""},
        {"ops", "", "", ""},         {"nobody", "", "", ""},
    };
    for (const auto& c : cases) {
        audit::Filter f;
        f.user = c.user;
        f.action = c.action;
        f.resource = c.resource;
        f.result = c.result;
        std::string want, got;
        // Works out the expected matches without skipping: each line is parsed whole, then tested.
        // An empty filter field lets everything through, the action goes by its dotted prefix, and
        // the other fields must be equal.
        for (const auto& l : lines) {
            auto e = audit::parseEntryJson(l);
            if (e && (c.user.empty() || e->user == c.user) && (c.action.empty() || audit::matchAction(e->action, c.action)) &&
                (c.resource.empty() || e->resource == c.resource) && (c.result.empty() || e->result == c.result))
                want += e->id + "/" + e->user + " ";
        }
        // Takes an Entry and an EntryView alike. Each field is copied into a string of its own, so
        // what is kept no longer depends on the view once the callback has returned.
        auto shown = [](const auto& e) {
            return std::string(e.timestamp) + "|" + std::string(e.user) + "|" + std::string(e.action) + "|" +
                   std::string(e.resource) + "|" + std::string(e.result) + "|" + std::string(e.command);
        };
        std::vector<std::string> entries;
        for (const auto& e : audit::Search(path.string(), f)) {
            got += e.id + "/" + e.user + " ";
            entries.push_back(shown(e));
        }
        EXPECT_EQ(got, want) << c.user << "|" << c.action << "|" << c.resource << "|" << c.result;
        // The table's reader sees the same matches, and read again from
        // any match's line on, the rest of them.
        std::vector<std::string> views;
        // Where the line of each match starts, in step with views, so that offsets[i] belongs to
        // views[i].
        std::vector<uint64_t> offsets;
        audit::Log log(path.string());
        audit::eachMatchView(log, f, 0, [&](const audit::EntryView& v, uint64_t at) {
            views.push_back(shown(v));
            offsets.push_back(at);
        });
        EXPECT_EQ(views, entries) << c.user << "|" << c.action << "|" << c.resource << "|" << c.result;
        // Starting at an offset includes the match on that very line: with three matches, reading
        // from the second offset gives the second and third.
        for (size_t i = 0; i < offsets.size(); ++i) {
            std::vector<std::string> rest;
            audit::eachMatchView(log, f, offsets[i], [&](const audit::EntryView& v, uint64_t) {
                rest.push_back(shown(v));
            });
            EXPECT_EQ(rest, std::vector<std::string>(views.begin() + static_cast<std::ptrdiff_t>(i), views.end()));
        }
        // Two empty results would agree as well, so every case but the one for "nobody" must have
        // matched something.
        if (c.user != "nobody") {
            EXPECT_NE(want, "") << c.user << "|" << c.action << "|" << c.resource;
        }
    }
    std::filesystem::remove(path);
}

// A log opened once is read whole each time from that one file, though it
// is renamed and a new log made at its name between the reads; a missing
// log is empty, a link that leads nowhere is a failure.
TEST(AuditSearch, AnOpenLogIsReadAgainAfterARotation) {
    auto path = std::filesystem::temp_directory_path() / ("zaro-audit-rotate-" + std::to_string(::getpid()));
    // Opening the stream empties a file already at that name or makes a new one, and leaving the
    // function closes it, so the lines are on file before the next read.
    auto write = [&](const std::vector<std::string>& users) {
        std::ofstream out(path);
        for (const auto& u : users) out << R"({"user":")" << u << R"(","action":"deploy"})" << "\n";
    };
    auto users = [](const audit::Log& log) {
        std::string got;
        audit::eachMatchView(log, {}, 0, [&](const audit::EntryView& v, uint64_t) { got += std::string(v.user) + " "; });
        return got;
    };
    write({"old1", "old2", "old3"});
    audit::Log log(path.string());
    // Each call starts at offset 0, so a second read of the same log begins at the top again and
    // not where the last one stopped.
    EXPECT_EQ(users(log), "old1 old2 old3 ");
    std::filesystem::rename(path, path.string() + ".1");
    write({"new"});
    EXPECT_EQ(users(log), "old1 old2 old3 ");
    // A log opened now goes by the name and finds the new file, while the earlier one still holds
    // the renamed file.
    EXPECT_EQ(users(audit::Log(path.string())), "new ");
    std::filesystem::remove(path.string() + ".1");
    std::filesystem::remove(path);

    // Opening a name that does not exist must not throw; missing() is how a caller tells this from
    // a log that is there but empty.
    audit::Log none(path.string());
    EXPECT_TRUE(none.missing());
    EXPECT_EQ(users(none), "");
    // Opening a dangling link fails with the same system error as a missing file, so the
    // constructor has to tell the two apart; otherwise a broken link would pass for an empty log.
    std::filesystem::create_symlink(path.string() + ".nowhere", path);
    EXPECT_THROW(audit::Log{path.string()}, Error);
    // Removes the link itself; its target was never created.
    std::filesystem::remove(path);
}

}  // namespace
