#pragma once
// Records written and read from one table of their members. A record's form
// is declared once, member by member in the order the file holds them:
//
//   const json::Record<Peer> kPeer = {
//       {"node_id", &Peer::nodeId},
//       {"psk", &Peer::psk, json::Empty::Omit},        // left out when ""
//       {"joined_at", &Peer::joinedAt, json::utcTime},  // a writer of its own
//       {"resources", &Peer::resources, kResources},    // a nested record, or an
//   };                                                  // optional, list or map of them
//
// and that one table writes the record (encode to a Value, dump or append as
// text) and reads it back (decode a parsed object, parse a document). A
// member's type chooses how it is written (toValue) and read (Reader); a
// record read from another kind of document, or with a member read otherwise,
// names a reader of its own as the table's second parameter.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "base/value.h"

namespace zaro::json {

// How a member that is empty ("", 0, false, the zero time, an empty list or
// map, an absent optional) is written.
enum class Empty {
    Write,  // as any other value
    Omit,   // left out of the record
    Null,   // as null
};

// A member's value as written, by its type. A time keeps its own offset.
inline Value toValue(const std::string& s) { return s; }
inline Value toValue(std::int64_t n) { return n; }
inline Value toValue(std::uint64_t n) { return n; }
inline Value toValue(double d) { return d; }
inline Value toValue(bool b) { return b; }
inline Value toValue(const time::Time& t) { return time::formatRFC3339(t); }
inline Value toValue(std::chrono::nanoseconds d) { return static_cast<std::int64_t>(d.count()); }
inline Value toValue(const std::vector<std::string>& l) { return Value::arrayOf(l); }
inline Value toValue(const std::map<std::string, std::string>& m) { return Value::sortedObject(m); }
inline Value toValue(const std::optional<std::vector<std::string>>& l) { return l ? Value::arrayOf(*l) : Value(); }

// A time written in UTC, whatever offset it carries.
inline Value utcTime(const time::Time& t) { return time::formatRFC3339(time::utc(t)); }

template <typename M>
bool isEmpty(const M& m) {
    if constexpr (requires { m.has_value(); }) {
        return !m.has_value();
    } else if constexpr (requires { m.empty(); }) {
        return m.empty();
    } else if constexpr (requires { m.isZero(); }) {
        return m.isZero();
    } else if constexpr (requires { m.count(); }) {
        return m.count() == 0;
    } else {
        return m == M{};
    }
}

// How a record's members are read from a parsed JSON object: a member that is
// missing or null reads as empty, one of another kind throws
// "<key>: expected ...". A reader of its own (derived from this one, or for
// another document type Doc) provides read() for the member types its records
// hold, and isObject().
struct Reader {
    using Doc = nlohmann::json;
    static void read(const Doc& o, const char* key, std::string& out) { out = stringField(o, key); }
    static void read(const Doc& o, const char* key, std::int64_t& out) { out = intField(o, key); }
    static void read(const Doc& o, const char* key, std::uint64_t& out) { out = uintField(o, key); }
    static void read(const Doc& o, const char* key, double& out) { out = numberField(o, key); }
    static void read(const Doc& o, const char* key, bool& out) { out = boolField(o, key); }
    static void read(const Doc& o, const char* key, time::Time& out) { out = timeField(o, key); }
    static void read(const Doc& o, const char* key, std::chrono::nanoseconds& out) {
        out = std::chrono::nanoseconds(intField(o, key));
    }
    static void read(const Doc& o, const char* key, std::vector<std::string>& out) { out = stringListField(o, key); }
    static void read(const Doc& o, const char* key, std::map<std::string, std::string>& out) {
        out = stringMapField(o, key);
    }
    // Absent when missing or null.
    static void read(const Doc& o, const char* key, std::optional<std::vector<std::string>>& out) {
        auto it = o.find(key);
        if (it == o.end() || it->is_null()) {
            out.reset();
        } else {
            out = stringListField(o, key);
        }
    }
    static bool isObject(const Doc& d) { return d.is_object(); }
    // The member holding a nested record, or a list or map of records;
    // nullptr when it is missing or null.
    static const Doc* object(const Doc& o, const char* key) { return block(o, key, true); }
    static const Doc* array(const Doc& o, const char* key) { return block(o, key, false); }

private:
    static const Doc* block(const Doc& o, const char* key, bool object) {
        auto it = o.find(key);
        if (it == o.end() || it->is_null()) return nullptr;
        if (object ? !it->is_object() : !it->is_array())
            throw Error(std::string(key) + (object ? ": expected an object" : ": expected an array"));
        return &*it;
    }
};

template <typename T, typename R = Reader>
class Record;

// A member's reader or writer: a lambda that captures only pointers (the
// member, its writer, a nested table, the key), held by value. Unlike
// std::function it is copied as plain bytes, so building the program's tables
// at start-up (and freeing them at exit) runs none of the per-member code
// scattered through the binary.
template <typename Sig>
class FieldFn;

template <typename Ret, typename... Args>
class FieldFn<Ret(Args...)> {
public:
    FieldFn() = default;
    template <typename F>
    FieldFn(F f)  // implicit: the table's members are assigned lambdas
        : call_([](const void* state, Args... args) -> Ret {
              return (*static_cast<const F*>(state))(std::forward<Args>(args)...);
          }) {
        static_assert(std::is_trivially_copyable_v<F> && std::is_trivially_destructible_v<F>);
        static_assert(sizeof(F) <= sizeof(state_) && alignof(F) <= alignof(void*));
        ::new (static_cast<void*>(state_)) F(f);
    }
    Ret operator()(Args... args) const { return call_(state_, std::forward<Args>(args)...); }
    explicit operator bool() const { return call_ != nullptr; }

private:
    Ret (*call_)(const void*, Args...) = nullptr;
    alignas(void*) unsigned char state_[3 * sizeof(void*)] = {};
};

// One member of a record's table.
template <typename T, typename R = Reader>
struct Field {
    using Doc = typename R::Doc;

    // The constructors are inlined where a table is declared, so building
    // the program's tables at start-up runs one straight block of stores
    // rather than a constructor per member type spread through the binary.

    // A member written as toValue writes its type.
    template <typename M>
    [[gnu::always_inline]] Field(const char* key, M T::*member, Empty empty = Empty::Write)
        : Field(key, member, +[](const M& m) { return toValue(m); }, empty) {}

    // A member with a writer of its own (json::utcTime, ...), read by its type.
    template <typename M>
    [[gnu::always_inline]] Field(const char* key, M T::*member, Value (*writer)(const M&), Empty empty = Empty::Write)
        : key(key),
          empty(empty),
          isEmpty([member](const T& r) { return json::isEmpty(r.*member); }),
          write([member, writer](const T& r) { return writer(r.*member); }),
          read([member, key](T& r, const Doc& o) { R::read(o, key, r.*member); }) {}

    // A nested record, always written whole.
    template <typename M>
    [[gnu::always_inline]] Field(const char* key, M T::*member, const Record<M, R>& record, Empty empty = Empty::Write)
        : key(key),
          empty(empty),
          isEmpty([](const T&) { return false; }),
          write([member, &record](const T& r) { return record.encode(r.*member); }),
          append([member, &record](std::string& out, const T& r, int indent, int depth) {
              record.append(out, r.*member, indent, depth);
          }),
          read([member, &record, key](T& r, const Doc& o) {
              if (const Doc* d = R::object(o, key)) r.*member = record.decode(*d);
          }) {}

    // A nested record that may be absent (written as null unless omitted).
    template <typename M>
    [[gnu::always_inline]] Field(const char* key, std::optional<M> T::*member, const Record<M, R>& record,
                                 Empty empty = Empty::Write)
        : key(key),
          empty(empty),
          isEmpty([member](const T& r) { return !(r.*member); }),
          write([member, &record](const T& r) { return r.*member ? record.encode(*(r.*member)) : Value(); }),
          read([member, &record, key](T& r, const Doc& o) {
              if (const Doc* d = R::object(o, key)) r.*member = record.decode(*d);
          }) {}

    // A list of records.
    template <typename M>
    [[gnu::always_inline]] Field(const char* key, std::vector<M> T::*member, const Record<M, R>& record,
                                 Empty empty = Empty::Write)
        : key(key), empty(empty), isEmpty([member](const T& r) { return (r.*member).empty(); }) {
        write = [member, &record](const T& r) { return record.encodeList(r.*member); };
        append = [member, &record](std::string& out, const T& r, int indent, int depth) {
            BlockWriter block(out, indent, depth, '[');
            for (const M& e : r.*member) {
                block.item();
                record.append(out, e, indent, depth + 1);
            }
            block.close();
        };
        auto add = [member, &record](T& r, const std::string&, const Doc& e) { (r.*member).push_back(record.decode(e)); };
        addEntry = add;
        read = [add, key](T& r, const Doc& o) {
            if (const Doc* d = R::array(o, key))
                for (const auto& e : *d) add(r, "", e);
        };
    }

    // A map of records by name, written in key order.
    template <typename M>
    [[gnu::always_inline]] Field(const char* key, std::map<std::string, M> T::*member, const Record<M, R>& record,
                                 Empty empty = Empty::Write)
        : key(key), empty(empty), isEmpty([member](const T& r) { return (r.*member).empty(); }), entriesNamed(true) {
        write = [member, &record](const T& r) {
            Value v = Value::object();
            v.reserve((r.*member).size());
            for (const auto& e : r.*member) v.append(e.first, record.encode(e.second));
            return v;
        };
        append = [member, &record](std::string& out, const T& r, int indent, int depth) {
            BlockWriter block(out, indent, depth, '{');
            for (const auto& e : r.*member) {
                block.key(e.first);
                record.append(out, e.second, indent, depth + 1);
            }
            block.close();
        };
        auto add = [member, &record](T& r, const std::string& name, const Doc& e) {
            (r.*member).insert_or_assign(name, record.decode(e));
        };
        addEntry = add;
        read = [add, key](T& r, const Doc& o) {
            if (const Doc* d = R::object(o, key))
                for (const auto& [name, e] : d->items()) add(r, name, e);
        };
    }

    const char* key;
    Empty empty;
    FieldFn<bool(const T&)> isEmpty;
    FieldFn<Value(const T&)> write;
    // The text of the member's value, where it is written without a Value of
    // the whole (records nested or listed); else appendDump of write.
    FieldFn<void(std::string& out, const T&, int indent, int depth)> append;
    FieldFn<void(T&, const Doc&)> read;
    // Lists and maps of records: adds one entry (its name in a map), for a
    // parse that takes entries out of the document one at a time.
    FieldFn<void(T&, const std::string& name, const Doc&)> addEntry;
    bool entriesNamed = false;  // a map (an object of entries), not a list
};

namespace detail {
// A copy of a table's members that lives as long as the process, as the
// tables (all of static storage) do: tables are then trivially destructible,
// so none registers a destructor to run at exit, and the members of all the
// tables lie side by side.
const void* keepTable(const void* members, std::size_t bytes, std::size_t align);
}  // namespace detail

template <typename T, typename R>
class Record {
public:
    using Doc = typename R::Doc;

    Record(std::initializer_list<Field<T, R>> fields) : fields_(keep(fields)) {}
    // A named record is refused unless it is an object: "<name>: expected an object".
    Record(const char* name, std::initializer_list<Field<T, R>> fields) : name_(name), fields_(keep(fields)) {}

    Value encode(const T& r) const {
        Value v = Value::object();
        v.reserve(fields_.size());
        for (const auto& f : fields_) {
            bool empty = f.empty != Empty::Write && f.isEmpty(r);
            if (empty && f.empty == Empty::Omit) continue;
            v.append(f.key, empty ? Value() : f.write(r));
        }
        return v;
    }

    // An array of the records, for files that hold a list of them.
    Value encodeList(const std::vector<T>& records) const {
        Value v = Value::array();
        v.reserve(records.size());
        for (const T& r : records) v.push_back(encode(r));
        return v;
    }

    // Exactly the text appendDump writes for encode(r), with lists and maps of
    // records written one entry at a time.
    void append(std::string& out, const T& r, int indent, int depth) const {
        BlockWriter block(out, indent, depth, '{');
        for (const auto& f : fields_) {
            bool empty = f.empty != Empty::Write && f.isEmpty(r);
            if (empty && f.empty == Empty::Omit) continue;
            block.key(f.key);
            if (empty) {
                out += "null";
            } else if (f.append) {
                f.append(out, r, indent, depth + 1);
            } else {
                appendDump(out, f.write(r), indent, depth + 1);
            }
        }
        block.close();
    }

    // dump's text of encode(r), no line feed at the end.
    std::string dump(const T& r, int indent = 2) const {
        std::string out;
        append(out, r, indent < 0 ? 0 : indent, 0);
        return out;
    }

    T decode(const Doc& o) const {
        T r;
        decodeInto(o, r);
        return r;
    }

    // Reads every member of the table into r in table order; a list or map
    // of records adds to what r holds.
    void decodeInto(const Doc& o, T& r) const {
        if (name_ && !R::isObject(o)) throw Error(std::string(name_) + ": expected an object");
        for (const auto& f : fields_) f.read(r, o);
    }

    // Parses a JSON document holding one record. Its lists and maps of
    // records are decoded entry by entry as the parser completes each one,
    // and dropped from the parsed tree, so a large file never stands in
    // memory as a whole tree beside its records.
    T parse(std::string_view text) const {
        using Ev = nlohmann::json::parse_event_t;
        T r;
        const Field<T, R>* named = nullptr;  // the field the last top-level key names
        const Field<T, R>* open = nullptr;   // the list or map whose entries are being read
        std::string entry;                   // the name of the map entry being read
        auto take = [&](int depth, Ev ev, nlohmann::json& parsed) {
            if (depth == 1) {
                if (ev == Ev::key) named = field(parsed.get<std::string>());
                // Only a block of the field's own kind is taken apart; any other
                // stays for decodeInto to refuse.
                if (ev == Ev::object_start || ev == Ev::array_start)
                    open = named && named->addEntry && named->entriesNamed == (ev == Ev::object_start) ? named : nullptr;
                if (ev == Ev::object_end || ev == Ev::array_end) open = nullptr;
                return true;
            }
            if (!open || depth != 2) return true;
            if (ev == Ev::key) {
                entry = parsed.get<std::string>();
                return true;
            }
            if (ev != Ev::object_end && ev != Ev::array_end && ev != Ev::value) return true;
            open->addEntry(r, entry, parsed);
            return false;
        };
        nlohmann::json doc = json::parse(text, take);
        decodeInto(doc, r);
        return r;
    }

private:
    static std::span<const Field<T, R>> keep(std::initializer_list<Field<T, R>> fields) {
        static_assert(std::is_trivially_copyable_v<Field<T, R>> && std::is_trivially_destructible_v<Field<T, R>>);
        static_assert(alignof(Field<T, R>) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        const void* kept = detail::keepTable(fields.begin(), fields.size() * sizeof(Field<T, R>), alignof(Field<T, R>));
        return {static_cast<const Field<T, R>*>(kept), fields.size()};
    }

    const Field<T, R>* field(const std::string& key) const {
        for (const auto& f : fields_)
            if (key == f.key) return &f;
        return nullptr;
    }

    const char* name_ = nullptr;
    std::span<const Field<T, R>> fields_;
};

}  // namespace zaro::json
