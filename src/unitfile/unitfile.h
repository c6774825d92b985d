#pragma once
// The checks and escapes every writer of a systemd unit shares: a value stays
// on its line, literal text stays literal (no `%` specifiers, no `$`
// references in command lines) and environment assignments stay one each.
#include <string>
#include <string_view>
#include <vector>

namespace zaro::unitfile {

// A character systemd accepts in a unit instance name (less the "\" escape byte).
bool unitNameChar(char c);

// systemd's unit-name grammar: at most 255 bytes, a known type suffix
// (".service", ".timer", ...), a non-empty prefix of unit-name characters with
// at most one "@" (not first), and no leading "-" so it never reads as an option.
bool validUnitName(std::string_view name);
// Throws zaro::Error("invalid <what> "...": not a valid unit name") unless validUnitName.
void checkUnitName(const char* what, const std::string& name);

// Throws zaro::Error("invalid <what> "...": ...") for a control character, or
// an odd run of trailing backslashes (systemd would join the next line).
void checkNoControl(const char* what, const std::string& value);
// A value that must stay one word of one line: no control characters, no
// white space, no quotes and no backslash.
void checkWord(const char* what, const std::string& value);

// Literal text anywhere in a unit: '%' doubled.
std::string literal(std::string_view s);
// Literal text inside an Exec line: '%' and '$' doubled.
std::string execLiteral(std::string_view s);
// A command line the user wrote for an Exec line: systemd's quoting and
// $VAR references kept, '%' doubled so it reaches the program as written.
// Refuses control characters.
std::string execCommand(const char* what, const std::string& s);

// A command for ExecStart= that must be there: systemd refuses a service
// without one, so an empty or blank command is refused; otherwise as execCommand.
std::string requiredExecCommand(const char* what, const std::string& s);

// The words systemd (252) takes for a service's Type= and Restart=; any
// other value makes it refuse the unit. Throw zaro::Error naming the words.
void checkServiceType(const char* what, const std::string& value);
void checkRestartPolicy(const char* what, const std::string& value);

// systemd's time-span grammar, as OnUnitActiveSec= and OnBootSec= read it:
// numbers (a fraction allowed), each with an optional unit ("15min",
// "1h 30m", "2.5s", "90"; a bare number is seconds), or "infinity".
bool validTimeSpan(std::string_view s);

// An environment variable name: a letter or "_", then letters, digits and "_".
void checkEnvName(const std::string& name);
// `Environment="K=v"` with '"' and '\' escaped and '%' doubled; checks the
// name and refuses control characters in the value.
std::string environmentLine(const std::string& name, const std::string& value);

// The text of a unit (or .nspawn) file, built key by key: one blank line
// before each section after the first, and every value checked to stay on
// its line (checkNoControl, with the key as its name), so no caller can
// write a line it did not mean.
class UnitText {
public:
    UnitText& section(std::string_view name);
    // key=value as given: specifiers such as %i stay; the caller escapes.
    UnitText& set(std::string_view key, std::string_view value);
    // key=value with the value literal text ('%' doubled).
    UnitText& text(std::string_view key, std::string_view value);
    // key=parts spread over lines joined by " \" and a four-space indent.
    UnitText& lines(std::string_view key, const std::vector<std::string>& parts);
    // Environment="K=v" (environmentLine).
    UnitText& environment(const std::string& name, const std::string& value);
    // A blank line and "# comment": a group of keys within a section.
    UnitText& group(std::string_view comment);
    const std::string& str() const { return text_; }

private:
    std::string text_;
};

// Writes a unit file whole: a temporary file beside it, synced, mode 0644,
// renamed over path. A failure leaves any earlier file as it was.
void writeUnitFile(const std::string& path, std::string_view text);

}  // namespace zaro::unitfile
