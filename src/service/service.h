#pragma once
// Service units of the host by name: the unit texts `service create` and
// `service template` write, the drop-in override, and the few steps that do
// more than one systemctl call (edit, delete). Every name is checked against
// systemd's unit-name grammar before it reaches a path or a tool, and every
// value is checked and escaped before it reaches a unit file.
#include <optional>
#include <string>
#include <vector>

namespace zaro::service {

inline constexpr const char* kUnitDir = "/etc/systemd/system";

// ensureServiceSuffix of the name, checked as a unit name; throws zaro::Error.
std::string unitName(const std::string& name);
// "/etc/systemd/system/<unit>".
std::string unitPath(const std::string& unit);

struct CreateOptions {
    std::string name;
    std::string exec;
    std::string user;
    std::string group;
    std::string restart = "on-failure";
    std::string after;
    std::string description;
    std::string workdir;
    std::vector<std::string> env;  // "KEY=VALUE" entries
};

struct TemplateOptions {
    std::string name;
    std::string exec;
    std::string user;
    std::string description;
};

// The unit a created or templated service is written as: unitName, which must
// end in ".service" (systemd would never load anything else from that file).
std::string newServiceUnit(const std::string& name);

// The unit text of `service create`; throws zaro::Error on an unsafe value.
std::string createUnitText(const CreateOptions& o);

bool isTemplate(const std::string& type);
// The service unit text of a template; throws zaro::Error on an unknown
// template or an unsafe value.
std::string templateUnitText(const std::string& type, const TemplateOptions& o);
// The description a template unit carries (the flag, else its default).
std::string templateDescription(const std::string& type, const TemplateOptions& o);
// "<base>.socket" beside "<base>.service", and its text.
std::string socketUnitName(const std::string& serviceUnit);
std::string socketUnitText(const std::string& description, const std::string& name);

// Writes the unit file at path whole; throws zaro::Error("failed to write unit file: ...").
void writeUnit(const std::string& path, const std::string& text);
// Writes text to the socket unit beside serviceUnit and returns its path;
// throws the write's own zaro::Error.
std::string writeSocketUnit(const std::string& serviceUnit, const std::string& text);

// Writes "[Service]\n<directive>\n" to /etc/systemd/system/<unit>.d/override.conf
// and returns the path; throws zaro::Error("failed to write override: ...").
std::string writeOverride(const std::string& unit, const std::string& directive);
// The unit's file as systemd reports it (FragmentPath); none when the query
// fails, empty when systemd knows no file.
std::optional<std::string> fragmentPath(const std::string& unit);
// Removes the unit's file (a file or link, never what a link points to) when
// it exists; throws zaro::Error("failed to remove unit file: ...").
void removeUnitFile(const std::string& path);
// Removes /etc/systemd/system/<unit>.d and everything in it, ignoring failures.
void removeDropIns(const std::string& unit);

}  // namespace zaro::service
