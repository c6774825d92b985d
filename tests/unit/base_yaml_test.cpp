/*
 * Checks the YAML writer and reader, both against exact text and against each other. The writer's
 * tests run tables of values through yaml::emit and compare the whole output; two of them also
 * feed that output to yaml::parse to see that the same strings or Value come back. The reader's
 * tests start from raw text and expect either a Value, converted from the parsed node by
 * yaml::toValue, or an Error whose message is pinned in full or in part. No test shares state with
 * another, so each can run alone.
 */
#include "base/yaml.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/text.h"

namespace zaro {
namespace {

// One string value and its written form. The wanted text holds the YAML quotes and backslashes
// themselves, so it is escaped twice here: a, tab, b is wanted as the six characters "a\tb",
// quotes included.
struct ScalarCase {
    std::string in;
    std::string want;  // as written after "k: "
};

// Strings that would read back as another type, or need escapes, are double
// quoted; strings a plain scalar cannot start or hold are single quoted.
TEST(YamlEmit, StringQuoting) {
    // Many rows are near misses of each other, so that neither too much nor too little is quoted:
    // 1:20 is quoted but 1.2.3 is not, "a: b" is but "a:b" is not, "a #b" is but "a#b" is not. The
    // NUL row gives its length, 4, because a std::string made from a plain literal would end
    // before the NUL.
    const ScalarCase cases[] = {
        {"plain", "plain"},
        {"two words", "two words"},
        {"", "\"\""},
        {"true", "\"true\""},
        {"False", "\"False\""},
        {"yes", "\"yes\""},
        {"off", "\"off\""},
        {"y", "\"y\""},
        {"null", "\"null\""},
        {"~", "\"~\""},
        {"123", "\"123\""},
        {"-1.5", "\"-1.5\""},
        {"1e3", "\"1e3\""},
        {"0x1F", "\"0x1F\""},
        {"1_000", "\"1_000\""},
        {".inf", "\".inf\""},
        {"1:20", "\"1:20\""},
        {"2024-01-02", "\"2024-01-02\""},
        {"2024-01-02T03:04:05Z", "\"2024-01-02T03:04:05Z\""},
        {"<<", "\"<<\""},
        {"1.2.3", "1.2.3"},
        {"v1", "v1"},
        {" lead", "' lead'"},
        {"trail ", "'trail '"},
        {"- item", "'- item'"},
        {"-dash", "-dash"},
        {"-", "'-'"},
        {":x", ":x"},
        {": x", "': x'"},
        {"a: b", "'a: b'"},
        {"a:b", "a:b"},
        {"ends:", "'ends:'"},
        {"a #b", "'a #b'"},
        {"a#b", "a#b"},
        {"#c", "'#c'"},
        {"{x}", "'{x}'"},
        {"[x]", "'[x]'"},
        {"*a", "'*a'"},
        {"&a", "'&a'"},
        {"!t", "'!t'"},
        {"|p", "'|p'"},
        {">p", "'>p'"},
        {"%p", "'%p'"},
        {"@p", "'@p'"},
        {"`p", "'`p'"},
        {"'q'", "'''q'''"},
        {"\"q\"", "'\"q\"'"},
        {"---", "'---'"},
        {"a,b", "a,b"},
        {"a\tb", "\"a\\tb\""},
        {"bell\a", "\"bell\\a\""},
        {"esc\x1b", "\"esc\\e\""},
        {"cr\r", "\"cr\\r\""},
        {std::string("nul\0", 4), "\"nul\\0\""},
        {"\x7f", "\"\\x7F\""},
        {"caf\u00e9 \u2713", "caf\u00e9 \u2713"},
        {"bom\ufeff", "\"bom\\uFEFF\""},
        {"nel\u0085", "\"nel\\u0085\""},
        {"\u0085", "\"\\u0085\""},
    };
    for (const auto& c : cases) {
        std::string got = yaml::emit(Value::object().set("k", c.in));
        EXPECT_EQ(got, "k: " + c.want + "\n") << "input: " << c.in;
        // What we write must read back as the same string.
        auto node = yaml::parse(got);
        // as<std::string>() gives a scalar's text whatever type it would resolve to, so this
        // catches lost spaces and wrong escapes. That "true" or "123" got its quotes is caught
        // only by the text comparison above.
        EXPECT_EQ(node["k"].as<std::string>(), c.in) << "input: " << c.in;
    }
}

// Used by both table tests below. The name only labels a failure; indent is passed on to
// yaml::emit.
struct EmitCase {
    const char* name;
    Value value;
    int indent;
    std::string want;
};

TEST(YamlEmit, BlockLayout) {
    // The second map ends in a nested sequence, so each layout that uses this value also shows how
    // a sequence under a key inside an item is placed.
    Value seqOfMaps = Value::array({Value::object().set("name", "x").set("other", "w"),
                                    Value::object().set("name", "z").set("tags", Value::array({"a", "b"}))});
    // Keys of a map in a sequence line up right after the "- ", whatever the indent. With indent 4
    // the dashes under "items" stand at column 4, the keys at 6, and the dashes under "tags" at 8:
    // the next multiple of 4, not 4 columns further on.
    const EmitCase cases[] = {
        {"null", Value(), 2, "null\n"},
        {"empty array", Value::array(), 2, "[]\n"},
        {"empty object", Value::object(), 2, "{}\n"},
        {"scalar", Value("x"), 2, "x\n"},
        {"scalars", Value::object().set("i", -3).set("u", std::uint64_t(7)).set("b", true).set("nil", Value()).set("d", 2.5), 2,
         "i: -3\nu: 7\nb: true\nnil: null\nd: 2.5\n"},
        {"floats", Value::array({1.0, 1e6, 123456.5, 0.0001, 0.00001}), 2, "- 1\n- 1e+06\n- 123456.5\n- 0.0001\n- 1e-05\n"},
        {"empty values", Value::object().set("a", Value::array()).set("o", Value::object()), 2, "a: []\no: {}\n"},
        {"sequence under key", Value::object().set("key", Value::array({"a", "b"})), 2, "key:\n  - a\n  - b\n"},
        {"nested maps", Value::object().set("a", Value::object().set("b", Value::object().set("c", 1))), 2,
         "a:\n  b:\n    c: 1\n"},
        {"items holding maps", Value::object().set("items", seqOfMaps), 2,
         "items:\n  - name: x\n    other: w\n  - name: z\n    tags:\n      - a\n      - b\n"},
        {"indent 4", Value::object().set("a", Value::object().set("b", 1)).set("items", seqOfMaps), 4,
         "a:\n    b: 1\nitems:\n    - name: x\n      other: w\n    - name: z\n      tags:\n        - a\n        - b\n"},
        {"top-level sequence", seqOfMaps, 2, "- name: x\n  other: w\n- name: z\n  tags:\n    - a\n    - b\n"},
        {"sequence of sequences", Value::array({Value::array({1, 2}), Value::array({3})}), 2, "- - 1\n  - 2\n- - 3\n"},
        {"quoted key", Value::object().set("true", 1).set("", 2).set("a b", 3), 2, "\"true\": 1\n\"\": 2\na b: 3\n"},
    };
    // Only the text is compared here: 1.0 is written as 1, so the output does not keep the
    // difference between a float and an integer.
    for (const auto& c : cases) EXPECT_EQ(yaml::emit(c.value, c.indent), c.want) << c.name;
}

TEST(YamlEmit, MultiLineStrings) {
    // The newlines at the end choose the block header: none gives |-, one gives |, two give |+. A
    // first line that starts with a space needs the indentation stated, as in |2-, or a reader
    // would count that space as indentation; " a" then stands behind three spaces, two of them
    // layout. A space before a newline falls back to double quotes, and the 129-character key
    // takes the "? " form.
    const EmitCase cases[] = {
        {"no trailing newline", Value::object().set("s", "a\nb"), 2, "s: |-\n  a\n  b\n"},
        {"one trailing newline", Value::object().set("s", "a\nb\n"), 2, "s: |\n  a\n  b\n"},
        {"two trailing newlines", Value::object().set("s", "a\n\n"), 2, "s: |+\n  a\n\n"},
        {"blank line inside", Value::object().set("s", "a\n\nb"), 2, "s: |-\n  a\n\n  b\n"},
        {"leading space", Value::object().set("s", " a\nb"), 2, "s: |2-\n   a\n  b\n"},
        {"space before newline", Value::object().set("s", "a \nb"), 2, "s: \"a \\nb\"\n"},
        {"in sequence", Value::array({"x\ny"}), 2, "- |-\n  x\n  y\n"},
        {"nested, indent 4", Value::object().set("m", Value::object().set("s", "x\ny\n")), 4, "m:\n    s: |\n        x\n        y\n"},
        {"leading space under an item", Value::array({Value::object().set("a", "b").set("s", " x\ny")}), 4,
         "- a: b\n  s: |2-\n     x\n    y\n"},
        {"long key", Value::object().set(std::string(129, 'k'), "x\ny").set("b", "z"), 2,
         "? " + std::string(129, 'k') + "\n: |-\n  x\n  y\nb: z\n"},
        {"leading space as an item", Value::array({" x\ny"}), 4, "- |2-\n   x\n  y\n"},
    };
    for (const auto& c : cases) {
        std::string got = yaml::emit(c.value, c.indent);
        EXPECT_EQ(got, c.want) << c.name;
        // The cases hold nothing but strings, maps and sequences, so the Value must come back
        // equal; a wrong header would show as a lost or added newline.
        EXPECT_EQ(yaml::toValue(yaml::parse(got)), c.value) << c.name;
    }
}

TEST(YamlRead, QuotedAndPlainScalarsDiffer) {
    auto node = yaml::parse("a: 'x'\nb: \"y\"\nc: z\nd: \"1\"\ne: 1\nf: 0x10\ng: 1.5\nh: true\ni: ~\nj: [1, two]\n");
    EXPECT_TRUE(yaml::isQuoted(node["a"]));
    EXPECT_TRUE(yaml::isQuoted(node["b"]));
    EXPECT_FALSE(yaml::isQuoted(node["c"]));
    Value v = yaml::toValue(node);
    // Quotes decide the type: "1" stays a string while a plain 1 becomes an unsigned integer, and
    // 0x10 is read as hexadecimal, 16.
    Value want = Value::object()
                     .set("a", "x")
                     .set("b", "y")
                     .set("c", "z")
                     .set("d", "1")
                     .set("e", std::uint64_t(1))
                     .set("f", std::uint64_t(16))
                     .set("g", 1.5)
                     .set("h", true)
                     .set("i", Value())
                     .set("j", Value::array({std::uint64_t(1), "two"}));
    EXPECT_EQ(v, want);
    EXPECT_EQ(yaml::toValue(yaml::parse("n: -5")).find("n")->asInt(), -5);
}

TEST(YamlRead, ErrorsNameTheLine) {
    try {
        yaml::parse("a: b\nc: [d\n");
        // FAIL() returns from the test rather than throwing an Error, so the handler below does
        // not swallow it.
        FAIL() << "no error";
    } catch (const Error& e) {
        // rfind from position 0 can match only at the start, which makes this a prefix check; the
        // line number itself is left open.
        EXPECT_EQ(std::string(e.what()).rfind("yaml: line ", 0), 0u) << e.what();
    }
}

// Stray bytes could not be written back as themselves, so they never get in.
TEST(YamlRead, RefusesTextThatIsNotUtf8) {
    // Three ways to be malformed: 0xff occurs nowhere in UTF-8, 0xc3 lacks its second byte because
    // the quote follows, and ed a0 80 encodes a surrogate, U+D800.
    for (const char* bad : {"a: b\xff\n", "k: \"\xc3\"\n", "\xed\xa0\x80: 1\n"}) {
        EXPECT_THROW(yaml::parse(bad), Error) << text::quote(bad);
    }
    EXPECT_EQ(yaml::toValue(yaml::parse("k: h\xc3\xa9\n")).find("k")->asString(), "h\xc3\xa9");
}

// Raw control characters are no YAML text; yaml-cpp once read NUL and the
// byte after it as one stray byte. Escaped ones are text like any other.
TEST(YamlRead, RefusesRawControlCharacters) {
    using namespace std::string_literals;
    // The s suffix keeps the literal's full length; as a plain C string the first case would end
    // at its NUL. The bytes c2 80 are valid UTF-8 for U+0080, refused as a control character all
    // the same.
    for (const std::string& bad : {"containers:\n p:\n  ports: [\0_]\n"s, "a: b\x01\n"s, "a: \x7f\n"s,
                                   "a: \"x\x1b\"\n"s, "a: \xc2\x80\n"s, "\x0c: 1\n"s}) {
        try {
            yaml::parse(bad);
            // ADD_FAILURE lets the loop go on to the remaining inputs, where FAIL would leave the
            // test.
            ADD_FAILURE() << "accepted " << text::quote(bad);
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("control characters are not allowed"), std::string::npos) << e.what();
        }
    }
    // What must still pass: a tab, a CR LF line end, escapes inside double quotes, and U+00A0, the
    // first character after the control range that ends at U+009F.
    Value v = yaml::toValue(yaml::parse("a: \"x\\0y\\x01\"\r\nb:\tc\nd: \"\xc2\xa0\"\n"));
    EXPECT_EQ(v.find("a")->asString(), "x\0y\x01"s);
    EXPECT_EQ(v.find("b")->asString(), "c");
    EXPECT_EQ(v.find("d")->asString(), "\xc2\xa0");
    // The values now hold a real NUL and 0x01, so the writer has to escape them again or the parse
    // would refuse its own output.
    EXPECT_EQ(yaml::toValue(yaml::parse(yaml::emit(v))), v);
}

TEST(YamlRead, RepeatedKeysAreErrors) {
    struct Case {
        const char* text;
        const char* error;  // empty: parses
    };
    // The same key in two separate maps is fine. A bad map behind an anchor is reported once,
    // however many aliases use it. An alias used as a key counts as the key it stands for: *k is
    // x, and the line named for it is the anchor's, 1, not the alias's, 2.
    const Case cases[] = {
        {"a: 1\nb: 2\na: 3\n", "yaml: unmarshal errors:\n  line 3: mapping key \"a\" already defined at line 1"},
        {"x:\n  k: 1\n  k: 2\n", "yaml: unmarshal errors:\n  line 3: mapping key \"k\" already defined at line 2"},
        {"- k: 1\n  k: 2\n", "yaml: unmarshal errors:\n  line 2: mapping key \"k\" already defined at line 1"},
        {"a: {k: 1}\nb: {k: 1}\n", ""},
        {"a: &m {k: 1, k: 2}\nb: *m\nc: *m\n",
         "yaml: unmarshal errors:\n  line 1: mapping key \"k\" already defined at line 1"},
        {"a: &k x\n*k : 2\nx: 3\n", "yaml: unmarshal errors:\n  line 3: mapping key \"x\" already defined at line 1"},
    };
    for (const auto& c : cases) {
        try {
            yaml::parse(c.text);
            // Reached only if the parse succeeded, so a case that expects an error fails here.
            EXPECT_STREQ(c.error, "") << c.text;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.error) << c.text;
        }
    }
}

// Aliases and nesting are bounded, so a tiny file cannot stand for billions
// of nodes or recurse without end; the refusal comes before any walk.
TEST(YamlRead, BoundsAliasesAndNesting) {
    // Each line refers ten times to the one before, starting from ten scalars: a11 alone would
    // expand to 10^12 of them from less than a kilobyte of text.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 12; ++i) {
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int j = 0; j < 10; ++j) bomb += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
        bomb += "]\n";
    }
    std::string deep(300, '[');
    deep += std::string(300, ']');
    // The same depth made by indentation, one more space per line, so the limit is tested without
    // any brackets.
    std::string deepBlock;
    for (int i = 0; i < 300; ++i) deepBlock += std::string(size_t(i), ' ') + "k:\n";
    // 256 brackets pass and 300 do not. In the alias case neither line is too deep as written, but
    // 100 brackets around an alias to 200 more, inside the top map, make 301 levels.
    const struct {
        std::string text;
        const char* error;  // empty: parses
    } cases[] = {
        {bomb, "yaml: document contains excessive aliasing"},
        {"&a [*a]", "yaml: document contains a recursive alias"},
        {"a: &x {b: [*x]}", "yaml: document contains a recursive alias"},
        {deep, "yaml: document nests deeper than 256 levels"},
        {std::string(256, '[') + std::string(256, ']'), ""},
        {deepBlock, "yaml: document nests deeper than 256 levels"},
        // An alias that makes a document deeper than its text counts too.
        {"a: &d " + std::string(200, '[') + std::string(200, ']') + "\nb: " + std::string(100, '[') + "*d" +
             std::string(100, ']'),
         "yaml: document nests deeper than 256 levels"},
        {"base: &b {x: 1, y: [1, 2]}\nuse1: *b\nuse2: *b\n", ""},
    };
    for (const auto& c : cases) {
        try {
            // The conversion is inside the try as well, so the accepted documents are also walked
            // in full with their aliases followed.
            Value v = yaml::toValue(yaml::parse(c.text));
            // The block case is some 45,000 characters long, so failures print only the start of
            // the text.
            EXPECT_STREQ(c.error, "") << c.text.substr(0, 80);
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.error) << c.text.substr(0, 80);
        }
    }
}

}  // namespace
}  // namespace zaro
