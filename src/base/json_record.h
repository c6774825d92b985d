#pragma once
// Records written and read from one table of their members. A record's form
// is declared once, member by member in the order the file holds them:
//
//   constinit const json::Record<Peer> kPeer([] {
//       return json::Record<Peer>::table({
//           {"node_id", &Peer::nodeId},
//           {"psk", &Peer::psk, json::Empty::Omit},        // left out when ""
//           {"joined_at", &Peer::joinedAt, json::utcTime},  // a writer of its own
//           {"resources", &Peer::resources, kResources},    // a nested record, or an
//       });                                                 // optional, list or map of them
//   });
//
// and that one table writes the record (encode to a Value, dump or append as
// text) and reads it back (decode a parsed object, parse a document). A
// member's type chooses how it is written (toValue) and read (Reader); a
// record read from another kind of document, or with a member read otherwise,
// names a reader of its own as the table's second parameter.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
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

// One member of a record's table: its key, the member (held as its offset),
// the nested table or writer it uses, and plain functions that read and
// write it, each given the field itself. A field is a few words of plain
// bytes, so a table is built by copying bytes into little memory, running
// none of the per-member code spread through the binary.
template <typename T, typename R = Reader>
struct Field {
    using Doc = typename R::Doc;

    // The constructors are inlined where a table is declared, so building
    // a table runs one straight block of stores rather than a constructor
    // per member type spread through the binary.

    // A member written as toValue writes its type.
    template <typename M>
    [[gnu::always_inline]] Field(const char* key, M T::*member, Empty empty = Empty::Write)
        : Field(key, member, +[](const M& m) { return toValue(m); }, empty) {}

    // A member with a writer of its own (json::utcTime, ...), read by its type.
    template <typename M>
    [[gnu::always_inline]] Field(const char* key, M T::*member, Value (*writer)(const M&), Empty empty = Empty::Write)
        : key(key), empty(empty), with_(reinterpret_cast<void (*)()>(writer)) {
        hold(member);
        isEmpty = [](const Field& f, const T& r) { return json::isEmpty(f.of<M>(r)); };
        write = [](const Field& f, const T& r) { return reinterpret_cast<Value (*)(const M&)>(f.with_.writer)(f.of<M>(r)); };
        read = [](const Field& f, T& r, const Doc& o) { R::read(o, f.key, f.of<M>(r)); };
    }

    // A nested record, always written whole.
    template <typename M>
    [[gnu::always_inline]] Field(const char* key, M T::*member, const Record<M, R>& record, Empty empty = Empty::Write)
        : key(key), empty(empty), with_(&record) {
        hold(member);
        isEmpty = [](const Field&, const T&) { return false; };
        write = [](const Field& f, const T& r) { return f.table<M>().encode(f.of<M>(r)); };
        append = [](const Field& f, std::string& out, const T& r, int indent, int depth) {
            f.table<M>().append(out, f.of<M>(r), indent, depth);
        };
        read = [](const Field& f, T& r, const Doc& o) {
            if (const Doc* d = R::object(o, f.key)) f.of<M>(r) = f.table<M>().decode(*d);
        };
    }

    // A nested record that may be absent (written as null unless omitted).
    template <typename M>
    [[gnu::always_inline]] Field(const char* key, std::optional<M> T::*member, const Record<M, R>& record,
                                 Empty empty = Empty::Write)
        : key(key), empty(empty), with_(&record) {
        using O = std::optional<M>;
        hold(member);
        isEmpty = [](const Field& f, const T& r) { return !f.of<O>(r); };
        write = [](const Field& f, const T& r) {
            const O& m = f.of<O>(r);
            return m ? f.table<M>().encode(*m) : Value();
        };
        read = [](const Field& f, T& r, const Doc& o) {
            if (const Doc* d = R::object(o, f.key)) f.of<O>(r) = f.table<M>().decode(*d);
        };
    }

    // A list of records.
    template <typename M>
    [[gnu::always_inline]] Field(const char* key, std::vector<M> T::*member, const Record<M, R>& record,
                                 Empty empty = Empty::Write)
        : key(key), empty(empty), with_(&record) {
        using L = std::vector<M>;
        hold(member);
        isEmpty = [](const Field& f, const T& r) { return f.of<L>(r).empty(); };
        write = [](const Field& f, const T& r) { return f.table<M>().encodeList(f.of<L>(r)); };
        append = [](const Field& f, std::string& out, const T& r, int indent, int depth) {
            BlockWriter block(out, indent, depth, '[');
            for (const M& e : f.of<L>(r)) {
                block.item();
                f.table<M>().append(out, e, indent, depth + 1);
            }
            block.close();
        };
        addEntry = [](const Field& f, T& r, const std::string&, const Doc& e) {
            f.of<L>(r).push_back(f.table<M>().decode(e));
        };
        read = [](const Field& f, T& r, const Doc& o) {
            if (const Doc* d = R::array(o, f.key))
                for (const auto& e : *d) f.addEntry(f, r, "", e);
        };
    }

    // A map of records by name, written in key order.
    template <typename M>
    [[gnu::always_inline]] Field(const char* key, std::map<std::string, M> T::*member, const Record<M, R>& record,
                                 Empty empty = Empty::Write)
        : key(key), empty(empty), entriesNamed(true), with_(&record) {
        using L = std::map<std::string, M>;
        hold(member);
        isEmpty = [](const Field& f, const T& r) { return f.of<L>(r).empty(); };
        write = [](const Field& f, const T& r) {
            Value v = Value::object();
            v.reserve(f.of<L>(r).size());
            for (const auto& e : f.of<L>(r)) v.append(e.first, f.table<M>().encode(e.second));
            return v;
        };
        append = [](const Field& f, std::string& out, const T& r, int indent, int depth) {
            BlockWriter block(out, indent, depth, '{');
            for (const auto& e : f.of<L>(r)) {
                block.key(e.first);
                f.table<M>().append(out, e.second, indent, depth + 1);
            }
            block.close();
        };
        addEntry = [](const Field& f, T& r, const std::string& name, const Doc& e) {
            f.of<L>(r).insert_or_assign(name, f.table<M>().decode(e));
        };
        read = [](const Field& f, T& r, const Doc& o) {
            if (const Doc* d = R::object(o, f.key))
                for (const auto& [name, e] : d->items()) f.addEntry(f, r, name, e);
        };
    }

    const char* key;
    Empty empty;
    bool entriesNamed = false;  // a map (an object of entries), not a list
    bool (*isEmpty)(const Field&, const T&) = nullptr;
    Value (*write)(const Field&, const T&) = nullptr;
    // The text of the member's value, where it is written without a Value of
    // the whole (records nested or listed); else appendDump of write.
    void (*append)(const Field&, std::string& out, const T&, int indent, int depth) = nullptr;
    void (*read)(const Field&, T&, const Doc&) = nullptr;
    // Lists and maps of records: adds one entry (its name in a map), for a
    // parse that takes entries out of the document one at a time.
    void (*addEntry)(const Field&, T&, const std::string& name, const Doc&) = nullptr;

private:
    union With {
        With(const void* record) : record(record) {}
        With(void (*writer)()) : writer(writer) {}
        const void* record;  // the nested table
        void (*writer)();    // the member's writer, as its own type
    };

    template <typename M>
    void hold(M T::*member) {
        static_assert(sizeof member == sizeof member_ && std::is_trivially_copyable_v<M T::*>);
        std::memcpy(member_, &member, sizeof member);
    }
    template <typename M>
    M T::*memberOf() const {
        M T::*member;
        std::memcpy(&member, member_, sizeof member);
        return member;
    }
    template <typename M>
    M& of(T& r) const { return r.*memberOf<M>(); }
    template <typename M>
    const M& of(const T& r) const { return r.*memberOf<M>(); }
    template <typename M>
    const Record<M, R>& table() const { return *static_cast<const Record<M, R>*>(with_.record); }

    alignas(std::ptrdiff_t) unsigned char member_[sizeof(std::ptrdiff_t)] = {};
    With with_{static_cast<const void*>(nullptr)};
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

    using Fields = std::span<const Field<T, R>>;
    using Build = Fields (*)();

    // A table of the program's (at namespace scope) is built the first time
    // it is used, by a function that returns table({...}), so that none is
    // built at start-up by a command that never reads or writes its record:
    //
    //   constinit const json::Record<Peer> kPeer([] { return json::Record<Peer>::table({...}); });
    //
    // A nested table is named by reference and built when it is first used
    // in turn.
    constexpr explicit Record(Build build) : build_(build) {}
    // A named record is refused unless it is an object: "<name>: expected an object".
    constexpr Record(const char* name, Build build) : name_(name), build_(build) {}
    // A table built at once (one held in a function-local static).
    Record(std::initializer_list<Field<T, R>> fields) : size_(fields.size()), first_(keep(fields).data()) {}
    Record(const char* name, std::initializer_list<Field<T, R>> fields)
        : name_(name), size_(fields.size()), first_(keep(fields).data()) {}
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    static Fields table(std::initializer_list<Field<T, R>> fields) { return keep(fields); }

    Value encode(const T& r) const {
        Value v = Value::object();
        const Fields fields = this->fields();
        v.reserve(fields.size());
        for (const auto& f : fields) {
            bool empty = f.empty != Empty::Write && f.isEmpty(f, r);
            if (empty && f.empty == Empty::Omit) continue;
            v.append(f.key, empty ? Value() : f.write(f, r));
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
        for (const auto& f : fields()) {
            bool empty = f.empty != Empty::Write && f.isEmpty(f, r);
            if (empty && f.empty == Empty::Omit) continue;
            block.key(f.key);
            if (empty) {
                out += "null";
            } else if (f.append) {
                f.append(f, out, r, indent, depth + 1);
            } else {
                appendDump(out, f.write(f, r), indent, depth + 1);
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
        for (const auto& f : fields()) f.read(f, r, o);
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
            open->addEntry(*open, r, entry, parsed);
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
        for (const auto& f : fields())
            if (key == f.key) return &f;
        return nullptr;
    }

    Fields fields() const {
        if (const Field<T, R>* first = first_.load(std::memory_order_acquire)) return {first, size_};
        std::call_once(built_, [this] {
            Fields kept = build_();
            size_ = kept.size();
            first_.store(kept.data(), std::memory_order_release);
        });
        return {first_.load(std::memory_order_acquire), size_};
    }

    const char* name_ = nullptr;
    Build build_ = nullptr;
    // Set once, the size before the members it counts.
    mutable std::size_t size_ = 0;
    mutable std::atomic<const Field<T, R>*> first_{nullptr};
    mutable std::once_flag built_;
};

}  // namespace zaro::json
