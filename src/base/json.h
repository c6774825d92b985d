#pragma once
// JSON writing with exact bytes (member order as built, HTML-safe escapes,
// shortest round-trip numbers) and reading through nlohmann-json.
#include <string>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "base/value.h"

namespace zaro::json {

// indent 0 writes compact JSON ({"a":1}); indent N writes one member per line
// with N spaces per level and ": " after keys. No newline at the end unless asked.
std::string dump(const Value& v, int indent = 2, bool trailingNewline = false);

// A JSON string literal, quotes included, with the same escapes as dump.
std::string quote(std::string_view s);

// Parses a JSON document; throws zaro::Error on malformed input.
nlohmann::json parse(std::string_view text);

// Typed members of a parsed object. A missing or null member reads as empty
// or zero; a member of another kind throws zaro::Error("<key>: expected ...").
std::string stringField(const nlohmann::json& o, const char* key);
std::int64_t intField(const nlohmann::json& o, const char* key);
double numberField(const nlohmann::json& o, const char* key);
bool boolField(const nlohmann::json& o, const char* key);
std::vector<std::string> stringListField(const nlohmann::json& o, const char* key);
// An RFC 3339 time written as a string; missing, null or "" read as the zero time.
time::Time timeField(const nlohmann::json& o, const char* key);

}  // namespace zaro::json
