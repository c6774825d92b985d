#pragma once
// Small text helpers: Go-style %q and %v forms, splitting and trimming, and
// padding/truncation by characters (UTF-8 code points) rather than bytes.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zaro::text {

// One decoded UTF-8 character. Invalid or truncated input decodes as
// U+FFFD with size 1; empty input gives size 0.
struct Rune {
    char32_t cp;
    std::size_t size;
};
Rune decodeRune(std::string_view s);
// Appends the UTF-8 encoding of cp.
void appendRune(std::string& out, char32_t cp);
// Go's unicode.IsPrint, close enough for messages: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool isPrint(char32_t cp);

// %q: double-quoted with \a \b \f \n \r \t \v \\ \" escapes, other
// non-printable characters as \xNN, \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);

// Text from outside (an image, a remote, a stored record) made safe to print
// on a terminal: control characters (C0, DEL, C1), line and paragraph
// separators and bidirectional overrides become \n, \t, \xNN or \uNNNN, and
// bytes that are not UTF-8 become \xNN. Everything else, backslashes
// included, is kept as it is, so ordinary text reads unchanged.
std::string escapeControls(std::string_view s);

// %v of a list: "[a b c]".
std::string formatList(const std::vector<std::string>& items);
// %v of a map: "map[k:v k2:v2]" with keys in byte order.
std::string formatMap(const std::map<std::string, std::string>& items);

std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Splits at every sep like Go's strings.Split: "" gives {""}, an empty sep splits into characters.
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits around runs of white space, dropping empty fields.
std::vector<std::string> fields(std::string_view s);
// Lines of s without their "\n" (and a "\r" before it); a final newline adds no empty line.
std::vector<std::string> lines(std::string_view s);
// Splits a list flag value like Go's encoding/csv: `"A=1,2",B=3` gives {"A=1,2", "B=3"};
// "" gives {}. Throws zaro::Error on a stray quote.
std::vector<std::string> splitQuoted(std::string_view s, char sep = ',');

// Removes white space (space, \t, \n, \r, \v, \f) at both ends.
std::string trimSpace(std::string_view s);
// Removes any of the characters in cutset at both ends.
std::string trim(std::string_view s, std::string_view cutset);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
// Equal under simple Unicode case folding (Go's strings.EqualFold): "Org/Repo" and "org/repo".
bool equalFold(std::string_view a, std::string_view b);

// Whether s is well-formed UTF-8 (no stray, overlong or surrogate sequences).
bool validUtf8(std::string_view s);
// s with every byte that is not part of a well-formed UTF-8 character
// replaced by U+FFFD, as the JSON writer does.
std::string toValidUtf8(std::string_view s);
// Number of UTF-8 characters (invalid bytes count one each).
std::size_t runeCount(std::string_view s);
// Characters a terminal shows: runeCount less the colour escape sequences
// (ESC "[" ... final byte).
std::size_t visibleWidth(std::string_view s);
// s less those colour escape sequences, as a record keeps a styled line.
std::string withoutStyles(std::string_view s);
// Pads with spaces on the right (left) to width characters; longer text is unchanged.
std::string padRight(std::string_view s, std::size_t width);
std::string padLeft(std::string_view s, std::size_t width);
// The first n characters of s (never splits a character).
std::string truncate(std::string_view s, std::size_t n);
// A table cell cut to size: s itself when it has at most `limit` bytes, else
// its first `keep` bytes, fewer where the cut would split a UTF-8 character,
// followed by `mark`.
std::string ellipsis(std::string_view s, std::size_t limit, std::size_t keep, std::string_view mark = "...");

}  // namespace zaro::text
