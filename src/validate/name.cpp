#include "validate/name.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"

namespace zaro::validate {

namespace {

bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$, written out: the length is checked first.
bool matchesPattern(const std::string& name) {
    if (name.empty() || !isAlnum(name[0])) return false;
    for (char c : name) {
        if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

}  // namespace

void WorkloadName(const std::string& name) {
    if (name.empty()) throw Error("name cannot be empty");
    if (name.size() > 64) throw Error(fmt::format("name too long ({} chars, max 64)", name.size()));
    if (!matchesPattern(name)) {
        throw Error(fmt::format(
            "invalid name {}: must be alphanumeric with hyphens, underscores, or dots, starting with a letter or digit",
            text::quote(name)));
    }
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos) {
        throw Error(fmt::format("invalid name {}: path separators and '..' not allowed", text::quote(name)));
    }
}

}  // namespace zaro::validate
