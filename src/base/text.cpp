/*
 * Decodes UTF-8 one character at a time and builds escaping, quoting, splitting, measuring and
 * cutting of text on that step. The character-wise loops take a view, ask decodeRune what stands
 * at its front, and drop the size it returned; they end because that size is at least 1 while
 * input remains. A result of U+FFFD with size 1 marks a bad byte, whereas a U+FFFD really present
 * in the text has size 3, and several functions depend on that difference. White space and letter
 * case are judged on ASCII bytes, except in equalFold, which holds the one piece of lasting state,
 * a locale handle.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "base/error.h"

namespace zaro::text {

// The lead byte settles how many continuation bytes follow, which of its bits count, and the
// smallest value that length may encode; each further byte then adds six bits. E2 82 AC starts
// with cp 2, becomes 0x82, then 0x20AC.
Rune decodeRune(std::string_view s) {
    if (s.empty()) return {0xFFFD, 0};
    auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need;
    char32_t cp;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        // Continuation bytes, C0 and C1 (which could start only overlong forms) and F5 upwards
        // cannot begin a character.
        return {0xFFFD, 1};
    }
    if (s.size() < need + 1) return {0xFFFD, 1};
    for (std::size_t i = 1; i <= need; i++) {
        auto b = static_cast<unsigned char>(s[i]);
        // The size is 1 even when later bytes were looked at, so the caller resumes right after
        // the lead: E2 41 42 gives one bad byte and then "A" and "B", not a swallowed letter.
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    // Bit patterns alone let through overlong forms (E0 80 80 yields 0, below 0x800), surrogates
    // (ED A0 80 yields 0xD800) and values past the Unicode range (F4 90 80 80 yields 0x110000).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
    return {cp, need + 1};
}

// The reverse of decodeRune, without its checks: cp must be a valid code point. The callers here
// pass values that decodeRune has accepted.
void appendRune(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

bool isPrint(char32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    if (cp < 0xA0) return false;  // C1 controls
    // decodeRune does not return these, but a caller may pass a number of its own.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Separators other than the ASCII space, format characters, private use
    // and non-characters; a full table is more than messages need.
    switch (cp) {
    case 0xA0: case 0xAD: case 0x61C: case 0x1680: case 0x180E: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
        return false;
    default:
        break;
    }
    if (cp >= 0x2000 && cp <= 0x200F) return false;
    if (cp >= 0x2028 && cp <= 0x202E) return false;
    if (cp >= 0x2060 && cp <= 0x206F) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
    // Matches the last two code points of every plane, since the mask ignores the plane bits:
    // 0x1FFFE and 0x1FFFF both leave 0xFFFE.
    if ((cp & 0xFFFE) == 0xFFFE) return false;
    if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
    if (cp >= 0xE0000) return false;  // tags, variation selectors supplement, private use planes
    return true;
}

namespace {
// Narrower than isPrint: it picks characters that act on the terminal or reorder the line, so a
// no-break space or a zero width joiner passes through escapeControls while quote escapes it.
bool textTerminalControl(char32_t c) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return true;
    return c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}
}  // namespace

std::string escapeControls(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        auto b = static_cast<unsigned char>(s[0]);
        // Printable ASCII is copied without decoding, which handles ordinary text quickly.
        if (b >= 0x20 && b < 0x7F) {
            out += char(b);
            s.remove_prefix(1);
            continue;
        }
        Rune r = decodeRune(s);
        // Size 1 tells an undecodable byte from a real U+FFFD, which falls through and is copied.
        if (r.cp == 0xFFFD && r.size == 1) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
            s.remove_prefix(1);
            continue;
        }
        s.remove_prefix(r.size);
        if (!textTerminalControl(r.cp)) {
            appendRune(out, r.cp);
        } else if (r.cp == '\n') {
            out += "\\n";
        } else if (r.cp == '\t') {
            // The C1 character U+009B, stored as C2 9B, becomes \x9b, the same text a lone byte 9B
            // gives. With backslashes also left alone, the output is for reading and cannot be
            // turned back into the input.
            out += "\\t";
        } else if (r.cp < 0x100) {
            out += "\\x";
            out += hex[r.cp >> 4];
            out += hex[r.cp & 15];
        } else {
            // Four digits are enough, as the highest character treated as a control is U+2069.
            // U+202E yields 2, 0, 2, e from the shifts 12, 8, 4, 0.
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(r.cp >> shift) & 15];
        }
    }
    return out;
}

// Unlike escapeControls, this also escapes the backslash and the double quote, so a quote inside
// the value cannot be taken for the closing one.
std::string quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    while (!s.empty()) {
        Rune r = decodeRune(s);
        if (r.cp == 0xFFFD && r.size == 1 && !(s.size() >= 3 && s.substr(0, 3) == "\xEF\xBF\xBD")) {
            auto b = static_cast<unsigned char>(s[0]);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
            s.remove_prefix(1);
            continue;
        }
        s.remove_prefix(r.size);
        char32_t c = r.cp;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (isPrint(c)) {
            appendRune(out, c);
        } else {
            switch (c) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else if (c < 0x10000) {
                    out += "\\u";
                    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 15];
                } else {
                    out += "\\U";
                    for (int shift = 28; shift >= 0; shift -= 4) out += hex[(c >> shift) & 15];
                }
            }
        }
    }
    out += '"';
    return out;
}

// Items go in unquoted, so {"a b"} and {"a", "b"} both read [a b]; the form is for display, not
// for parsing.
std::string formatList(const std::vector<std::string>& items) {
    return "[" + join(items, " ") + "]";
}

// The key order comes from std::map's own sorting. Keys and values are not quoted.
std::string formatMap(const std::map<std::string, std::string>& items) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : items) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += v;
    }
    return out + "]";
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); i++) {
        // The separator depends on position, not content, so empty parts keep theirs: {"", "x"}
        // joined by "," gives ",x".
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    // An empty separator would be found at every position without moving start, so this case is
    // handled apart, by characters.
    if (sep.empty()) {
        while (!s.empty()) {
            std::size_t n = std::max<std::size_t>(decodeRune(s).size, 1);
            out.emplace_back(s.substr(0, n));
            s.remove_prefix(n);
        }
        return out;
    }
    // Each search resumes behind the last separator, so matches do not overlap: "aaa" split at
    // "aa" gives "" and "a". The rest is added even when empty, making one field more than there
    // were separators.
    std::size_t start = 0;
    while (true) {
        std::size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, pos - start));
        start = pos + sep.size();
    }
}

namespace {
// Independent of the locale and limited to ASCII, so no byte of a multi-byte character counts as
// space.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

std::vector<std::string> fields(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isSpace(s[i])) i++;
        std::size_t start = i;
        while (i < s.size() && !isSpace(s[i])) i++;
        // After trailing white space both inner loops stop at the end with nothing between them,
        // and that must not become a field.
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

std::vector<std::string> lines(std::string_view s) {
    std::vector<std::string> out;
    while (!s.empty()) {
        std::size_t pos = s.find('\n');
        std::string_view line = s.substr(0, pos);
        // One "\r" goes, also from a last line that has no newline. An empty line in the middle is
        // kept: "a\n\nb" gives "a", "" and "b".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        if (pos == std::string_view::npos) break;
        s.remove_prefix(pos + 1);
    }
    return out;
}

std::vector<std::string> splitQuoted(std::string_view s, char sep) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    std::size_t i = 0;
    // Throws on every call, and the loops below rely on that: they read s[i] straight after a
    // failed bounds check would have left through here. Columns are bytes counted from 1.
    auto fail = [&](std::size_t col, const char* what) {
        throw Error("parse error on line 1, column " + std::to_string(col) + ": " + what);
    };
    while (true) {
        std::string field;
        if (i < s.size() && s[i] == '"') {
            i++;
            while (true) {
                if (i >= s.size()) fail(i + 1, "extraneous or missing \" in quoted-field");
                if (s[i] == '"') {
                    // A doubled quote inside quotes stands for one quote: "a""b" in quotes yields
                    // a"b. A single one closes the field.
                    if (i + 1 < s.size() && s[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    i++;
                    break;
                }
                field += s[i++];
            }
            // Behind a closing quote only the separator or the end may follow.
            if (i < s.size() && s[i] != sep) fail(i + 1, "extraneous or missing \" in quoted-field");
        } else {
            while (i < s.size() && s[i] != sep) {
                if (s[i] == '"') fail(i + 1, "bare \" in non-quoted-field");
                field += s[i++];
            }
        }
        out.push_back(std::move(field));
        // Testing for the end before stepping over the separator lets a trailing one open a last,
        // empty field: "a," gives "a" and "".
        if (i >= s.size()) break;
        i++;  // the separator
    }
    return out;
}

// For text that is all white space the first loop reaches e, the second does not run, and the
// result is empty.
std::string trimSpace(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) b++;
    while (e > b && isSpace(s[e - 1])) e--;
    return std::string(s.substr(b, e - b));
}

// Compares bytes, so the cutset should be ASCII: a multi-byte character in it would match by its
// separate bytes.
std::string trim(std::string_view s, std::string_view cutset) {
    std::size_t b = s.find_first_not_of(cutset);
    if (b == std::string_view::npos) return "";
    std::size_t e = s.find_last_not_of(cutset);
    return std::string(s.substr(b, e - b + 1));
}

// Changes A to Z and copies other bytes as they are, so UTF-8 text stays valid and keeps its
// length.
std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string toUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Walks both strings one character at a time, since matching letters may differ in byte length.
// The locale handle is made at the first call and kept for the life of the process.
bool equalFold(std::string_view a, std::string_view b) {
    // C.UTF-8 carries the Unicode case mappings whatever the process's locale.
    static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    while (!a.empty() && !b.empty()) {
        Rune ra = decodeRune(a), rb = decodeRune(b);
        a.remove_prefix(ra.size);
        b.remove_prefix(rb.size);
        if (ra.cp == rb.cp) continue;
        // Without the locale there are no case mappings, so only identical characters match.
        if (!kUtf8) return false;
        auto wa = static_cast<wint_t>(ra.cp), wb = static_cast<wint_t>(rb.cp);
        // Agreement in either direction is enough. The two lower-case Greek sigmas differ when
        // lowered but share one capital, so lower case alone would part them.
        if (towlower_l(wa, kUtf8) != towlower_l(wb, kUtf8) && towupper_l(wa, kUtf8) != towupper_l(wb, kUtf8)) return false;
    }
    // A string that ran out first is merely a prefix of the other, which is not equality.
    return a.empty() && b.empty();
}

namespace {

// The length of the terminal control sequence at the start of s (ESC "["
// parameters and one final byte), or 0 when s does not start with one.
std::size_t escapeLength(std::string_view s) {
    if (s.size() < 2 || s[0] != '\x1b' || s[1] != '[') return 0;
    for (std::size_t i = 2; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // The scan starts behind "[", which itself lies in the range of final bytes. For ESC "[1m"
        // the "m" at index 3 ends it, giving length 4.
        if (c >= 0x40 && c <= 0x7E) return i + 1;
        // Bytes 0x20 to 0x3F may stand before the final byte; others break the sequence, and the
        // escape character then counts as ordinary text.
        if (c < 0x20 || c > 0x3F) return 0;
    }
    return 0;
}

}  // namespace

// Counts characters, not columns: "red" between two colour codes measures 3, and a double-width
// character counts as 1.
std::size_t visibleWidth(std::string_view s) {
    std::size_t n = 0;
    while (!s.empty()) {
        if (std::size_t esc = escapeLength(s)) {
            s.remove_prefix(esc);
            continue;
        }
        s.remove_prefix(decodeRune(s).size);
        n++;
    }
    return n;
}

// Copying by bytes is enough here: every byte of a multi-byte character is 0x80 or above, so none
// can look like the start of a sequence.
std::string withoutStyles(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        if (std::size_t esc = escapeLength(s)) {
            s.remove_prefix(esc);
            continue;
        }
        out += s.front();
        s.remove_prefix(1);
    }
    return out;
}

bool validUtf8(std::string_view s) {
    while (!s.empty()) {
        Rune r = decodeRune(s);
        if (r.cp == 0xFFFD && r.size == 1) return false;
        s.remove_prefix(r.size);
    }
    return true;
}

std::string toValidUtf8(std::string_view s) {
    if (validUtf8(s)) return std::string(s);
    std::string out;
    // Each bad byte grows into three, so the 8 spare bytes cover four of them before the string
    // must grow.
    out.reserve(s.size() + 8);
    while (!s.empty()) {
        Rune r = decodeRune(s);
        if (r.cp == 0xFFFD && r.size == 1) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.substr(0, r.size));
        }
        s.remove_prefix(r.size);
    }
    return out;
}

std::size_t runeCount(std::string_view s) {
    std::size_t n = 0;
    while (!s.empty()) {
        s.remove_prefix(decodeRune(s).size);
        n++;
    }
    return n;
}

std::string padRight(std::string_view s, std::size_t width) {
    std::size_t n = runeCount(s);
    std::string out(s);
    // The comparison comes first because the sizes are unsigned: width - n would wrap to a huge
    // count for longer text.
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string padLeft(std::string_view s, std::size_t width) {
    std::size_t n = runeCount(s);
    std::string out;
    if (n < width) out.append(width - n, ' ');
    out += s;
    return out;
}

std::string truncate(std::string_view s, std::size_t n) {
    std::size_t bytes = 0;
    // Stops at n characters or at the end of s, whichever comes first, so n may exceed the length.
    for (std::size_t i = 0; i < n && bytes < s.size(); i++) bytes += decodeRune(s.substr(bytes)).size;
    return std::string(s.substr(0, bytes));
}

// The mark comes on top of the kept bytes, so the result can be longer than limit unless keep
// leaves room for it. For "h\xC3\xA9llo" with limit 5 and keep 2, the cut falls inside the second
// character, moves back to 1 and gives "h...".
std::string ellipsis(std::string_view s, std::size_t limit, std::size_t keep, std::string_view mark) {
    if (s.size() <= limit) return std::string(s);
    std::size_t cut = std::min(keep, s.size());
    // Back off over continuation bytes (10xxxxxx) to the start of their
    // character: at most three, the longest UTF-8 sequence less its lead.
    for (int i = 0; i < 3 && cut > 0 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++i) --cut;
    return std::string(s.substr(0, cut)).append(mark);
}

}  // namespace zaro::text
