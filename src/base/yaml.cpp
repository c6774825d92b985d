#include "base/yaml.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "base/error.h"
#include "base/text.h"

namespace zaro::yaml {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allOf(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

// Integer syntax of Go's strconv.ParseInt with base 0 (underscores already gone).
bool looksInt(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.empty()) return false;
    if (s.size() > 2 && s[0] == '0') {
        char p = s[1];
        std::string_view rest = s.substr(2);
        if (p == 'x' || p == 'X') return allOf(rest, [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
        if (p == 'o' || p == 'O') return allOf(rest, [](char c) { return c >= '0' && c <= '7'; });
        if (p == 'b' || p == 'B') return allOf(rest, [](char c) { return c == '0' || c == '1'; });
    }
    return allOf(s, isDigit);
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool looksFloat(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    std::size_t digits = 0;
    if (i < s.size() && s[i] == '.') {
        i++;
        while (i < s.size() && isDigit(s[i])) i++, digits++;
        if (!digits) return false;
    } else {
        while (i < s.size() && isDigit(s[i])) i++, digits++;
        if (!digits) return false;
        if (i < s.size() && s[i] == '.') {
            i++;
            while (i < s.size() && isDigit(s[i])) i++;
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
        std::size_t exp = 0;
        while (i < s.size() && isDigit(s[i])) i++, exp++;
        if (!exp) return false;
    }
    return i == s.size();
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool isBase60Float(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) i++;
    int groups = 0;
    while (i < s.size() && s[i] == ':') {
        i++;
        std::size_t start = i;
        while (i < s.size() && isDigit(s[i]) && i - start < 2) i++;
        std::size_t n = i - start;
        if (n == 0 || (n == 2 && s[start] > '5')) return false;
        groups++;
    }
    if (!groups) return false;
    if (i < s.size() && s[i] == '.') {
        i++;
        while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) i++;
    }
    return i == s.size();
}

// Reads digits at s[i..] (between min and max of them) into v.
bool readNum(std::string_view s, std::size_t& i, std::size_t min, std::size_t max, int& v) {
    std::size_t start = i;
    v = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < max) v = v * 10 + (s[i++] - '0');
    return i - start >= min;
}

// The timestamp forms a YAML reader resolves: 2006-1-2, optionally followed
// by [Tt ]15:4:5[.frac] and, after T, a zone.
bool isTimestamp(std::string_view s) {
    std::size_t i = 0;
    int year, month, day;
    if (!readNum(s, i, 4, 4, year) || i >= s.size() || s[i] != '-') return false;
    i++;
    if (!readNum(s, i, 1, 2, month) || i >= s.size() || s[i] != '-') return false;
    i++;
    if (!readNum(s, i, 1, 2, day)) return false;
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    if (i == s.size()) return true;
    char sep = s[i];
    if (sep != 'T' && sep != 't' && sep != ' ') return false;
    i++;
    int h, m, sec;
    if (!readNum(s, i, 1, 2, h) || i >= s.size() || s[i] != ':') return false;
    i++;
    if (!readNum(s, i, 1, 2, m) || i >= s.size() || s[i] != ':') return false;
    i++;
    if (!readNum(s, i, 1, 2, sec)) return false;
    if (h > 23 || m > 59 || sec > 59) return false;
    if (i < s.size() && s[i] == '.') {
        i++;
        int f;
        if (!readNum(s, i, 1, 9, f)) return false;
    }
    if (sep == ' ') return i == s.size();
    if (i == s.size()) return false;
    if (s[i] == 'Z') return i + 1 == s.size();
    if (s[i] != '+' && s[i] != '-') return false;
    i++;
    int zh, zm;
    if (!readNum(s, i, 2, 2, zh) || i >= s.size() || s[i] != ':') return false;
    i++;
    return readNum(s, i, 2, 2, zm) && i == s.size();
}

// True when a plain scalar with this text would read back as something other
// than a string (null, bool, number, timestamp, merge key).
bool resolvesToNonString(std::string_view s) {
    static const std::string_view kSpecials[] = {
        "", "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
        "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF",
        ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN", "<<"};
    for (auto sp : kSpecials)
        if (s == sp) return true;
    char c = s[0];
    if (!isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    std::string plain;
    for (char ch : s)
        if (ch != '_') plain += ch;
    if (looksInt(plain) || looksFloat(plain)) return true;
    if (isBase60Float(s)) return true;
    return isTimestamp(s);
}

enum class Style { Plain, Single, Double, Literal };

bool isYamlPrintable(char32_t c) {
    return c == '\n' || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

Style chooseStyle(std::string_view s, bool key) {
    bool special = false, tab = false;
    for (std::string_view rest = s; !rest.empty();) {
        text::Rune r = text::decodeRune(rest);
        if (r.cp == 0xFFFD && r.size == 1 && rest.substr(0, 3) != "\xEF\xBF\xBD") special = true;
        if (r.cp == '\t') tab = true;
        else if (!isYamlPrintable(r.cp)) special = true;
        rest.remove_prefix(r.size);
    }
    if (s.find('\n') != std::string_view::npos) {
        bool spaceBreak = s.find(" \n") != std::string_view::npos;
        if (key || special || spaceBreak || s.back() == ' ') return Style::Double;
        return Style::Literal;
    }
    if (special || tab || resolvesToNonString(s)) return Style::Double;

    bool plain = s.front() != ' ' && s.back() != ' ';
    auto wsOrEnd = [&](std::size_t i) { return i >= s.size() || s[i] == ' '; };
    switch (s.front()) {
    case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*': case '!':
    case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
        plain = false;
        break;
    case '?': case ':': case '-':
        if (wsOrEnd(1)) plain = false;
        break;
    default:
        break;
    }
    if (s.starts_with("---") || s.starts_with("...")) plain = false;
    for (std::size_t i = 0; i < s.size() && plain; i++) {
        if (s[i] == ':' && wsOrEnd(i + 1)) plain = false;
        if (s[i] == '#' && i > 0 && s[i - 1] == ' ') plain = false;
    }
    return plain ? Style::Plain : Style::Single;
}

void appendDoubleQuoted(std::string& out, std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    out += '"';
    while (!s.empty()) {
        text::Rune r = text::decodeRune(s);
        bool invalid = r.cp == 0xFFFD && r.size == 1 && s.substr(0, 3) != "\xEF\xBF\xBD";
        char32_t c = invalid ? static_cast<unsigned char>(s[0]) : r.cp;
        if (!invalid && isYamlPrintable(c) && c != '\n' && c != '"' && c != '\\') {
            out.append(s.substr(0, r.size));
        } else {
            switch (c) {
            case 0: out += "\\0"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\v': out += "\\v"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case 0x1B: out += "\\e"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            // yaml-cpp reads "\\N" as the single byte 0x85, not as U+0085.
            case 0x85: out += invalid ? "\\x85" : "\\u0085"; break;
            case 0x2028: out += "\\L"; break;
            case 0x2029: out += "\\P"; break;
            default: {
                int width = c <= 0xFF ? 2 : c <= 0xFFFF ? 4 : 8;
                out += width == 2 ? "\\x" : width == 4 ? "\\u" : "\\U";
                for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += hex[(c >> shift) & 15];
            }
            }
        }
        s.remove_prefix(r.size);
    }
    out += '"';
}

std::string formatDouble(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
    // Go's %g with shortest digits: exponent form below 1e-4 and from 1e6 up.
    if (d != 0 && (exp < -4 || exp >= 6)) return sci;
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

class Emitter {
public:
    explicit Emitter(int indent) : indent_(indent < 1 ? 2 : indent) {}

    std::string run(const Value& v) {
        if (v.isObject() && !v.empty()) {
            mapBody(v.asObject(), 0);
        } else if (v.isArray() && !v.empty()) {
            seqBody(v.asArray(), 0);
        } else if (v.isString() && chooseStyle(v.asString(), false) == Style::Literal) {
            literal(v.asString(), indent_, indent_);
        } else {
            out_ += scalar(v, false);
            out_ += '\n';
        }
        return std::move(out_);
    }

private:
    // Nested blocks line up on multiples of the indent, as the Go emitter does.
    int child(int col) const { return indent_ * ((col + indent_) / indent_); }

    std::string scalar(const Value& v, bool key) {
        switch (v.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return v.asBool() ? "true" : "false";
        case Value::Kind::Int: return std::to_string(v.asInt());
        case Value::Kind::Uint: return std::to_string(v.asUint());
        case Value::Kind::Double: return formatDouble(v.asDouble());
        case Value::Kind::Array: return "[]";
        case Value::Kind::Object: return "{}";
        case Value::Kind::String: break;
        }
        return str(v.asString(), key);
    }

    static std::string str(std::string_view s, bool key) {
        std::string out;
        switch (chooseStyle(s, key)) {
        case Style::Plain: return std::string(s);
        case Style::Single:
            out = "'";
            for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
            return out + "'";
        case Style::Double:
        case Style::Literal:
            appendDoubleQuoted(out, s);
            return out;
        }
        return out;
    }

    // Writes " |-" style header (after the caller's "key:" or "-") and the
    // lines at column col. A text that begins with a blank needs the
    // indentation indicator: col less the indentation of the parent node.
    void literal(std::string_view s, int col, int indicator) {
        std::string header = "|";
        if (s.front() == ' ' || s.front() == '\n') header += std::to_string(indicator);
        std::string_view body = s;
        if (!s.ends_with('\n')) {
            header += '-';
        } else {
            body.remove_suffix(1);
            if (body.ends_with('\n')) header += '+';
        }
        out_ += header;
        out_ += '\n';
        for (const auto& line : text::split(body, "\n")) {
            if (!line.empty()) {
                out_.append(static_cast<std::size_t>(col), ' ');
                out_ += line;
            }
            out_ += '\n';
        }
    }

    // The node after "key:" (at key column col) or after "-" (item content at col).
    void node(const Value& v, int col, bool afterKey) {
        int nested = afterKey ? child(col) : col;
        if (v.isObject() && !v.empty()) {
            if (afterKey) {
                out_ += '\n';
                out_.append(static_cast<std::size_t>(nested), ' ');
            } else {
                out_ += ' ';
            }
            mapBody(v.asObject(), nested);
        } else if (v.isArray() && !v.empty()) {
            if (afterKey) {
                out_ += '\n';
                out_.append(static_cast<std::size_t>(nested), ' ');
            } else {
                out_ += ' ';
            }
            seqBody(v.asArray(), nested);
        } else if (v.isString() && chooseStyle(v.asString(), false) == Style::Literal) {
            out_ += ' ';
            // After "key:" the parent is the mapping at col; after "- " the sequence two columns left.
            literal(v.asString(), nested, afterKey ? nested - col : 2);
        } else {
            out_ += ' ';
            out_ += scalar(v, false);
            out_ += '\n';
        }
    }

    // The cursor is already at column col for the first member.
    void mapBody(const Value::Object& members, int col) {
        bool first = true;
        for (const auto& [k, v] : members) {
            if (!first) out_.append(static_cast<std::size_t>(col), ' ');
            first = false;
            // A key longer than a reader takes as an implicit key (1024
            // characters; the Go emitter stops at 128 bytes) is written
            // explicitly: "? key" and the value after ":" on the next line.
            if (k.size() > 128) {
                out_ += "? ";
                out_ += str(k, true);
                out_ += '\n';
                out_.append(static_cast<std::size_t>(col), ' ');
            } else {
                out_ += str(k, true);
            }
            out_ += ':';
            node(v, col, true);
        }
    }

    void seqBody(const Value::Array& items, int col) {
        bool first = true;
        for (const auto& v : items) {
            if (!first) out_.append(static_cast<std::size_t>(col), ' ');
            first = false;
            out_ += '-';
            node(v, col + 2, false);
        }
    }

    int indent_;
    std::string out_;
};

Value resolvePlain(const std::string& s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
    if (s == "true" || s == "True" || s == "TRUE") return Value(true);
    if (s == "false" || s == "False" || s == "FALSE") return Value(false);
    if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") return Value(HUGE_VAL);
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Value(-HUGE_VAL);
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::nan(""));
    std::string plain;
    for (char ch : s)
        if (ch != '_') plain += ch;
    if (looksInt(plain)) {
        std::string_view digits = plain;
        bool neg = false;
        if (digits[0] == '+' || digits[0] == '-') {
            neg = digits[0] == '-';
            digits.remove_prefix(1);
        }
        int base = 10;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) base = 16, digits.remove_prefix(2);
        else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) base = 8, digits.remove_prefix(2);
        else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) base = 2, digits.remove_prefix(2);
        else if (digits.size() > 1 && digits[0] == '0') base = 8;
        std::uint64_t u = 0;
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
        if (res.ec == std::errc() && res.ptr == digits.data() + digits.size()) {
            if (!neg) return Value(u);
            if (u <= (std::uint64_t(1) << 63)) return Value(static_cast<std::int64_t>(0 - u));
        }
    }
    if (looksFloat(plain)) {
        double d = 0;
        auto res = std::from_chars(plain.data() + (plain[0] == '+'), plain.data() + plain.size(), d);
        if (res.ec == std::errc()) return Value(d);
    }
    return Value(s);
}

}  // namespace

std::string emit(const Value& v, int indent) {
    return Emitter(indent).run(v);
}

namespace {

// One node of the document as the parser reports it. An alias is no node of
// its own: its parent lists the anchored node again, so the graph is as
// small as the text and every check below visits each node once.
struct Shape {
    enum class Kind { Scalar, Sequence, Map } kind = Kind::Scalar;
    int line = 0;
    std::string scalar;
    std::vector<std::size_t> children;  // a map lists key, value, key, value...
    bool open = false;                  // a collection still being read
    std::uint64_t expanded = 1;         // nodes once every alias is expanded
    int height = 0;                     // collections nested, aliases expanded
};

// Reads the document's events once, before the tree is built, and refuses
// what would make every later walk unbounded: too many nodes, aliases that
// expand to far more than the text holds, an alias inside its own anchor,
// nesting deeper than kMaxDepth.
class ShapeReader : public YAML::EventHandler {
public:
    std::vector<Shape> nodes;

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        add(Shape::Kind::Scalar, mark, anchor, "");
    }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
        // The text was valid; a scalar that is not means the library misread
        // it, and what it made of it could not be written back.
        if (!text::validUtf8(value))
            throw Error("yaml: line " + std::to_string(mark.line + 1) + ": scalar is not valid UTF-8");
        add(Shape::Kind::Scalar, mark, anchor, value);
    }
    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        // An unknown anchor is the parser's own error; it never reaches here.
        if (it == anchors_.end()) return;
        if (nodes[it->second].open) throw Error("yaml: document contains a recursive alias");
        attach(it->second);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(add(Shape::Kind::Sequence, mark, anchor, ""));
    }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(add(Shape::Kind::Map, mark, anchor, ""));
    }
    void OnSequenceEnd() override { close(); }
    void OnMapEnd() override { close(); }

private:
    std::size_t add(Shape::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor, const std::string& value) {
        if (nodes.size() >= kMaxNodes) throw Error("yaml: document has more than " + std::to_string(kMaxNodes) + " nodes");
        Shape n;
        n.kind = kind;
        n.line = mark.line + 1;
        n.scalar = value;
        n.height = kind == Shape::Kind::Scalar ? 0 : 1;
        nodes.push_back(std::move(n));
        std::size_t id = nodes.size() - 1;
        if (anchor) anchors_[anchor] = id;
        attach(id);
        return id;
    }
    void attach(std::size_t id) {
        if (!stack_.empty()) nodes[stack_.back()].children.push_back(id);
    }
    void open(std::size_t id) {
        nodes[id].open = true;
        stack_.push_back(id);
        if (stack_.size() > static_cast<std::size_t>(kMaxDepth))
            throw Error("yaml: document nests deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    void close() {
        if (stack_.empty()) return;
        Shape& n = nodes[stack_.back()];
        stack_.pop_back();
        n.open = false;
        for (std::size_t c : n.children) {
            const Shape& child = nodes[c];
            n.expanded = std::min<std::uint64_t>(n.expanded + child.expanded, kMaxExpanded + 1);
            n.height = std::max(n.height, child.height + 1);
        }
        // Aliases let a short text stand for a huge tree; each walk below is
        // linear in the text, but whoever converts the tree copies it whole.
        const std::uint64_t budget = std::max<std::uint64_t>(10000, 10 * nodes.size());
        if (n.expanded > kMaxExpanded || n.expanded > budget) throw Error("yaml: document contains excessive aliasing");
        if (n.height > kMaxDepth)
            throw Error("yaml: document nests deeper than " + std::to_string(kMaxDepth) + " levels");
    }

    std::map<YAML::anchor_t, std::size_t> anchors_;
    std::vector<std::size_t> stack_;
};

// yaml-cpp keeps both members of a repeated key; a repeated key is an error
// (as other YAML readers have it), never a silent choice of one value. A
// node reached through several aliases is checked once.
void findDuplicateKeys(const std::vector<Shape>& nodes, std::size_t id, std::vector<bool>& seenNode,
                       std::vector<std::string>& errors) {
    if (seenNode[id]) return;
    seenNode[id] = true;
    const Shape& n = nodes[id];
    if (n.kind == Shape::Kind::Sequence) {
        for (std::size_t c : n.children) findDuplicateKeys(nodes, c, seenNode, errors);
        return;
    }
    if (n.kind != Shape::Kind::Map) return;
    std::map<std::string, int> seen;  // key -> line of its first appearance
    const size_t before = errors.size();
    for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
        const Shape& key = nodes[n.children[i]];
        if (key.kind != Shape::Kind::Scalar) continue;
        auto [pos, fresh] = seen.emplace(key.scalar, key.line);
        if (!fresh) {
            errors.push_back("line " + std::to_string(key.line) + ": mapping key " + text::quote(key.scalar) +
                             " already defined at line " + std::to_string(pos->second));
        }
    }
    if (errors.size() > before) return;
    for (std::size_t i = 1; i < n.children.size(); i += 2) findDuplicateKeys(nodes, n.children[i], seenNode, errors);
}

// A YAML stream holds printable characters only: tab, line breaks and text.
// yaml-cpp reads a raw NUL or other control byte in ways no emitter can
// reproduce (NUL and the next byte have come out as one stray byte).
void refuseControlCharacters(std::string_view s) {
    int line = 1;
    for (std::size_t i = 0; i < s.size(); i++) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == '\n') line++;
        // The text is valid UTF-8 here, so C1 controls are 0xC2 0x80-0x9F (0x85 is NEL, a line break).
        const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
        const bool control = (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F ||
                             (b == 0xC2 && next >= 0x80 && next <= 0x9F && next != 0x85);
        if (control) throw Error("yaml: line " + std::to_string(line) + ": control characters are not allowed");
    }
}

Error parserError(const YAML::Exception& e) {
    if (e.mark.is_null()) return Error("yaml: " + e.msg);
    return Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
}

}  // namespace

YAML::Node parse(std::string_view text) {
    // YAML text is Unicode. yaml-cpp passes stray bytes through, and no emitter
    // can write them back as the same bytes, so they are refused here (a
    // UTF-16 or UTF-32 stream, which starts with its byte order mark, is left
    // to yaml-cpp).
    const bool wide = text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE") ||
                      text.starts_with(std::string_view("\0\0\xFE\xFF", 4));
    if (!wide && !text::validUtf8(text)) throw Error("yaml: input is not valid UTF-8");
    if (!wide) refuseControlCharacters(text);
    const std::string input(text);
    ShapeReader shape;
    try {
        std::istringstream in(input);
        YAML::Parser parser(in);
        parser.HandleNextDocument(shape);
    } catch (const YAML::Exception& e) {
        throw parserError(e);
    }
    if (!shape.nodes.empty()) {
        std::vector<bool> seenNode(shape.nodes.size());
        std::vector<std::string> errors;
        findDuplicateKeys(shape.nodes, 0, seenNode, errors);
        if (!errors.empty()) throw Error("yaml: unmarshal errors:\n  " + text::join(errors, "\n  "));
    }
    try {
        return YAML::Load(input);
    } catch (const YAML::Exception& e) {
        throw parserError(e);
    }
}

bool isQuoted(const YAML::Node& node) {
    return node.IsScalar() && node.Tag() == "!";
}

Value toValue(const YAML::Node& node) {
    switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return Value();
    case YAML::NodeType::Scalar:
        if (isQuoted(node)) return Value(node.Scalar());
        // An explicit tag other than the non-specific one keeps the text.
        if (node.Tag() != "?" && !node.Tag().empty()) return Value(node.Scalar());
        return resolvePlain(node.Scalar());
    case YAML::NodeType::Sequence: {
        Value v = Value::array();
        for (const auto& item : node) v.push_back(toValue(item));
        return v;
    }
    case YAML::NodeType::Map: {
        Value v = Value::object();
        for (const auto& kv : node) v.set(kv.first.Scalar(), toValue(kv.second));
        return v;
    }
    }
    return Value();
}

}  // namespace zaro::yaml
