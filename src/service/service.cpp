/*
 * Builds the text of systemd service and socket units from user options and writes or removes the
 * resulting files. Text building and file access are separate: the text functions validate their
 * options and return a string, which a caller then passes to one of the write functions. Bad input
 * is reported by throwing Error, so a text function that throws has left the disk untouched. A
 * unit's name ties the pieces together, since the unit path, the drop-in directory and the socket
 * unit's name are all derived from it.
 */
#include "service/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/tree.h"
#include "unitctl/unitctl.h"
#include "unitfile/unitfile.h"
#include "workload/probe.h"

namespace zaro::service {

namespace {

// `name` is what the user asks for and `type` is what goes into Type=. They differ for "socket",
// whose service is written as Type=simple.
struct Template {
    const char* name;
    const char* type;
    bool restart;
};

// templateUnitText also compares against these names and lists them in its error message, so a
// change here has to be made there too.
constexpr Template kTemplates[] = {
    {"simple", "simple", true},  {"oneshot", "oneshot", false}, {"forking", "forking", true},
    {"notify", "notify", true},  {"socket", "simple", true},
};

// The match is exact and case-sensitive. The pointer refers to the static table, so it stays valid
// and must not be freed.
const Template* findTemplate(const std::string& type) {
    for (const Template& t : kTemplates) {
        if (type == t.name) return &t;
    }
    return nullptr;
}

// Literal text for a unit line: one line, '%' doubled.
std::string textValue(const char* what, const std::string& v) {
    unitfile::checkNoControl(what, v);
    // systemd expands '%' specifiers in unit files, so "50%" has to be written as "50%%" to be
    // read back unchanged.
    return unitfile::literal(v);
}

// Checks each unit name on its own, then joins them with single spaces. A value with no names in
// it throws instead of producing an empty After=.
std::string afterValue(const std::string& after) {
    unitfile::checkNoControl("--after", after);
    std::vector<std::string> units = text::fields(after);
    if (units.empty()) throw Error(fmt::format("invalid --after {}: expected unit names", text::quote(after)));
    for (const auto& u : units) unitfile::checkUnitName("--after unit", u);
    return text::join(units, " ");
}

// Splits at the first '=' only, so "OPTS=a=b" gives the key "OPTS" and the value "a=b".
void environmentEntry(unitfile::UnitText& out, const std::string& entry) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
        throw Error(fmt::format("invalid environment entry {}: expected KEY=VALUE", text::quote(entry)));
    }
    out.environment(entry.substr(0, eq), entry.substr(eq + 1));
}

}  // namespace

// The suffix is added before the check, so the check sees the full unit name.
std::string unitName(const std::string& name) {
    std::string unit = workload::ensureServiceSuffix(name);
    unitfile::checkUnitName("service name", unit);
    return unit;
}

std::string unitPath(const std::string& unit) { return fs::join(kUnitDir, unit); }

std::string newServiceUnit(const std::string& name) {
    std::string unit = unitName(name);
    if (!unit.ends_with(".service")) {
        throw Error(fmt::format("invalid service name {}: the unit must end in \".service\"", text::quote(name)));
    }
    // "a@.service" is a template and "a@x.service" an instance of one: a unit
    // written from a plain service's flags is neither.
    if (unit.find('@') != std::string::npos) {
        throw Error(fmt::format("invalid service name {}: \"@\" belongs only to template and instance units",
                                text::quote(name)));
    }
    return unit;
}

std::string createUnitText(const CreateOptions& o) {
    // Called only for its checks: it throws on a bad name before any text is built, and the
    // returned unit name is not needed.
    newServiceUnit(o.name);
    std::string description = o.description.empty() ? "Zaro managed service: " + o.name : o.description;
    unitfile::UnitText out;
    out.section("Unit").set("Description", textValue("description", description));
    out.set("After", o.after.empty() ? std::string("network.target") : afterValue(o.after));
    out.section("Service").set("Type", "simple");
    out.set("ExecStart", unitfile::requiredExecCommand("command", o.exec));
    unitfile::checkRestartPolicy("restart policy", o.restart);
    out.set("Restart", o.restart).set("RestartSec", "5");
    if (!o.user.empty()) {
        unitfile::checkWord("user", o.user);
        out.set("User", o.user);
    }
    if (!o.group.empty()) {
        unitfile::checkWord("group", o.group);
        out.set("Group", o.group);
    }
    if (!o.workdir.empty()) out.set("WorkingDirectory", textValue("working directory", o.workdir));
    // These lines belong to [Service], so they must be added before the Install section is opened.
    for (const auto& e : o.env) environmentEntry(out, e);
    out.section("Install").set("WantedBy", "multi-user.target");
    return out.str();
}

bool isTemplate(const std::string& type) { return findTemplate(type) != nullptr; }

std::string templateDescription(const std::string& type, const TemplateOptions& o) {
    return o.description.empty() ? fmt::format("Zaro {} service: {}", type, o.name) : o.description;
}

std::string templateUnitText(const std::string& type, const TemplateOptions& o) {
    const Template* t = findTemplate(type);
    if (!t) {
        throw Error(fmt::format("unknown template type: {} (valid: simple, oneshot, forking, notify, socket)", type));
    }
    newServiceUnit(o.name);
    unitfile::UnitText out;
    out.section("Unit").set("Description", textValue("description", templateDescription(type, o)));
    out.set("After", "network.target").section("Service").set("Type", t->type);
    out.set("ExecStart", unitfile::requiredExecCommand("command", o.exec));
    if (!o.user.empty()) {
        unitfile::checkWord("user", o.user);
        out.set("User", o.user);
    }
    // Every template except oneshot restarts on failure, after a five second pause.
    if (t->restart) out.set("Restart", "on-failure").set("RestartSec", "5");
    // Keeps the unit active once its command has finished, so a completed oneshot still counts as
    // started.
    if (type == "oneshot") out.set("RemainAfterExit", "yes");
    if (type == "forking") out.text("PIDFile", "/var/run/" + o.name + ".pid");
    // systemd expects a keep-alive notification from the service at least every 30 seconds and
    // otherwise treats it as failed, which triggers the restart set above.
    if (type == "notify") out.set("WatchdogSec", "30");
    out.group("Security hardening").set("NoNewPrivileges", "yes").set("ProtectSystem", "strict");
    out.set("ProtectHome", "yes").set("PrivateTmp", "yes");
    out.section("Install").set("WantedBy", "multi-user.target");
    return out.str();
}

// systemd pairs a socket with the service of the same base name, so "web.service" becomes
// "web.socket". The 8 is the length of ".service".
std::string socketUnitName(const std::string& serviceUnit) {
    std::string base = serviceUnit;
    if (base.ends_with(".service")) base.resize(base.size() - 8);
    return base + ".socket";
}

// Accept=no hands the listening socket itself to one service instead of starting an instance per
// connection.
std::string socketUnitText(const std::string& description, const std::string& name) {
    return unitfile::UnitText()
        .section("Unit")
        .set("Description", textValue("description", description) + " Socket")
        .section("Socket")
        .text("ListenStream", "/run/" + name + ".sock")
        .set("Accept", "no")
        .section("Install")
        .set("WantedBy", "sockets.target")
        .str();
}

void writeUnit(const std::string& path, const std::string& text) {
    withContext("failed to write unit file", [&] { unitfile::writeUnitFile(path, text); });
}

// Unlike writeUnit, this adds no context to an error, and it returns the path it derived from the
// service's name.
std::string writeSocketUnit(const std::string& serviceUnit, const std::string& text) {
    std::string path = unitPath(socketUnitName(serviceUnit));
    unitfile::writeUnitFile(path, text);
    return path;
}

std::string writeOverride(const std::string& unit, const std::string& directive) {
    // The directive is written as given, without doubling '%', so specifiers in it keep their
    // meaning.
    unitfile::checkNoControl("override", directive);
    std::string dir = unitPath(unit) + ".d";
    std::string path = fs::join(dir, "override.conf");
    try {
        fs::mkdirAll(dir, 0755);
    } catch (const Error&) {
        // The write below reports what is wrong with the directory.
    }
    withContext("failed to write override", [&] { unitfile::writeUnitFile(path, "[Service]\n" + directive + "\n"); });
    return path;
}

// Returns nullopt only when the query fails; a unit without a fragment file can still give an
// empty string. The 13 skipped characters are "FragmentPath=".
std::optional<std::string> fragmentPath(const std::string& unit) {
    auto r = unitctl::showProperty(unit, "FragmentPath");
    if (!r.ok()) return std::nullopt;
    std::string out = r.output;
    if (out.starts_with("FragmentPath=")) out = out.substr(13);
    return out;
}

void removeUnitFile(const std::string& path) {
    struct stat st {};
    // lstat looks at a link itself and not its target, so a dangling link is still found and
    // removed. A path that does not exist counts as already removed.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        throw Error::wrap("failed to remove unit file", pathError("lstat", path, errno));
    }
    // A masked unit's link or a unit file goes; a device or directory systemd
    // might name is never the unit's own file.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        throw Error(fmt::format("failed to remove unit file: {} is not a regular file", path));
    }
    if (::unlink(path.c_str()) != 0) {
        throw Error::wrap("failed to remove unit file", pathError("remove", path, errno));
    }
}

void removeDropIns(const std::string& unit) {
    try {
        fs::removeTree(unitPath(unit) + ".d");
    } catch (const Error&) {
        // Ignored: a unit without drop-ins is the common case.
    }
}

}  // namespace zaro::service
