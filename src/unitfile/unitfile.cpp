#include "unitfile/unitfile.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"

namespace zaro::unitfile {

bool unitNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '.' || c == '-';
}

namespace {
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// systemd ignores a unit file that is not UTF-8 clean, so such a value would
// leave the whole unit unloaded.
void checkUtf8(const char* what, const std::string& value) {
    if (!text::validUtf8(value)) throw Error(fmt::format("invalid {} {}: not valid UTF-8", what, text::quote(value)));
}
}  // namespace

void checkNoControl(const char* what, const std::string& value) {
    for (unsigned char c : value) {
        if (isControl(c)) {
            throw Error(fmt::format("invalid {} {}: control characters are not allowed", what, text::quote(value)));
        }
    }
    checkUtf8(what, value);
}

void checkWord(const char* what, const std::string& value) {
    for (unsigned char c : value) {
        if (isControl(c) || c == ' ' || c == '"' || c == '\'' || c == '\\') {
            throw Error(fmt::format("invalid {} {}: white space, quotes, backslashes and control characters "
                                    "are not allowed",
                                    what, text::quote(value)));
        }
    }
    checkUtf8(what, value);
}

std::string literal(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

std::string execLiteral(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '%' || c == '$') out += c;
        out += c;
    }
    return out;
}

std::string execCommand(const char* what, const std::string& s) {
    checkNoControl(what, s);
    return literal(s);
}

void checkEnvName(const std::string& name) {
    bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) ok = false;
    }
    if (!ok) throw Error("invalid environment variable name " + text::quote(name));
}

std::string environmentLine(const std::string& name, const std::string& value) {
    checkEnvName(name);
    checkNoControl("environment value", value);
    std::string out = "Environment=\"" + name + "=";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

}  // namespace zaro::unitfile
