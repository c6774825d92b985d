/*
 * Decides whether a name, path or port may be used, and throws Error with the reason when it may
 * not. The workload rule lives in one helper that returns the fault as text, so the throwing form
 * and the yes-or-no form cannot disagree. The machine name rule is separate and differs: "my_app"
 * is a good workload name but no machine name. Nothing is corrected or returned, so callers go on
 * using the string they passed.
 */
#include "validate/name.h"

#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"

namespace zaro::validate {

namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale as std::isalnum
// would.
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

// Why `name` cannot name a container or workload; nothing when it can.
std::optional<std::string> workloadNameFault(const std::string& name) {
    if (name.empty()) return "name cannot be empty";
    // Must come before matchesPattern, which sets no upper length itself. The size counts bytes,
    // not characters.
    if (name.size() > 64) return fmt::format("name too long ({} chars, max 64)", name.size());
    if (!matchesPattern(name)) {
        return fmt::format(
            "invalid name {}: must be alphanumeric with hyphens, underscores, or dots, starting with a letter or digit",
            text::quote(name));
    }
    // The pattern has already ruled out both slashes, so ".." is what can still be caught here, as
    // in "a..b".
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos) {
        return fmt::format("invalid name {}: path separators and '..' not allowed", text::quote(name));
    }
    return std::nullopt;
}

}  // namespace

void WorkloadName(const std::string& name) {
    if (auto fault = workloadNameFault(name)) throw Error(*fault);
}

bool isWorkloadName(const std::string& name) { return !workloadNameFault(name); }

void checkMachineName(const std::string& name) {
    // systemd's hostname rule: a dot or a hyphen never ends the name, never
    // stands beside a dot, and the name never begins with either.
    bool ok = !name.empty() && name.size() <= 64;
    // Starting as if a dot came before makes a leading dot or hyphen fail by the same tests as one
    // inside the name.
    char prev = '.';
    for (char c : name) {
        if (c == '.') {
            // Catches "a..b" and "a-.b"; the hyphen branch catches "a.-b". Two hyphens in a row,
            // as in "a--b", are allowed.
            if (prev == '.' || prev == '-') ok = false;
        } else if (c == '-') {
            if (prev == '.') ok = false;
        } else if (!isAlnum(c)) {
            ok = false;
        }
        prev = c;
    }
    if (prev == '.' || prev == '-') ok = false;
    if (!ok) {
        throw Error(fmt::format("invalid name {}: systemd-nspawn refuses it as a machine name (letters, digits, "
                                "hyphens and single dots only; no underscore; no dot or hyphen at the end or next "
                                "to a dot)",
                                text::quote(name)));
    }
}

void pathElement(const std::string& what, const std::string& name) {
    if (!fs::safeComponent(name))
        throw Error("invalid " + what + " " + text::quote(name) +
                    ": must be one path element (not \".\" or \"..\", no \"/\")");
}

// Only the ending counts: "data.img" is refused, "data.img.old" is not.
void volumeName(const std::string& what, const std::string& name) {
    pathElement(what, name);
    if (text::endsWith(name, ".img") || text::endsWith(name, ".json"))
        throw Error("invalid " + what + " " + text::quote(name) + ": must not end in \".img\" or \".json\"");
}

void plainWord(const std::string& what, const std::string& name) {
    // Throws, so the first fault found ends the check, and the name[0] tests are reached only with
    // a non-empty name.
    auto refuse = [&](const char* why) { throw Error("invalid " + what + " " + text::quote(name) + ": " + why); };
    if (name.empty()) refuse("empty");
    if (name[0] == '-') refuse("must not begin with \"-\"");
    if (name[0] == '.') refuse("must not begin with \".\"");
    for (char c : name) {
        if (!isAlnum(c) && c != '_' && c != '-' && c != '.')
            refuse("only letters, digits, \"_\", \"-\" and \".\" are allowed");
    }
}

void checkHTTPPath(const std::string& path) {
    bool ok = !path.empty() && path[0] == '/';
    // Unsigned, so that bytes of 0x80 and above pass instead of reading as negative.
    for (unsigned char c : path) ok = ok && c > 0x20 && c != 0x7f;
    if (!ok) {
        throw Error(fmt::format("invalid HTTP path {}: must begin with \"/\" and hold no blank or control character",
                                text::quote(path)));
    }
}

// The wide parameter lets a number such as 65616 arrive whole and be refused, where 16 bits would
// wrap it to 80.
void checkPort(int64_t port) {
    if (port < 1 || port > 65535) throw Error(fmt::format("invalid port {}: must be between 1 and 65535", port));
}

}  // namespace zaro::validate
