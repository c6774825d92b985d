/*
 * Checks and escapes the pieces of a systemd unit file and joins them into its text. A check
 * throws Error quoting the refused value, while an escape only rewrites characters and refuses
 * nothing. UnitText appends to one string in call order, so a section has to be opened before the
 * keys that belong to it. Its key setters check their values before they append, so a refused
 * value leaves the text built so far unchanged. The finished text can then go to writeUnitFile,
 * which replaces the file in one step.
 */
#include "unitfile/unitfile.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"

namespace zaro::unitfile {

bool unitNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '.' || c == '-';
}

bool validUnitName(std::string_view name) {
    static constexpr std::string_view kTypes[] = {"service", "socket", "device", "mount",  "automount", "swap",
                                                  "target",  "path",   "timer",  "slice", "scope"};
    // The empty test comes first because name[0] on an empty view is undefined.
    if (name.empty() || name.size() > 255 || name[0] == '-') return false;
    // The last dot splits off the type, so "a.b.service" has the prefix "a.b" and the type
    // "service". A dot at 0 is refused, which leaves the prefix non-empty for prefix[0] below.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view type = name.substr(dot + 1);
    bool known = false;
    for (auto t : kTypes) known = known || t == type;
    if (!known) return false;
    std::string_view prefix = name.substr(0, dot);
    if (prefix[0] == '@' || std::count(prefix.begin(), prefix.end(), '@') > 1) return false;
    for (char c : prefix) {
        if (!unitNameChar(c) && c != '@' && c != '\\') return false;
    }
    return true;
}

void checkUnitName(const char* what, const std::string& name) {
    if (!validUnitName(name)) throw Error(fmt::format("invalid {} {}: not a valid unit name", what, text::quote(name)));
}

namespace {
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// systemd ignores a unit file that is not UTF-8 clean, so such a value would
// leave the whole unit unloaded.
void checkUtf8(const char* what, const std::string& value) {
    if (!text::validUtf8(value)) throw Error(fmt::format("invalid {} {}: not valid UTF-8", what, text::quote(value)));
}
}  // namespace

void checkNoControl(const char* what, const std::string& value) {
    // The loop variable is unsigned on purpose: where char is signed, UTF-8 bytes from 0x80 up
    // would be negative and count as below 0x20.
    for (unsigned char c : value) {
        if (isControl(c)) {
            throw Error(fmt::format("invalid {} {}: control characters are not allowed", what, text::quote(value)));
        }
    }
    checkUtf8(what, value);
    // systemd joins a line ending in an unescaped backslash with the next one.
    std::size_t tail = 0;
    while (tail < value.size() && value[value.size() - 1 - tail] == '\\') ++tail;
    // Backslashes pair up from the left, so two at the end are one escaped backslash and the line
    // ends there. With one or three, the last is unpaired and would swallow the newline.
    if (tail % 2 == 1) {
        throw Error(fmt::format("invalid {} {}: a trailing backslash would join the next line", what,
                                text::quote(value)));
    }
}

// Tabs and newlines fall under the control characters. An empty value passes, and so do '%' and
// '$', so a caller that needs a value present or literal must see to that itself.
void checkWord(const char* what, const std::string& value) {
    for (unsigned char c : value) {
        if (isControl(c) || c == ' ' || c == '"' || c == '\'' || c == '\\') {
            throw Error(fmt::format("invalid {} {}: white space, quotes, backslashes and control characters "
                                    "are not allowed",
                                    what, text::quote(value)));
        }
    }
    checkUtf8(what, value);
}

std::string literal(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

std::string execLiteral(std::string_view s) {
    std::string out;
    for (char c : s) {
        // The character is added here and again below: "$5 50%" becomes "$$5 50%%".
        if (c == '%' || c == '$') out += c;
        out += c;
    }
    return out;
}

std::string execCommand(const char* what, const std::string& s) {
    checkNoControl(what, s);
    // Uses literal rather than execLiteral, since doubling '$' would turn the user's variable
    // references into plain text.
    return literal(s);
}

std::string requiredExecCommand(const char* what, const std::string& s) {
    // Trimming serves the test only; the command is passed on with its blanks as given.
    if (text::trimSpace(s).empty()) throw Error(fmt::format("{} is required: systemd refuses a service without one", what));
    return execCommand(what, s);
}

namespace {

// The match is exact and case matters: "Always" is refused where "always" is taken. The word list
// doubles as the error text, so the two cannot drift apart.
void checkOneOf(const char* what, const std::string& value, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (value == w) return;
    }
    std::vector<std::string> list(words.begin(), words.end());
    throw Error(fmt::format("invalid {} {}: systemd takes one of {}", what, text::quote(value), text::join(list, ", ")));
}

}  // namespace

void checkServiceType(const char* what, const std::string& value) {
    checkOneOf(what, value, {"simple", "exec", "forking", "oneshot", "dbus", "notify", "idle"});
}

void checkRestartPolicy(const char* what, const std::string& value) {
    checkOneOf(what, value, {"no", "on-success", "on-failure", "on-abnormal", "on-watchdog", "on-abort", "always"});
}

bool validTimeSpan(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // Works on the parameter s itself through the reference capture, so each call eats from the
    // front of the text still to be parsed.
    auto skipSpace = [&] {
        while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    };
    skipSpace();
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    // Taken only as the whole text; "infinity 5" falls through to the loop and fails there for
    // want of a digit.
    if (s == "infinity") return true;
    // Longer words first, as systemd tries them: "ms" before "m", "min" before "m".
    static const char* const kUnits[] = {"seconds", "second", "sec", "s", "minutes", "minute", "min", "months",
                                        "month", "M", "msec", "ms", "m", "hours", "hour", "hr", "h", "days", "day",
                                        "d", "weeks", "week", "w", "years", "year", "y", "usec", "us",
                                        "\u00b5s", "\u03bcs"};
    bool any = false;
    // Each round eats one number and its optional unit. "1h 30m" takes "1", "h" and the blank,
    // then "30" and "m", and ends with nothing left.
    while (!s.empty()) {
        std::size_t digits = 0;
        while (digits < s.size() && isDigit(s[digits])) ++digits;
        std::size_t n = digits;
        if (n < s.size() && s[n] == '.') {
            ++n;
            std::size_t frac = n;
            while (n < s.size() && isDigit(s[n])) ++n;
            // Counts digits on both sides of the point but not the point: "2.5s" gives digits 2
            // and n 3. So ".5" and "5." pass, while "." alone has no digit and fails.
            digits += n - frac;
        }
        if (digits == 0 || digits > 20) return false;
        s.remove_prefix(n);
        std::size_t before = s.size();
        skipSpace();
        bool unit = false;
        for (const char* u : kUnits) {
            std::string_view w(u);
            // A unit must not run on into another letter, so "5mx" matches neither "ms" nor "m". A
            // digit may follow directly, which lets "1h30m" through.
            if (s.starts_with(w) && (s.size() == w.size() || !std::isalpha(static_cast<unsigned char>(s[w.size()])))) {
                s.remove_prefix(w.size());
                unit = true;
                break;
            }
        }
        // "12.34.56": a number without a unit ends the text or a blank follows it.
        if (!unit && !s.empty() && s.size() == before) return false;
        skipSpace();
        any = true;
    }
    // Still false if the text was empty or blank, since the loop never ran.
    return any;
}

void checkEnvName(const std::string& name) {
    bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) ok = false;
    }
    if (!ok) throw Error("invalid environment variable name " + text::quote(name));
}

std::string environmentLine(const std::string& name, const std::string& value) {
    checkEnvName(name);
    checkNoControl("environment value", value);
    std::string out = "Environment=\"" + name + "=";
    // The value sits inside double quotes, so a bare quote would end it early. For the name K, the
    // value 5% "x" comes out as Environment="K=5%% \"x\"".
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

UnitText& UnitText::section(std::string_view name) {
    if (!text_.empty()) text_ += '\n';
    text_.append("[").append(name).append("]\n");
    return *this;
}

UnitText& UnitText::set(std::string_view key, std::string_view value) {
    // A string_view need not end in a null byte, so the key is copied to get a C string; the copy
    // lives until the call returns.
    checkNoControl(std::string(key).c_str(), std::string(value));
    text_.append(key).append("=").append(value).append("\n");
    return *this;
}

// Doubling '%' adds no control character or backslash, so checking after the escape gives the same
// verdict as before it.
UnitText& UnitText::text(std::string_view key, std::string_view value) { return set(key, literal(value)); }

UnitText& UnitText::lines(std::string_view key, const std::vector<std::string>& parts) {
    // All parts are checked before the first append. A part ending in a lone backslash would
    // otherwise merge with the continuation mark that the join puts after it.
    for (const auto& p : parts) checkNoControl(std::string(key).c_str(), p);
    // A name before "::" is looked up among namespaces and types only, so the text method of this
    // class does not hide the text namespace here.
    text_.append(key).append("=").append(text::join(parts, " \\\n    ")).append("\n");
    return *this;
}

UnitText& UnitText::environment(const std::string& name, const std::string& value) {
    text_ += environmentLine(name, value) + "\n";
    return *this;
}

UnitText& UnitText::group(std::string_view comment) {
    text_.append("\n# ").append(comment).append("\n");
    return *this;
}

void writeUnitFile(const std::string& path, std::string_view text) { fs::writeFileAtomic(path, text, 0644); }

}  // namespace zaro::unitfile
