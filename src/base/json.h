#pragma once
// JSON writing with exact bytes (member order as built, HTML-safe escapes,
// shortest round-trip numbers) and reading through nlohmann-json.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "base/value.h"

namespace zaro::json {

// indent 0 writes compact JSON ({"a":1}); indent N writes one member per line
// with N spaces per level and ": " after keys. No newline at the end unless asked.
std::string dump(const Value& v, int indent = 2, bool trailingNewline = false);

// dump's text of v appended to out as if v stood at nesting level `depth` of
// a larger document: a writer can put out a big document one record at a
// time instead of building it whole as one Value.
void appendDump(std::string& out, const Value& v, int indent, int depth);

// Writes one object or array in dump's form a member at a time, so a writer
// can put out each member's value itself (appendDump at depth + 1, or a
// nested BlockWriter) instead of building the block as one Value first.
class BlockWriter {
public:
    // open is '{' or '['; the block stands at nesting level depth.
    BlockWriter(std::string& out, int indent, int depth, char open);
    // Starts the next member of an object: separator, line break, key.
    void key(std::string_view k);
    // Starts the next item of an array.
    void item();
    // Ends the block ("{}" or "[]" when nothing was started).
    void close();

private:
    std::string& out_;
    int indent_, depth_;
    char close_;
    bool empty_ = true;
};

// A JSON string literal, quotes included, with the same escapes as dump.
std::string quote(std::string_view s);

// Parses a JSON document; throws zaro::Error on malformed input, and on a
// document whose objects and arrays nest deeper than 256 levels ("invalid
// JSON: nested deeper than 256 levels"), refused at its first bracket too
// many, so memory never follows how deep a sender nests. The size is the
// reader's to bound: outside text comes here through a capped read.
nlohmann::json parse(std::string_view text);
// As parse, with nlohmann's callback seeing each value as it is parsed; a
// value it returns false for is left out of the tree. A reader of a large
// file takes its records out one at a time this way, so the whole parsed
// tree never stands in memory.
nlohmann::json parse(std::string_view text, const nlohmann::json::parser_callback_t& callback);

// The member `key` of an object; nullptr when o is no object or has none.
const nlohmann::json* member(const nlohmann::json& o, const char* key);

// Typed members of a parsed object. A missing or null member reads as empty
// or zero; a member of another kind throws zaro::Error("<key>: expected ...").
std::string stringField(const nlohmann::json& o, const char* key);
std::int64_t intField(const nlohmann::json& o, const char* key);
// A non-negative integer ("<key>: expected an unsigned integer").
std::uint64_t uintField(const nlohmann::json& o, const char* key);
double numberField(const nlohmann::json& o, const char* key);
bool boolField(const nlohmann::json& o, const char* key);
std::vector<std::string> stringListField(const nlohmann::json& o, const char* key);
// An object of strings ("<key>: expected an object", "<key>: expected string values").
std::map<std::string, std::string> stringMapField(const nlohmann::json& o, const char* key);
// An RFC 3339 time written as a string; missing, null or "" read as the zero time.
time::Time timeField(const nlohmann::json& o, const char* key);

}  // namespace zaro::json
