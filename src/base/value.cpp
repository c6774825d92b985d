/*
 * Implements a dynamically typed value kept in a single variant, with conversion from parsed JSON.
 * Objects are sequences of key/value pairs searched linearly, so members stay in the order they
 * were added until sortKeys reorders them. The typed accessors return the content or throw Error
 * through mismatch, and the mutators rely on them for that check. A null value becomes a container
 * on its first push_back, set, append or reserve.
 */
#include "base/value.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zaro {

namespace {
const char* kindName(Value::Kind k) {
    switch (k) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int:
    case Value::Kind::Uint: return "integer";
    case Value::Kind::Double: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
    }
    return "value";
}

// Never returns, which is why the accessors can end on this call without a return statement.
[[noreturn]] void mismatch(Value::Kind have, const char* want) {
    throw Error(std::string("value is ") + kindName(have) + ", not " + want);
}
}  // namespace

Value Value::array() {
    Value v;
    v.data_ = Array{};
    return v;
}

Value Value::array(std::initializer_list<Value> items) {
    Value v;
    v.data_ = Array(items);
    return v;
}

Value Value::object() {
    Value v;
    v.data_ = Object{};
    return v;
}

// The map iterates in key order with unique keys, so plain appending gives a sorted object without
// the search set makes.
Value Value::sortedObject(const std::map<std::string, Value>& members) {
    Value v = object();
    auto& obj = v.asObject();
    obj.reserve(members.size());
    for (const auto& [k, x] : members) obj.emplace_back(k, x);
    return v;
}

Value Value::fromJson(const nlohmann::json& j) {
    switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Value(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
        Value v = array();
        for (const auto& item : j) v.push_back(fromJson(item));
        return v;
    }
    case nlohmann::json::value_t::object: {
        Value v = object();
        // Keys of a JSON object are already unique, so no lookup is needed. Each nesting level
        // costs one recursive call.
        for (auto it = j.begin(); it != j.end(); ++it) v.asObject().emplace_back(it.key(), fromJson(it.value()));
        return v;
    }
    // Binary and discarded values end up here.
    default: throw Error("unsupported JSON value");
    }
}

bool Value::asBool() const {
    if (auto* b = std::get_if<bool>(&data_)) return *b;
    mismatch(kind(), "bool");
}

std::int64_t Value::asInt() const {
    if (auto* i = std::get_if<std::int64_t>(&data_)) return *i;
    if (auto* u = std::get_if<std::uint64_t>(&data_)) {
        // Compared as unsigned, before the cast: 9223372036854775807 passes, 9223372036854775808
        // throws.
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*u);
        throw Error("value " + std::to_string(*u) + " overflows a signed integer");
    }
    mismatch(kind(), "integer");
}

std::uint64_t Value::asUint() const {
    if (auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
    if (auto* i = std::get_if<std::int64_t>(&data_)) {
        // Without this test -1 would wrap to 18446744073709551615.
        if (*i >= 0) return static_cast<std::uint64_t>(*i);
        throw Error("value " + std::to_string(*i) + " is negative");
    }
    mismatch(kind(), "unsigned integer");
}

// Integers convert too, but those beyond 2^53 may round: 9007199254740993 gives 9007199254740992.
double Value::asDouble() const {
    if (auto* d = std::get_if<double>(&data_)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
    if (auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
    mismatch(kind(), "number");
}

const std::string& Value::asString() const {
    if (auto* s = std::get_if<std::string>(&data_)) return *s;
    mismatch(kind(), "string");
}

const Value::Array& Value::asArray() const {
    if (auto* a = std::get_if<Array>(&data_)) return *a;
    mismatch(kind(), "array");
}

Value::Array& Value::asArray() {
    if (auto* a = std::get_if<Array>(&data_)) return *a;
    mismatch(kind(), "array");
}

const Value::Object& Value::asObject() const {
    if (auto* o = std::get_if<Object>(&data_)) return *o;
    mismatch(kind(), "object");
}

Value::Object& Value::asObject() {
    if (auto* o = std::get_if<Object>(&data_)) return *o;
    mismatch(kind(), "object");
}

Value& Value::push_back(Value v) {
    if (isNull()) data_ = Array{};
    asArray().push_back(std::move(v));
    return *this;
}

// Replaces the first member with this key where it stands, else adds one at the end. The scan
// makes building an object of n members quadratic; append avoids that.
Value& Value::set(std::string_view key, Value v) {
    if (isNull()) data_ = Object{};
    auto& obj = asObject();
    for (auto& [k, x] : obj) {
        if (k == key) {
            x = std::move(v);
            return *this;
        }
    }
    obj.emplace_back(std::string(key), std::move(v));
    return *this;
}

// Makes no duplicate check: a repeated key becomes a second member, which find and set never reach
// because they stop at the first.
Value& Value::append(std::string key, Value v) {
    if (isNull()) data_ = Object{};
    asObject().emplace_back(std::move(key), std::move(v));
    return *this;
}

Value& Value::reserve(std::size_t n) {
    if (auto* a = std::get_if<Array>(&data_)) {
        a->reserve(n);
    } else {
        // Null turns into an object here, so a later push_back would throw; start from array() to
        // reserve room for items.
        if (isNull()) data_ = Object{};
        asObject().reserve(n);
    }
    return *this;
}

// Gives nullptr both for a missing key and for a value that is not an object. The pointer refers
// into the member storage, so adding members or sorting can invalidate what it stands for.
const Value* Value::find(std::string_view key) const {
    if (auto* o = std::get_if<Object>(&data_))
        for (const auto& [k, x] : *o)
            if (k == key) return &x;
    return nullptr;
}

Value* Value::find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// Stability keeps duplicates in order, so find still returns the same one: b=1, a=2, a=3 becomes
// a=2, a=3, b=1. Nested objects are left unsorted, and null throws.
Value& Value::sortKeys() {
    auto& obj = asObject();
    std::stable_sort(obj.begin(), obj.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
    return *this;
}

std::size_t Value::size() const {
    if (auto* a = std::get_if<Array>(&data_)) return a->size();
    if (auto* o = std::get_if<Object>(&data_)) return o->size();
    return 0;
}

// Kind and member order both count: a signed 5 differs from an unsigned 5, and {a, b} from {b, a}.
bool operator==(const Value& a, const Value& b) {
    return a.data_ == b.data_;
}

}  // namespace zaro
