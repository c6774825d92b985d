#include "service/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "backend/rootpath.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"
#include "unitctl/unitctl.h"
#include "unitfile/unitfile.h"
#include "workload/probe.h"

namespace zaro::service {

namespace {

struct Template {
    const char* name;
    const char* type;
    bool restart;
};

constexpr Template kTemplates[] = {
    {"simple", "simple", true},  {"oneshot", "oneshot", false}, {"forking", "forking", true},
    {"notify", "notify", true},  {"socket", "simple", true},
};

const Template* findTemplate(const std::string& type) {
    for (const Template& t : kTemplates) {
        if (type == t.name) return &t;
    }
    return nullptr;
}

// Literal text for a unit line: one line, '%' doubled.
std::string textValue(const char* what, const std::string& v) {
    unitfile::checkNoControl(what, v);
    return unitfile::literal(v);
}

std::string afterValue(const std::string& after) {
    unitfile::checkNoControl("--after", after);
    std::vector<std::string> units = text::fields(after);
    if (units.empty()) throw Error(fmt::format("invalid --after {}: expected unit names", text::quote(after)));
    for (const auto& u : units) unitfile::checkUnitName("--after unit", u);
    return text::join(units, " ");
}

std::string environmentEntry(const std::string& entry) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
        throw Error(fmt::format("invalid environment entry {}: expected KEY=VALUE", text::quote(entry)));
    }
    return unitfile::environmentLine(entry.substr(0, eq), entry.substr(eq + 1));
}

}  // namespace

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
    return unit;
}

std::string createUnitText(const CreateOptions& o) {
    newServiceUnit(o.name);
    std::string description = o.description.empty() ? "Zaro managed service: " + o.name : o.description;
    std::string out = "[Unit]\n";
    out += "Description=" + textValue("description", description) + "\n";
    out += "After=" + (o.after.empty() ? std::string("network.target") : afterValue(o.after)) + "\n";
    out += "\n[Service]\nType=simple\n";
    out += "ExecStart=" + unitfile::requiredExecCommand("command", o.exec) + "\n";
    unitfile::checkRestartPolicy("restart policy", o.restart);
    out += "Restart=" + o.restart + "\nRestartSec=5\n";
    if (!o.user.empty()) {
        unitfile::checkWord("user", o.user);
        out += "User=" + o.user + "\n";
    }
    if (!o.group.empty()) {
        unitfile::checkWord("group", o.group);
        out += "Group=" + o.group + "\n";
    }
    if (!o.workdir.empty()) out += "WorkingDirectory=" + textValue("working directory", o.workdir) + "\n";
    for (const auto& e : o.env) out += environmentEntry(e) + "\n";
    out += "\n[Install]\nWantedBy=multi-user.target\n";
    return out;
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
    std::string out = "[Unit]\n";
    out += "Description=" + textValue("description", templateDescription(type, o)) + "\n";
    out += "After=network.target\n\n[Service]\n";
    out += fmt::format("Type={}\n", t->type);
    out += "ExecStart=" + unitfile::requiredExecCommand("command", o.exec) + "\n";
    if (!o.user.empty()) {
        unitfile::checkWord("user", o.user);
        out += "User=" + o.user + "\n";
    }
    if (t->restart) out += "Restart=on-failure\nRestartSec=5\n";
    if (type == "oneshot") out += "RemainAfterExit=yes\n";
    if (type == "forking") out += "PIDFile=/var/run/" + unitfile::literal(o.name) + ".pid\n";
    if (type == "notify") out += "WatchdogSec=30\n";
    out += "\n# Security hardening\nNoNewPrivileges=yes\nProtectSystem=strict\nProtectHome=yes\nPrivateTmp=yes\n";
    out += "\n[Install]\nWantedBy=multi-user.target\n";
    return out;
}

std::string socketUnitName(const std::string& serviceUnit) {
    std::string base = serviceUnit;
    if (base.ends_with(".service")) base.resize(base.size() - 8);
    return base + ".socket";
}

std::string socketUnitText(const std::string& description, const std::string& name) {
    return fmt::format("[Unit]\nDescription={} Socket\n\n[Socket]\nListenStream=/run/{}.sock\nAccept=no\n\n"
                       "[Install]\nWantedBy=sockets.target\n",
                       textValue("description", description), unitfile::literal(name));
}

std::string writeOverride(const std::string& unit, const std::string& directive) {
    unitfile::checkNoControl("override", directive);
    std::string dir = unitPath(unit) + ".d";
    std::string path = fs::join(dir, "override.conf");
    try {
        fs::mkdirAll(dir, 0755);
    } catch (const Error&) {
        // The write below reports what is wrong with the directory.
    }
    try {
        fs::writeFileAtomic(path, "[Service]\n" + directive + "\n", 0644);
    } catch (const std::exception& e) {
        throw Error::wrap("failed to write override", e);
    }
    return path;
}

std::optional<std::string> fragmentPath(const std::string& unit) {
    auto r = unitctl::showProperty(unit, "FragmentPath");
    if (!r.ok()) return std::nullopt;
    std::string out = r.output;
    if (out.starts_with("FragmentPath=")) out = out.substr(13);
    return out;
}

void removeUnitFile(const std::string& path) {
    struct stat st {};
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
        backend::removeTree(unitPath(unit) + ".d");
    } catch (const Error&) {
        // Ignored: a unit without drop-ins is the common case.
    }
}

}  // namespace zaro::service
