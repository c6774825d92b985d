#pragma once
// YAML writing in block style with the quoting rules of the usual Go emitter,
// and reading through yaml-cpp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "base/value.h"

namespace zaro::yaml {

// Block-style YAML ending in a newline. indent is the spaces per level (2 or 4);
// sequences are indented under their key, items holding maps start on the "- " line.
std::string emit(const Value& v, int indent = 2);

// What parse accepts. Collections nest at most kMaxDepth deep; a document
// holds at most kMaxNodes nodes, and its aliases may expand it to at most
// kMaxExpanded nodes (and to no more than ten times the nodes it holds,
// beyond 10000), so a few hundred bytes cannot stand for billions of nodes.
inline constexpr int kMaxDepth = 256;
inline constexpr std::size_t kMaxNodes = 1000000;
inline constexpr std::uint64_t kMaxExpanded = 1000000;

// Parses one YAML document; throws zaro::Error on malformed input (bytes
// that are not UTF-8 and control characters other than tab, CR and LF
// included), on a key
// repeated within one mapping, and on a document beyond the limits above
// ("yaml: document contains excessive aliasing").
YAML::Node parse(std::string_view text);

// True for a scalar written in quotes ("x" or 'x'), which always reads as text.
bool isQuoted(const YAML::Node& node);

// Converts a parsed node: plain scalars become null, bool, integer or float
// when they read as one, quoted scalars and the rest stay strings.
Value toValue(const YAML::Node& node);

}  // namespace zaro::yaml
