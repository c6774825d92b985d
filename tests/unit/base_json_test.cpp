/*
 * Pins the exact text that json::dump writes, what json::parse accepts and refuses, and how
 * json::Record turns a field table into both directions of that traffic. The dump tests build a
 * Value and compare bytes; the parse tests feed text and look at the resulting tree or the Error
 * message. The record tests share two structs, Part and Sample, and the tables kPart and kSample,
 * where kSample hands Part members on to kPart. Text written by a record is checked against the
 * dump of the same record encoded as a Value, then read back by both decode and parse and written
 * again.
 */
#include "base/json.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/error.h"
#include "base/json_record.h"
#include "base/text.h"

namespace zaro {
namespace {

struct DumpCase {
    const char* name;
    Value value;
    int indent;
    std::string want;
};

TEST(JsonDump, ExactBytes) {
    const DumpCase cases[] = {
        {"null", Value(), 2, "null"},
        {"empty array", Value::array(), 2, "[]"},
        {"empty object", Value::object(), 2, "{}"},
        {"compact", Value::object().set("a", 1).set("b", Value::array({1, 2})), 0, R"({"a":1,"b":[1,2]})"},
        {"declared order kept", Value::object().set("z", true).set("a", false), 0, R"({"z":true,"a":false})"},
        {"set replaces in place", Value::object().set("a", 1).set("b", 2).set("a", 3), 0, R"({"a":3,"b":2})"},
        {"indented", Value::object().set("a", 1).set("b", Value::array({1, "x"})).set("c", Value::object()), 2,
         "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"c\": {}\n}"},
        {"nested indent 4", Value::array({Value::object().set("k", Value())}), 4, "[\n    {\n        \"k\": null\n    }\n]"},
        {"html escapes", Value("<a href=\"x\">&</a>"), 0, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"control characters", Value(std::string("\n\r\t\b\f\x01\x1f\\", 8)), 0, R"("\n\r\t\u0008\u000c\u0001\u001f\\")"},
        {"line separators", Value("a\u2028b\u2029c"), 0, R"("a\u2028b\u2029c")"},
        {"utf-8 kept", Value("h\u00e9 \u2713 \U0001F600"), 0, "\"h\u00e9 \u2713 \U0001F600\""},
        {"invalid utf-8", Value(std::string("a\xff\xc3(b\xed\xa0\x80", 8)), 0, R"("a\ufffd\ufffd(b\ufffd\ufffd\ufffd")"},
        {"del kept", Value("\x7f"), 0, "\"\x7f\""},
        {"ints", Value::array({0, -1, std::int64_t(INT64_MIN), std::uint64_t(UINT64_MAX)}), 0,
         "[0,-1,-9223372036854775808,18446744073709551615]"},
        {"doubles", Value::array({1.0, 0.1, -2.5, 1e20, 1e21, 1e-6, 1e-7, 123456789.125, 0.0, 1.5e300}), 0,
         "[1,0.1,-2.5,100000000000000000000,1e+21,0.000001,1e-7,123456789.125,0,1.5e+300]"},
    };
    // The case name goes into the failure message, since many of the expected strings look alike.
    for (const auto& c : cases) EXPECT_EQ(json::dump(c.value, c.indent), c.want) << c.name;
}

// The newline is the third argument and is off by default, so callers that embed the text in
// something larger get none.
TEST(JsonDump, TrailingNewlineOnlyWhenAsked) {
    EXPECT_EQ(json::dump(Value::object().set("a", "b"), 2, true), "{\n  \"a\": \"b\"\n}\n");
    EXPECT_EQ(json::dump(Value::object().set("a", "b"), 2), "{\n  \"a\": \"b\"\n}");
}

// Byte order puts "B" (0x42) before "a" (0x61) and the two-byte é (0xc3 0xa9) after the ASCII
// letters. An ordinary object keeps the order of its set calls until sortKeys is called on it.
TEST(JsonDump, SortedObjectOrdersKeysByBytes) {
    std::map<std::string, int> m{{"b", 1}, {"B", 2}, {"a", 3}, {"\xc3\xa9", 4}};
    EXPECT_EQ(json::dump(Value::sortedObject(m), 0), "{\"B\":2,\"a\":3,\"b\":1,\"\xc3\xa9\":4}");
    Value v = Value::object().set("b", 1).set("a", 2);
    EXPECT_EQ(json::dump(v.sortKeys(), 0), R"({"a":2,"b":1})");
}

// A record appended at its depth reads exactly as it does inside the whole document.
TEST(JsonDump, AppendAtDepthMatchesTheWholeDocument) {
    // The value holds a list, an object inside that list and an empty object, so a wrong starting
    // depth shows up in inner lines and in closing brackets alike.
    Value inner = Value::object().set("a", Value::array({1, Value::object().set("b", "x")})).set("c", Value::object());
    for (int indent : {0, 2, 4}) {
        std::string whole = json::dump(Value::object().set("k", inner), indent);
        // This is by hand what dump writes before the value of "k": with indent 2 it is "{", a
        // newline, two spaces and the key. With indent 0 there is neither a newline nor a space
        // after the colon.
        std::string out = indent ? "{\n" + std::string(indent, ' ') + "\"k\": " : "{\"k\":";
        // The 1 is the depth at which the value stands. It moves the value's later lines and its
        // closing bracket, not its first character, which continues the line of the key.
        json::appendDump(out, inner, indent, 1);
        out += indent ? "\n}" : "}";
        EXPECT_EQ(out, whole) << indent;
    }
}

// JSON has no way to write infinity, so dump throws instead of producing text that no parser would
// take back.
TEST(JsonDump, NonFiniteNumberIsAnError) {
    EXPECT_THROW(json::dump(Value(std::numeric_limits<double>::infinity())), Error);
}

TEST(JsonParse, RoundTripAndErrors) {
    // The members come back as "a" then "b" because nlohmann::json keeps object keys sorted by
    // default. 18446744073709551615 is the largest uint64 and has to stay an unsigned integer:
    // passed through a double it would lose its last digits.
    auto j = json::parse(R"({"b":[1,2.5,"x",null,true],"a":{"c":18446744073709551615}})");
    EXPECT_EQ(json::dump(Value::fromJson(j), 0), R"({"a":{"c":18446744073709551615},"b":[1,2.5,"x",null,true]})");
    try {
        json::parse("{\"a\": }");
        FAIL() << "no error";
    } catch (const Error& e) {
        // rfind with position 0 can match only at the start, so this checks the prefix and leaves
        // the parser's own detail after it free.
        EXPECT_EQ(std::string(e.what()).rfind("invalid JSON: ", 0), 0u) << e.what();
    }
    EXPECT_THROW(json::parse(""), Error);
    // A number too large for a double is refused like any other bad input (found by fuzzing).
    EXPECT_THROW(json::parse("1e999"), Error);
}

// n levels: open repeated n times around inner, then close n times.
std::string nested(int n, std::string_view open, std::string_view inner, std::string_view close) {
    // For example, nested(2, "[", "1", "]") gives "[[1]]". The depth of the result is n times the
    // brackets in open, plus whatever inner opens.
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += inner;
    for (int i = 0; i < n; ++i) s += close;
    return s;
}

// Lists and objects count alike towards one bound. 255 objects around "{}" make 256 levels and
// pass, and 256 around "{}" make 257 and fail. The mixed text opens two levels per repeat, so 128
// repeats reach 256, and one more list around them goes over. Brackets inside strings and keys do
// not count.
TEST(JsonParse, NestingIsBounded) {
    const int max = 256;
    const std::string deep = "invalid JSON: nested deeper than 256 levels";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: parsed
    };
    const Case cases[] = {
        {"arrays just under", nested(max - 1, "[", "1", "]"), ""},
        {"arrays at the bound", nested(max, "[", "", "]"), ""},
        {"arrays over", nested(max + 1, "[", "", "]"), deep},
        {"objects just under", nested(max - 1, R"({"a":)", "1", "}"), ""},
        {"objects at the bound", nested(max - 1, R"({"a":)", "{}", "}"), ""},
        {"objects over", nested(max, R"({"a":)", "{}", "}"), deep},
        {"mixed at the bound", nested(max / 2, R"([{"a":)", "0", "}]"), ""},
        {"mixed over", "[" + nested(max / 2, R"({"a":[)", "", "]}") + "]", deep},
        // Depth is of what is open, not of what was opened: siblings each go to the bound.
        {"siblings at the bound", "[" + nested(max - 1, "[", "", "]") + "," + nested(max - 1, "[", "", "]") + "]", ""},
        {"brackets inside strings", nested(max, "[", "\"" + std::string(10000, '[') + "{\\\"\"", "]"), ""},
        {"brackets inside keys", nested(max, R"({"[[[{{{":)", "null", "}"), ""},
        // Far over: refused at the first level too many, not after reading it all.
        {"four million levels", nested(4000000, "[", "", "]"), deep},
        {"unclosed, over", std::string(300, '['), deep},
        {"unclosed, under", std::string(200, '['), "invalid JSON: parse error"},
    };
    for (const auto& c : cases) {
        // A callback that accepts everything must change neither the bound nor the message, so
        // each text is parsed both ways.
        for (bool withCallback : {false, true}) {
            const std::string what = std::string(c.name) + (withCallback ? " (callback)" : "");
            try {
                withCallback ? json::parse(c.text, [](int, nlohmann::json::parse_event_t, nlohmann::json&) { return true; })
                             : json::parse(c.text);
                // Reached only when parse returned, so a case that names an error fails here.
                EXPECT_EQ(c.error, "") << what;
            } catch (const Error& e) {
                EXPECT_NE(c.error, "") << what << ": " << e.what();
                // Only the start of the message is compared, as a parse error goes on with
                // details. The check for an empty string comes first because every message starts
                // with an empty prefix.
                EXPECT_TRUE(!c.error.empty() && text::startsWith(e.what(), c.error)) << what << ": " << e.what();
            }
        }
    }
    // The tree comes out whole at the bound.
    nlohmann::json j = json::parse(nested(max, "[", "7", "]"));
    // The loop takes 255 steps into 256 lists, which leaves the innermost one, [7]. Assigning a
    // child to its own parent works because nlohmann's operator= takes its argument by value, so
    // the child is copied out before the old tree is released.
    for (int i = 1; i < max; ++i) j = j.at(0);
    EXPECT_EQ(j, nlohmann::json::array({7}));
}

TEST(JsonParse, CallbackLeavesOutWhatItRefuses) {
    using Ev = nlohmann::json::parse_event_t;
    // Members of the top-level object are reported at depth 1. Refusing the key takes its whole
    // value along, including the nested "y" list, and no null is left in its place.
    auto j = json::parse(R"({"keep":[1,{"x":2}],"drop":{"y":[3]}})", [](int depth, Ev ev, nlohmann::json& v) {
        return !(depth == 1 && ev == Ev::key && v == "drop");
    });
    EXPECT_EQ(j.dump(), R"({"keep":[1,{"x":2}]})");
    // A top-level value left out reads as null.
    EXPECT_TRUE(json::parse("[1,2]", [](int, Ev, nlohmann::json&) { return false; }).is_null());
    // A container refused at its end, or a value refused as it is met, goes
    // from its list or object and leaves its neighbours; whatever else is
    // refused, the depths the callback sees are the nesting of the value.
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {R"([{"a":1},{"drop":1},{"b":2}])", R"([{"a":1},{"b":2}])"},
        {R"({"x":{"drop":1},"y":{"c":3},"z":[{"drop":0},4]})", R"({"y":{"c":3},"z":[4]})"},
        {R"([[5,"drop"],{"k":"drop","m":6}])", R"([[5],{"m":6}])"},
    };
    for (const auto& c : cases) {
        std::vector<int> depths;
        // Two kinds of refusal are mixed: an object is judged at its end, when its members are
        // known, and a plain value as soon as it is met. In the third text the value "drop" is
        // refused first, so "k" is already gone when its object ends, and that object stays as
        // {"m":6}.
        auto got = json::parse(c.text, [&](int depth, Ev ev, nlohmann::json& v) {
            depths.push_back(depth);
            if (ev == Ev::object_end) return !v.contains("drop");
            return !(ev == Ev::value && v == "drop");
        });
        EXPECT_EQ(got.dump(), c.want) << c.text;
        // The outermost container is reported at depth 0. A depth that was lowered twice for a
        // refused container would go below zero and fail here.
        EXPECT_EQ(*std::min_element(depths.begin(), depths.end()), 0) << c.text;
    }
}

// The result is a pointer so that a member holding null can be told from an absent one: "a" gives
// a pointer to null, "c" gives nullptr. An empty string is a key like any other.
TEST(JsonParse, MemberOnlyOfAnObject) {
    auto doc = json::parse(R"({"a": null, "b": {"c": 1}, "": 2})");
    ASSERT_NE(json::member(doc, "a"), nullptr);
    EXPECT_TRUE(json::member(doc, "a")->is_null());
    EXPECT_EQ(*json::member(*json::member(doc, "b"), "c"), 1);
    EXPECT_EQ(*json::member(doc, ""), 2);
    EXPECT_EQ(json::member(doc, "c"), nullptr);  // only a member of this level
    for (const char* other : {"[{\"a\": 1}]", "\"a\"", "null", "1"})
        EXPECT_EQ(json::member(json::parse(other), "a"), nullptr) << other;
}

// find reports a missing key with nullptr, while reading a value as the wrong kind throws. A
// negative integer counts as the wrong kind for asUint, so -1 never wraps round to a huge number.
TEST(Value, AccessorsCheckKind) {
    Value v = Value::object().set("n", 5).set("s", "x");
    EXPECT_EQ(v.find("n")->asInt(), 5);
    EXPECT_EQ(v.find("s")->asString(), "x");
    EXPECT_EQ(v.find("missing"), nullptr);
    EXPECT_THROW(v.find("s")->asInt(), Error);
    EXPECT_THROW(Value(-1).asUint(), Error);
    EXPECT_EQ(Value::arrayOf(std::vector<std::string>{"a", "b"}), Value::array({"a", "b"}));
}

// ---- records from one field table ----

struct Part {
    std::string name;
    std::int64_t size = 0;
};

// Between them the members cover the kinds of field a table can describe here: scalars, times, a
// duration, lists, maps, an optional list, and Part alone, optional, in a list and by name.
struct Sample {
    std::string text, note;
    std::int64_t count = 0;
    std::uint64_t version = 0;
    double ratio = 0;
    bool on = false;
    time::Time at, seen;
    std::chrono::nanoseconds took{0};
    std::vector<std::string> tags;
    std::map<std::string, std::string> labels;
    std::optional<std::vector<std::string>> allowed;
    Part main;
    std::optional<Part> spare;
    std::vector<Part> parts;
    std::map<std::string, Part> byName;
};

// The record holds a function instead of a finished table, which lets constinit hold: nothing runs
// at start-up and the table is made on first use. kSample refers to this object while it is itself
// being initialized, so kPart has to be usable by then.
constinit const json::Record<Part> kPart("part", [] {
    return json::Record<Part>::table({
        {"name", &Part::name},
        {"size", &Part::size, json::Empty::Omit},
    });
});

// Built at once, as a function-local static table is.
const json::Record<Sample> kSample("sample", {
    {"text", &Sample::text},
    {"note", &Sample::note, json::Empty::Omit},
    {"count", &Sample::count},
    {"version", &Sample::version},
    {"ratio", &Sample::ratio},
    {"on", &Sample::on},
    {"at", &Sample::at},
    {"seen", &Sample::seen, json::utcTime},
    {"took", &Sample::took},
    {"tags", &Sample::tags, json::Empty::Omit},
    {"labels", &Sample::labels, json::Empty::Omit},
    {"allowed", &Sample::allowed},
    {"main", &Sample::main, kPart},
    {"spare", &Sample::spare, kPart, json::Empty::Omit},
    {"parts", &Sample::parts, kPart, json::Empty::Null},
    {"by_name", &Sample::byName, kPart},
});

// Some members are empty on purpose. allowed is present but has no elements, which must read []
// and not null, and the sizes of main, "p2" and "a" are 0, which kPart leaves out.
Sample fullSample() {
    Sample s;
    s.text = "a <b>";
    s.note = "n";
    s.count = -3;
    s.version = UINT64_MAX;
    s.ratio = 0.25;
    s.on = true;
    s.at = time::parseRFC3339("2026-01-02T03:04:05.5+01:00");
    // The same instant as at, yet written differently: at keeps its +01:00 offset, while seen goes
    // through json::utcTime and comes out an hour earlier on the clock with a Z.
    s.seen = s.at;
    // Durations are written as a count of nanoseconds, so 1500 ms appears as 1500000000.
    s.took = std::chrono::milliseconds(1500);
    s.tags = {"x", "y"};
    s.labels = {{"z", "1"}, {"a", "2"}};
    s.allowed = std::vector<std::string>{};
    s.main = {"m", 0};
    s.spare = Part{"s", 2};
    s.parts = {{"p1", 1}, {"p2", 0}};
    s.byName = {{"b", {"b", 5}}, {"a", {"a", 0}}};
    return s;
}

// The empty members: written, left out, or null as the table says.
// A table built on first use is built once, whichever of the threads that
// first use it at the same time gets there first, and each sees it whole.
constinit const json::Record<Part> kRaced("raced", [] {
    return json::Record<Part>::table({
        {"name", &Part::name},
        {"size", &Part::size},
    });
});

// No other test uses kRaced, because an earlier use would build the table before the threads start
// and leave nothing to race for.
TEST(JsonRecord, TableBuiltOnFirstUseOnceAcrossThreads) {
    std::vector<std::string> seen(16);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            // Each thread counts itself in and spins until all 16 have arrived, so that their
            // first uses of the table fall as close together as possible.
            ready.fetch_add(1);
            while (ready.load() < static_cast<int>(seen.size())) {
            }
            // The vector already has its full size and each thread writes only its own element, so
            // the results need no lock. They are read only after the joins.
            seen[i] = kRaced.dump(Part{"p", 7}, 0);
        });
    for (auto& t : threads) t.join();
    for (const auto& text : seen) EXPECT_EQ(text, R"({"name":"p","size":7})");
    EXPECT_THROW(kRaced.decode(json::parse("[1]")), Error);  // named: still refused unless an object
}

TEST(JsonRecord, WritesInTableOrderWithItsOmissions) {
    EXPECT_EQ(kSample.dump(fullSample(), 0),
              R"({"text":"a \u003cb\u003e","note":"n","count":-3,"version":18446744073709551615,"ratio":0.25,"on":true,)"
              R"("at":"2026-01-02T03:04:05.5+01:00","seen":"2026-01-02T02:04:05.5Z","took":1500000000,"tags":["x","y"],)"
              R"("labels":{"a":"2","z":"1"},"allowed":[],"main":{"name":"m"},"spare":{"name":"s","size":2},)"
              R"("parts":[{"name":"p1","size":1},{"name":"p2"}],"by_name":{"a":{"name":"a"},"b":{"name":"b","size":5}}})");
    // A default Sample shows the three treatments of an empty member. note, tags, labels and spare
    // are left out, parts and the absent allowed are null, and the rest are written as they are,
    // such as "by_name":{}.
    EXPECT_EQ(kSample.dump(Sample{}, 0),
              R"({"text":"","count":0,"version":0,"ratio":0,"on":false,"at":"0001-01-01T00:00:00Z",)"
              R"("seen":"0001-01-01T00:00:00Z","took":0,"allowed":null,"main":{"name":""},"parts":null,"by_name":{}})");
}

// The text written a record at a time is the text of the whole Value, at
// every indent and depth, and what it writes reads back to the same text.
TEST(JsonRecord, TextMatchesTheValueAndReadsBack) {
    for (const Sample& s : {fullSample(), Sample{}}) {
        for (int indent : {0, 2, 4}) {
            std::string text = kSample.dump(s, indent);
            EXPECT_EQ(text, json::dump(kSample.encode(s), indent)) << indent;
            // Reading goes two ways, decode from a parsed tree and parse straight from the text,
            // and both must give back a record that writes the same text.
            EXPECT_EQ(kSample.dump(kSample.decode(json::parse(text)), indent), text) << indent;
            EXPECT_EQ(kSample.dump(kSample.parse(text), indent), text) << indent;
            // append adds to text that is already there, so the string starts with the list's
            // bracket. For the indented form the expected text is put together by taking that
            // bracket off again and adding the newline and one level of indent that belong before
            // the element.
            std::string nested = "[";
            kSample.append(nested, s, indent, 1);
            EXPECT_EQ(json::dump(Value::array({kSample.encode(s)}), indent),
                      indent ? "[\n" + std::string(indent, ' ') + nested.substr(1) + "\n]" : nested + "]");
        }
    }
}

// Both readers must give the same message, compared in full. It names the innermost field and not
// the path to it: a bad size inside main reads "size: ...". An element of a list or map has no
// field of its own, so it is named after its record, "part".
TEST(JsonRecord, ReadErrorsNameTheMember) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"[]", "sample: expected an object"},
        {R"({"text":1})", "text: expected a string"},
        {R"({"count":1.5})", "count: expected an integer"},
        {R"({"version":-1})", "version: expected an unsigned integer"},
        {R"({"ratio":"x"})", "ratio: expected a number"},
        {R"({"on":"yes"})", "on: expected a boolean"},
        {R"({"at":5})", "at: expected a string"},
        {R"({"tags":"x"})", "tags: expected a list"},
        {R"({"labels":[]})", "labels: expected an object"},
        {R"({"labels":{"a":1}})", "labels: expected string values"},
        {R"({"main":[]})", "main: expected an object"},
        {R"({"main":{"size":"x"}})", "size: expected an integer"},
        {R"({"parts":{}})", "parts: expected an array"},
        {R"({"parts":[1]})", "part: expected an object"},
        {R"({"by_name":[]})", "by_name: expected an object"},
        {R"({"by_name":{"a":null}})", "part: expected an object"},
    };
    for (const auto& c : cases) {
        for (bool streamed : {false, true}) {
            try {
                streamed ? kSample.parse(c.text) : kSample.decode(json::parse(c.text));
                // Reached only when nothing was thrown. ADD_FAILURE records the miss and lets the
                // remaining cases run.
                ADD_FAILURE() << c.text;
            } catch (const Error& e) {
                EXPECT_EQ(std::string(e.what()), c.error) << c.text << (streamed ? " (parse)" : "");
            }
        }
    }
    // Missing and null members read as empty; absent optionals stay absent.
    Sample s = kSample.parse(R"({"text":null,"allowed":null,"spare":null,"parts":null,"unknown":[1]})");
    // Comparing the written text covers every field at once. The unknown member, a list, must be
    // skipped without an error.
    EXPECT_EQ(kSample.dump(s, 0), kSample.dump(Sample{}, 0));
    EXPECT_FALSE(s.allowed);
    EXPECT_FALSE(s.spare);
}

}  // namespace
}  // namespace zaro
