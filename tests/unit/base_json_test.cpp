#include "base/json.h"

#include <gtest/gtest.h>

#include "base/error.h"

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
    for (const auto& c : cases) EXPECT_EQ(json::dump(c.value, c.indent), c.want) << c.name;
}

TEST(JsonDump, TrailingNewlineOnlyWhenAsked) {
    EXPECT_EQ(json::dump(Value::object().set("a", "b"), 2, true), "{\n  \"a\": \"b\"\n}\n");
    EXPECT_EQ(json::dump(Value::object().set("a", "b"), 2), "{\n  \"a\": \"b\"\n}");
}

TEST(JsonDump, SortedObjectOrdersKeysByBytes) {
    std::map<std::string, int> m{{"b", 1}, {"B", 2}, {"a", 3}, {"\xc3\xa9", 4}};
    EXPECT_EQ(json::dump(Value::sortedObject(m), 0), "{\"B\":2,\"a\":3,\"b\":1,\"\xc3\xa9\":4}");
    Value v = Value::object().set("b", 1).set("a", 2);
    EXPECT_EQ(json::dump(v.sortKeys(), 0), R"({"a":2,"b":1})");
}

// A record appended at its depth reads exactly as it does inside the whole document.
TEST(JsonDump, AppendAtDepthMatchesTheWholeDocument) {
    Value inner = Value::object().set("a", Value::array({1, Value::object().set("b", "x")})).set("c", Value::object());
    for (int indent : {0, 2, 4}) {
        std::string whole = json::dump(Value::object().set("k", inner), indent);
        std::string out = indent ? "{\n" + std::string(indent, ' ') + "\"k\": " : "{\"k\":";
        json::appendDump(out, inner, indent, 1);
        out += indent ? "\n}" : "}";
        EXPECT_EQ(out, whole) << indent;
    }
}

TEST(JsonDump, NonFiniteNumberIsAnError) {
    EXPECT_THROW(json::dump(Value(std::numeric_limits<double>::infinity())), Error);
}

TEST(JsonParse, RoundTripAndErrors) {
    auto j = json::parse(R"({"b":[1,2.5,"x",null,true],"a":{"c":18446744073709551615}})");
    EXPECT_EQ(json::dump(Value::fromJson(j), 0), R"({"a":{"c":18446744073709551615},"b":[1,2.5,"x",null,true]})");
    try {
        json::parse("{\"a\": }");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("invalid JSON: ", 0), 0u) << e.what();
    }
    EXPECT_THROW(json::parse(""), Error);
    // A number too large for a double is refused like any other bad input (found by fuzzing).
    EXPECT_THROW(json::parse("1e999"), Error);
}

TEST(Value, AccessorsCheckKind) {
    Value v = Value::object().set("n", 5).set("s", "x");
    EXPECT_EQ(v.find("n")->asInt(), 5);
    EXPECT_EQ(v.find("s")->asString(), "x");
    EXPECT_EQ(v.find("missing"), nullptr);
    EXPECT_THROW(v.find("s")->asInt(), Error);
    EXPECT_THROW(Value(-1).asUint(), Error);
    EXPECT_EQ(Value::arrayOf(std::vector<std::string>{"a", "b"}), Value::array({"a", "b"}));
}

}  // namespace
}  // namespace zaro
