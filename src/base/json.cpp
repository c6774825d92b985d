#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "base/error.h"
#include "base/json_record.h"
#include "base/text.h"

namespace zaro::json {

namespace {

const char* kHex = "0123456789abcdef";

void appendQuoted(std::string& out, std::string_view s) {
    out += '"';
    while (!s.empty()) {
        auto b = static_cast<unsigned char>(s[0]);
        if (b < 0x80) {
            s.remove_prefix(1);
            switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Control characters and the HTML-significant < > & as \u00XX.
                if (b < 0x20 || b == '<' || b == '>' || b == '&') {
                    out += "\\u00";
                    out += kHex[b >> 4];
                    out += kHex[b & 15];
                } else {
                    out += char(b);
                }
            }
            continue;
        }
        text::Rune r = text::decodeRune(s);
        if (r.cp == 0xFFFD && r.size == 1) {
            out += "\\ufffd";  // invalid UTF-8, as Go's encoder writes it
        } else if (r.cp == 0x2028 || r.cp == 0x2029) {
            out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(0, r.size));
        }
        s.remove_prefix(r.size);
    }
    out += '"';
}

// Go's float64 form: shortest round-trip digits, plain notation between 1e-6
// and 1e21, otherwise exponent notation with at least one exponent digit.
void appendDouble(std::string& out, double d) {
    if (std::isnan(d) || std::isinf(d)) throw Error("json: unsupported value: " + std::string(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
    char buf[64];
    double a = std::fabs(d);
    bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    auto res = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, res.ptr);
    if (exp) {
        // "1e-07" -> "1e-7"
        auto e = s.find('e');
        if (e != std::string::npos && e + 3 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    }
    out += s;
}

void write(std::string& out, const Value& v, int indent, int depth) {
    switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; break;
    case Value::Kind::Int: out += std::to_string(v.asInt()); break;
    case Value::Kind::Uint: out += std::to_string(v.asUint()); break;
    case Value::Kind::Double: appendDouble(out, v.asDouble()); break;
    case Value::Kind::String: appendQuoted(out, v.asString()); break;
    case Value::Kind::Array: {
        BlockWriter block(out, indent, depth, '[');
        for (const Value& item : v.asArray()) {
            block.item();
            write(out, item, indent, depth + 1);
        }
        block.close();
        break;
    }
    case Value::Kind::Object: {
        BlockWriter block(out, indent, depth, '{');
        for (const auto& [key, member] : v.asObject()) {
            block.key(key);
            write(out, member, indent, depth + 1);
        }
        block.close();
        break;
    }
    }
}

}  // namespace

BlockWriter::BlockWriter(std::string& out, int indent, int depth, char open)
    : out_(out), indent_(indent < 0 ? 0 : indent), depth_(depth < 0 ? 0 : depth), close_(open == '{' ? '}' : ']') {
    out_ += open;
}

void BlockWriter::item() {
    if (!empty_) out_ += ',';
    empty_ = false;
    if (indent_ > 0) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(indent_ * (depth_ + 1)), ' ');
    }
}

void BlockWriter::key(std::string_view k) {
    item();
    appendQuoted(out_, k);
    out_ += indent_ > 0 ? ": " : ":";
}

void BlockWriter::close() {
    if (!empty_ && indent_ > 0) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(indent_ * depth_), ' ');
    }
    out_ += close_;
}

std::string dump(const Value& v, int indent, bool trailingNewline) {
    std::string out;
    write(out, v, indent < 0 ? 0 : indent, 0);
    if (trailingNewline) out += '\n';
    return out;
}

void appendDump(std::string& out, const Value& v, int indent, int depth) {
    write(out, v, indent < 0 ? 0 : indent, depth < 0 ? 0 : depth);
}

std::string quote(std::string_view s) {
    std::string out;
    appendQuoted(out, s);
    return out;
}

namespace {

// Objects and arrays nest at most this deep in a document parse accepts.
constexpr int kMaxDepth = 256;

// nlohmann's tree builder with every object and array counted on the way in:
// a document nested past kMaxDepth is refused at its first bracket too many,
// before the builder's stacks and the tree grow with it.
template <typename Builder>
class DepthBound {
public:
    using J = nlohmann::json;
    explicit DepthBound(Builder& b) : b_(b) {}
    bool null() { return b_.null(); }
    bool boolean(bool v) { return b_.boolean(v); }
    bool number_integer(J::number_integer_t v) { return b_.number_integer(v); }
    bool number_unsigned(J::number_unsigned_t v) { return b_.number_unsigned(v); }
    bool number_float(J::number_float_t v, const J::string_t& s) { return b_.number_float(v, s); }
    bool string(J::string_t& v) { return b_.string(v); }
    bool binary(J::binary_t& v) { return b_.binary(v); }
    bool key(J::string_t& v) { return b_.key(v); }
    bool start_object(std::size_t n) { return enter() && b_.start_object(n); }
    bool start_array(std::size_t n) { return enter() && b_.start_array(n); }
    bool end_object() { --depth_; return b_.end_object(); }
    bool end_array() { --depth_; return b_.end_array(); }
    template <typename Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
        return b_.parse_error(at, token, e);
    }

private:
    bool enter() {
        if (++depth_ > kMaxDepth) throw Error("invalid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels");
        return true;
    }
    Builder& b_;
    int depth_ = 0;
};

// The tree builder for a parse with a callback, which nlohmann's contract
// it keeps (the depth and events it is called with, a value it returns false
// for left out), except that a container dropped at its end is taken out of
// its parent at once: nlohmann's own builder looks for it through the whole
// parent after every object, which costs the square of a wide list.
class CallbackBuilder {
public:
    using J = nlohmann::json;
    using Ev = J::parse_event_t;
    CallbackBuilder(J& root, const J::parser_callback_t& callback) : root_(root), callback_(callback) {}
    bool null() { return value(J(nullptr)); }
    bool boolean(bool v) { return value(J(v)); }
    bool number_integer(J::number_integer_t v) { return value(J(v)); }
    bool number_unsigned(J::number_unsigned_t v) { return value(J(v)); }
    bool number_float(J::number_float_t v, const J::string_t&) { return value(J(v)); }
    bool string(J::string_t& v) { return value(J(std::move(v))); }
    bool binary(J::binary_t& v) { return value(J::binary(std::move(v))); }
    bool key(J::string_t& k) {
        Level& at = levels_.back();
        if (!at.node) return true;
        J shown(k);
        at.keyKept = callback_(depth(), Ev::key, shown);
        at.key = std::move(k);
        return true;
    }
    bool start_object(std::size_t) { return open(J::value_t::object, Ev::object_start); }
    bool start_array(std::size_t) { return open(J::value_t::array, Ev::array_start); }
    bool end_object() { return close(Ev::object_end); }
    bool end_array() { return close(Ev::array_end); }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw e;
    }

private:
    struct Level {
        J* node;  // nullptr: this container is left out, and all inside it
        std::string key;
        bool keyKept = false;
    };
    int depth() const { return static_cast<int>(levels_.size()); }
    // Whether a value met now has a place in the tree.
    bool placed() const {
        if (levels_.empty()) return true;
        const Level& at = levels_.back();
        return at.node && (at.node->is_array() || at.keyKept);
    }
    J* put(J v) {
        if (levels_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Level& at = levels_.back();
        if (at.node->is_array()) {
            at.node->get_ref<J::array_t&>().push_back(std::move(v));
            return &at.node->get_ref<J::array_t&>().back();
        }
        return &(at.node->get_ref<J::object_t&>()[at.key] = std::move(v));
    }
    bool value(J v) {
        if (placed() && callback_(depth(), Ev::value, v)) put(std::move(v));
        return true;
    }
    bool open(J::value_t type, Ev ev) {
        J* node = nullptr;
        if (placed()) {
            J none(J::value_t::discarded);
            if (callback_(depth(), ev, none)) node = put(J(type));
        }
        levels_.push_back({node});
        return true;
    }
    bool close(Ev ev) {
        J* node = levels_.back().node;
        levels_.pop_back();
        if (!node || callback_(depth(), ev, *node)) return true;
        if (levels_.empty()) {
            root_ = J(J::value_t::discarded);
        } else if (Level& at = levels_.back(); at.node->is_array()) {
            at.node->get_ref<J::array_t&>().pop_back();
        } else {
            at.node->get_ref<J::object_t&>().erase(at.key);
        }
        return true;
    }
    J& root_;
    const J::parser_callback_t& callback_;
    std::vector<Level> levels_;
};

template <typename Builder>
void build(std::string_view text, Builder& builder) {
    DepthBound<Builder> sax(builder);
    nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
}

}  // namespace

nlohmann::json parse(std::string_view text) { return parse(text, nullptr); }

nlohmann::json parse(std::string_view text, const nlohmann::json::parser_callback_t& callback) {
    nlohmann::json result;
    try {
        if (callback) {
            CallbackBuilder builder(result, callback);
            build(text, builder);
            // A top-level value the callback left out reads as null, as nlohmann::json::parse has it.
            if (result.is_discarded()) result = nullptr;
        } else {
            nlohmann::detail::json_sax_dom_parser<nlohmann::json> builder(result);
            build(text, builder);
        }
    } catch (const nlohmann::json::exception& e) {
        // nlohmann's text starts with "[json.exception.parse_error.101] parse error at ..."
        // (a number too large to hold is an out_of_range error, not a parse error)
        std::string msg = e.what();
        auto pos = msg.find("] ");
        if (pos != std::string::npos) msg = msg.substr(pos + 2);
        throw Error("invalid JSON: " + msg);
    }
    return result;
}

const nlohmann::json* member(const nlohmann::json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

std::string stringField(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return "";
    if (!it->is_string()) throw Error(std::string(key) + ": expected a string");
    return it->get<std::string>();
}

time::Time timeField(const nlohmann::json& o, const char* key) {
    std::string s = stringField(o, key);
    return s.empty() ? time::Time{} : time::parseRFC3339(s);
}

std::int64_t intField(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return 0;
    // An unsigned number past the signed range would come back negative.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
        throw Error(std::string(key) + ": expected an integer");
    return it->get<std::int64_t>();
}

std::uint64_t uintField(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::uint64_t(it->get<std::int64_t>());
    throw Error(std::string(key) + ": expected an unsigned integer");
}

bool boolField(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return false;
    if (!it->is_boolean()) throw Error(std::string(key) + ": expected a boolean");
    return it->get<bool>();
}

double numberField(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return 0;
    if (!it->is_number()) throw Error(std::string(key) + ": expected a number");
    return it->get<double>();
}

std::vector<std::string> stringListField(const nlohmann::json& o, const char* key) {
    std::vector<std::string> out;
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return out;
    if (!it->is_array()) throw Error(std::string(key) + ": expected a list");
    for (const auto& x : *it) {
        if (!x.is_string()) throw Error(std::string(key) + ": expected a list of strings");
        out.push_back(x.get<std::string>());
    }
    return out;
}

std::map<std::string, std::string> stringMapField(const nlohmann::json& o, const char* key) {
    std::map<std::string, std::string> out;
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return out;
    if (!it->is_object()) throw Error(std::string(key) + ": expected an object");
    for (const auto& [k, v] : it->items()) {
        if (!v.is_string()) throw Error(std::string(key) + ": expected string values");
        out[k] = v.get<std::string>();
    }
    return out;
}

namespace detail {

namespace {
// Chunks of kept table members; each begins with a pointer to the one before,
// so all of them stay reachable from here until the process ends.
std::mutex tableMutex;  // tables held in function-local statics may be built on any thread
void* tableChunk = nullptr;
std::size_t tableUsed = 0;
std::size_t tableSize = 0;
}  // namespace

const void* keepTable(const void* members, std::size_t bytes, std::size_t align) {
    constexpr std::size_t kChunk = 16 * 1024;
    auto roundUp = [align](std::size_t n) { return (n + align - 1) / align * align; };
    std::lock_guard lock(tableMutex);
    std::size_t at = roundUp(tableUsed);
    if (!tableChunk || at + bytes > tableSize) {
        std::size_t size = std::max(kChunk, roundUp(sizeof(void*)) + bytes);
        void* chunk = ::operator new(size);  // aligned for any member type (Record::keep)
        *static_cast<void**>(chunk) = tableChunk;
        tableChunk = chunk;
        tableSize = size;
        at = roundUp(sizeof(void*));
    }
    auto* kept = static_cast<unsigned char*>(tableChunk) + at;
    if (bytes) std::memcpy(kept, members, bytes);
    tableUsed = at + bytes;
    return kept;
}

}  // namespace detail

}  // namespace zaro::json
