#pragma once
// One tree type for everything the program writes as JSON or YAML. Objects
// keep the order their members were set in, so records come out in declared
// order; maps are sorted by the caller (sortedObject, sortKeys).
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zaro {

class Value {
public:
    enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };
    using Array = std::vector<Value>;
    using Member = std::pair<std::string, Value>;
    using Object = std::vector<Member>;

    Value() = default;                  // null
    Value(std::nullptr_t) {}            // null
    Value(bool b) : data_(b) {}
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
    Value(T i) : data_(static_cast<std::int64_t>(i)) {}
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
    Value(T u) : data_(static_cast<std::uint64_t>(u)) {}
    Value(double d) : data_(d) {}
    Value(float f) : data_(static_cast<double>(f)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}

    static Value array();                                   // empty array ([] rather than null)
    static Value array(std::initializer_list<Value> items);
    static Value object();                                  // empty object ({} rather than null)
    // An array of anything a Value can be made from, e.g. a std::vector<std::string>.
    template <typename Range>
    static Value arrayOf(const Range& items) {
        Value v = array();
        for (const auto& item : items) v.push_back(Value(item));
        return v;
    }
    // An object with the map's keys in byte order. The keys of a map are
    // unique and sorted already, so this is linear: no key is compared.
    static Value sortedObject(const std::map<std::string, Value>& members);
    template <typename T>
    static Value sortedObject(const std::map<std::string, T>& members) {
        Value v = object();
        v.reserve(members.size());
        for (const auto& [k, x] : members) v.append(k, Value(x));
        return v;
    }
    // Converts parsed JSON (whose object keys nlohmann keeps sorted).
    static Value fromJson(const nlohmann::json& j);

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isNumber() const { return kind() == Kind::Int || kind() == Kind::Uint || kind() == Kind::Double; }
    bool isString() const { return kind() == Kind::String; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isObject() const { return kind() == Kind::Object; }

    // Accessors throw zaro::Error when the kind does not match.
    bool asBool() const;
    std::int64_t asInt() const;    // Int, or Uint that fits
    std::uint64_t asUint() const;  // Uint, or non-negative Int
    double asDouble() const;       // any number
    const std::string& asString() const;
    const Array& asArray() const;
    Array& asArray();
    const Object& asObject() const;
    Object& asObject();

    // Appends to an array (a null value becomes an array first); returns *this.
    Value& push_back(Value v);
    // Sets a member, replacing in place if present (a null value becomes an
    // object first); returns *this so records can be built by chaining.
    Value& set(std::string_view key, Value v);
    // Adds a member whose key the caller knows is not present yet, without
    // the scan of set (a null value becomes an object first); returns *this.
    Value& append(std::string key, Value v);
    // Room for n items or members, for objects and arrays built in a loop.
    Value& reserve(std::size_t n);
    // The member's value, or nullptr.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Sorts this object's members by key bytes (not recursive).
    Value& sortKeys();
    // Number of items or members; 0 for scalars.
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data_;
};

}  // namespace zaro
