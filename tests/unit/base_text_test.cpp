/*
 * Pins the string helpers in base/text.h with tables of input and expected output: quoting,
 * escaping, splitting, trimming, padding, cutting and UTF-8 decoding. Much of it turns on the
 * difference between bytes and characters, so many inputs hold multi-byte characters, cut-off
 * sequences or single bad bytes. decodeRune is tested near the end, with the rule that a bad
 * sequence counts as one byte; the replacement and counting tests expect that same rule.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace zaro {
namespace {

TEST(TextQuote, GoForms) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"web-1", R"("web-1")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
        {"\xff", R"("\xff")"},
        {"a\xc3", R"("a\xc3")"},
        {"caf\u00e9 \u2713 \U0001F600", "\"caf\u00e9 \u2713 \U0001F600\""},
        {"\u00a0\u200b\u2028\ufeff", R"("\u00a0\u200b\u2028\ufeff")"},
        {"\u0085", R"("\u0085")"},
        {"\U000F0000", R"("\U000f0000")"},
        {"\ufffd", "\"\ufffd\""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text::quote(in), want) << want;
}

// Unlike quote, this leaves backslashes and quotation marks alone and adds no quotes around the
// text. Newline and tab get short forms but a carriage return becomes \x0d, and the control U+0085
// is shown as \x85 although it takes two bytes in UTF-8.
TEST(TextEscapeControls, TerminalControlsAndBadBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Debian GNU/Linux 12 (bookworm)", "Debian GNU/Linux 12 (bookworm)"},
        {R"(C:\path "q")", R"(C:\path "q")"},
        {"title\x1b]0;owned\a", R"(title\x1b]0;owned\x07)"},
        {"clear\x1b[2J\x1b[H", R"(clear\x1b[2J\x1b[H)"},
        {"a\nb\tc\rd", R"(a\nb\tc\x0dd)"},
        {std::string("nul\x00\x7f", 5), R"(nul\x00\x7f)"},
        {"c1 \u0085\u009b", R"(c1 \x85\x9b)"},
        {"bidi \u202eevil\u2066", R"(bidi \u202eevil\u2066)"},
        {"bad \xff\xc3", R"(bad \xff\xc3)"},
        {"caf\u00e9 \u2713 \U0001F600 \ufffd", "caf\u00e9 \u2713 \U0001F600 \ufffd"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text::escapeControls(in), want) << want;
}

// Replacement goes byte by byte and not per broken sequence: the cut-off e2 9c gives two marks and
// the surrogate ed a0 80 gives three.
TEST(TextToValidUtf8, BadBytesBecomeReplacementCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"caf\u00e9", "caf\u00e9"},
        {"caf\xe9", "caf\ufffd"},
        {"\xff\xfe", "\ufffd\ufffd"},
        {"cut \xe2\x9c", "cut \ufffd\ufffd"},
        {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
        {"\ufffd kept", "\ufffd kept"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(text::toValidUtf8(in), want) << text::quote(in);
        EXPECT_TRUE(text::validUtf8(text::toValidUtf8(in)));
    }
}

TEST(TextFormat, ListsAndMaps) {
    EXPECT_EQ(text::formatList({}), "[]");
    EXPECT_EQ(text::formatList({"a", "b c"}), "[a b c]");
    EXPECT_EQ(text::formatMap({}), "map[]");
    EXPECT_EQ(text::formatMap({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
}

// split keeps empty pieces, so an empty input gives one empty string, while fields and lines give
// an empty list for it. With an empty separator split goes by character, not by byte. lines drops
// a carriage return before the newline, and a final newline does not start another line.
TEST(TextSplit, Tables) {
    using V = std::vector<std::string>;
    EXPECT_EQ(text::split("", ","), V{""});
    EXPECT_EQ(text::split("a,,b,", ","), (V{"a", "", "b", ""}));
    EXPECT_EQ(text::split("a::b", "::"), (V{"a", "b"}));
    EXPECT_EQ(text::split("a\u2713", ""), (V{"a", "\u2713"}));
    EXPECT_EQ(text::fields("  a \t b\n\nc  "), (V{"a", "b", "c"}));
    EXPECT_EQ(text::fields(" \n "), V{});
    EXPECT_EQ(text::lines("a\r\nb\n\nc\n"), (V{"a", "b", "", "c"}));
    EXPECT_EQ(text::lines("a"), V{"a"});
    EXPECT_EQ(text::lines(""), V{});
    EXPECT_EQ(text::join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(text::join({}, ","), "");
}

// Spaces are kept, and a doubled quote inside quotes stands for one. Empty input has no fields,
// but a pair of quotes is one empty field.
TEST(TextSplitQuoted, LikeCsv) {
    using V = std::vector<std::string>;
    const std::pair<std::string, V> cases[] = {
        {"", V{}},
        {"a", V{"a"}},
        {"a,b", V{"a", "b"}},
        {"\"A=1,2\",B=3", V{"A=1,2", "B=3"}},
        {"\"say \"\"hi\"\"\",x", V{"say \"hi\"", "x"}},
        {"a,,b,", V{"a", "", "b", ""}},
        {" a , b", V{" a ", " b"}},
        {"\"\"", V{""}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text::splitQuoted(in), want) << in;
    // Refused are a quote in the middle of a bare field, a quote that is never closed, and text
    // after a closing quote.
    for (const char* bad : {"a\"b", "\"open", "\"a\"b,c"}) EXPECT_THROW(text::splitQuoted(bad), Error) << bad;
}

TEST(TextTrim, Tables) {
    EXPECT_EQ(text::trimSpace(" \t\r\n a b \n"), "a b");
    EXPECT_EQ(text::trimSpace("   "), "");
    EXPECT_EQ(text::trim("--a-b--", "-"), "a-b");
    EXPECT_EQ(text::trim("---", "-"), "");
    // Only ASCII letters are lowered; É keeps its case.
    EXPECT_EQ(text::toLower("AbC-\u00c9"), "abc-\u00c9");
    EXPECT_TRUE(text::startsWith("abc", "ab"));
    EXPECT_FALSE(text::endsWith("abc", "ab"));
    EXPECT_TRUE(text::contains("abc", "b"));
}

// Table cells holding "✓" or "─" pad by characters, not bytes.
TEST(TextWidth, ByCharacters) {
    EXPECT_EQ(text::runeCount("a\u2713\u2500\U0001F600"), 4u);
    EXPECT_EQ(text::runeCount("\xff\xfe"), 2u);
    EXPECT_EQ(text::padRight("\u2713", 3), "\u2713  ");
    EXPECT_EQ(text::padRight("abcd", 3), "abcd");
    EXPECT_EQ(text::padLeft("\u2500", 2), " \u2500");
    // Colour codes count as characters here: 5 for the first, 2 for "ok" and 4 for the reset make
    // 11, so a width of 12 adds a single space.
    EXPECT_EQ(text::padRight("\x1b[32mok\x1b[0m", 12), "\x1b[32mok\x1b[0m ");
    EXPECT_EQ(text::truncate("\u2713\u2713\u2713", 2), "\u2713\u2713");
    EXPECT_EQ(text::truncate("ab", 5), "ab");
    EXPECT_EQ(text::truncate("ab", 0), "");
}

// Table cells are cut by bytes, never inside a character.
TEST(TextEllipsis, CutsAtACharacterBoundary) {
    const std::string e40(40, 'e');
    const std::string sixA(36, 'a');
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {e40, e40},                                                   // at the limit: whole
        {e40 + "x", std::string(37, 'e') + "..."},                    // one over: 37 bytes and "..."
        {sixA.substr(1) + "\u00e9\u00e9\u00e9", sixA.substr(1) + "\u00e9..."},  // the second é starts at byte 37
        {sixA + "\u2713\u2713", sixA + "..."},                        // ✓ at bytes 36-38 would be split
        {sixA + "\U0001F600\U0001F600", sixA + "..."},                // 4-byte emoji at 36-39
    };
    // The two numbers are the longest text left whole and the bytes kept when it is longer, 40 and
    // 37. With 36 letters and then ✓, a cut at 37 would fall inside the ✓, so it moves back to 36.
    for (const auto& c : cases) {
        std::string got = text::ellipsis(c.in, 40, 37);
        EXPECT_EQ(got, c.want) << c.in;
        EXPECT_TRUE(text::validUtf8(got)) << c.in;
    }
    // Another mark, as the backup list's 12-byte name column has it.
    EXPECT_EQ(text::ellipsis("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 12, 11, "\u2026"), "\u00e9\u00e9\u00e9\u00e9\u00e9\u2026");
    // Thirteen bytes are over the limit of 12, so 11 are kept and the mark follows. The mark takes
    // three bytes but one column, so the result fills 12 columns and not 12 bytes.
    EXPECT_EQ(text::ellipsis("abcdefghijklm", 12, 11, "\u2026"), "abcdefghijk\u2026");
    EXPECT_EQ(text::ellipsis("abcdefghijkl", 12, 11, "\u2026"), "abcdefghijkl");
}

// A bad sequence gives U+FFFD with size 1, however many bytes it seemed to have, so a caller
// stepping by size moves on and looks at the next byte afresh.
TEST(TextRune, DecodeRejectsInvalid) {
    const std::pair<std::string, text::Rune> cases[] = {
        {"a", {'a', 1}},
        {"\u00e9", {0xE9, 2}},
        {"\U0001F600", {0x1F600, 4}},
        {"\xc0\x80", {0xFFFD, 1}},          // overlong
        {"\xed\xa0\x80", {0xFFFD, 1}},      // surrogate
        {"\xf4\x90\x80\x80", {0xFFFD, 1}},  // above U+10FFFF
        {"\xe2\x9c", {0xFFFD, 1}},          // truncated
    };
    for (const auto& [in, want] : cases) {
        auto r = text::decodeRune(in);
        EXPECT_EQ(r.cp, want.cp) << text::quote(in);
        EXPECT_EQ(r.size, want.size) << text::quote(in);
        // This works because no row holds a genuine U+FFFD, which would decode to the same code
        // point and still be valid; it has its own check below.
        EXPECT_EQ(text::validUtf8(in), want.cp != 0xFFFD) << text::quote(in);
    }
    // The replacement character itself is valid text; a bad byte after good text is not.
    EXPECT_TRUE(text::validUtf8("\xef\xbf\xbd"));
    EXPECT_TRUE(text::validUtf8(""));
    EXPECT_FALSE(text::validUtf8("ok\xff"));
}

}  // namespace
}  // namespace zaro
