// The roles and bindings files under the store directory.
#include <sys/stat.h>

#include <algorithm>

#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/value.h"
#include "base/yaml.h"
#include "rbac/paths.h"
#include "rbac/rbac.h"

namespace zaro::rbac {
namespace {

// Keeps custom roles and role bindings in two YAML files, and adds the compiled-in roles when
// roles are loaded. A change takes the lock, reads the whole file, edits the list in memory and
// writes the whole list back. Comments and unknown keys in a file are therefore lost at its first
// change. Loading is strict: an entry of the wrong shape fails the file instead of being skipped.
// Callers that change the store must hold the lock from before the read until after the write.
constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;

// Holds an empty list but is not empty text, so a second Init finds content and keeps the file.
constexpr const char* kRolesTemplate =
    "# Zaro RBAC Role Definitions\n"
    "# Built-in roles (admin, operator, deployer, viewer) are always available.\n"
    "# Add custom roles below.\n"
    "roles: []\n";

constexpr const char* kBindingsTemplate =
    "# Zaro RBAC Bindings — user/group to role mappings\n"
    "# Example:\n"
    "#   bindings:\n"
    "#     - subject: dovrel\n"
    "#       subject_type: user\n"
    "#       role: admin\n"
    "#     - subject: developers\n"
    "#       subject_type: group\n"
    "#       role: deployer\n"
    "bindings: []\n";

// A missing or null field becomes empty text, while a list or mapping is refused. Numbers come
// back as written: 42 gives "42".
std::string scalar(const YAML::Node& node, const char* what) {
    if (!node || node.IsNull()) return "";
    if (!node.IsScalar()) throw Error(std::string("field ") + what + " is not a text");
    return node.Scalar();
}

// The list under `key` of a file's top-level mapping; an empty file or a null
// value is an empty list.
YAML::Node topList(const std::string& text, const char* key) {
    const YAML::Node doc = yaml::parse(text);
    if (!doc || doc.IsNull()) return YAML::Node(YAML::NodeType::Sequence);
    // A file holding just a list or a bare word is an error, so a damaged file is not mistaken for
    // one without entries.
    if (!doc.IsMap()) throw Error("the document is not a mapping");
    YAML::Node list = doc[key];
    if (!list || list.IsNull()) return YAML::Node(YAML::NodeType::Sequence);
    if (!list.IsSequence()) throw Error(std::string("field ") + key + " is not a list");
    return list;
}

std::vector<Role> parseRoles(const std::string& text) {
    std::vector<Role> roles;
    withContext("rbac: parse roles", [&] {
        for (const auto& item : topList(text, "roles")) {
            if (!item.IsMap()) throw Error("a role is not a mapping");
            Role r;
            r.name = scalar(item["name"], "name");
            r.description = scalar(item["description"], "description");
            // A role without a permissions list is still loaded; it simply grants nothing.
            if (auto perms = item["permissions"]; perms && !perms.IsNull()) {
                if (!perms.IsSequence()) throw Error("field permissions is not a list");
                for (const auto& p : perms) r.permissions.push_back(scalar(p, "permissions"));
            }
            // Only the compiled-in roles are built-in, whatever a file claims.
            r.builtIn = false;
            roles.push_back(std::move(r));
        }
    });
    return roles;
}

std::vector<Binding> parseBindings(const std::string& text) {
    std::vector<Binding> bindings;
    withContext("rbac: parse bindings", [&] {
        for (const auto& item : topList(text, "bindings")) {
            if (!item.IsMap()) throw Error("a binding is not a mapping");
            // A field left out is stored as empty text. A binding without subject_type thus stays
            // in the list, but matches neither "user" nor "group" in rolesForSubject.
            bindings.push_back(Binding{scalar(item["subject"], "subject"),
                                       scalar(item["subject_type"], "subject_type"),
                                       scalar(item["role"], "role")});
        }
    });
    return bindings;
}

// The file's content, or nullopt when it does not exist.
std::optional<std::string> readStoreFile(const std::string& path, const char* what) {
    // Missing and empty stay distinct for the caller: nullopt against an empty string. Any other
    // read failure throws, with `what` naming the file in the message.
    return withContext([&] { return std::string("rbac: read ") + what; }, [&] {
        return fs::readFileCappedIfExists(path, fs::kMaxStateFile);
    });
}

// Names, subjects and patterns are read back by the YAML reader: text that
// is not valid UTF-8 or holds control characters would come back as another
// name, so it is refused. A description may hold tabs and newlines.
void checkText(const char* what, const std::string& s, bool multiLine = false) {
    for (std::string_view rest = s; !rest.empty();) {
        text::Rune r = text::decodeRune(rest);
        // A genuine U+FFFD in the text takes three bytes in UTF-8 and is accepted; the size of one
        // is what marks a byte that could not be decoded.
        bool invalid = r.cp == 0xFFFD && r.size == 1;
        bool control = r.cp < 0x20 || (r.cp >= 0x7F && r.cp < 0xA0);
        // A carriage return stays refused even in a description.
        if (multiLine && (r.cp == '\n' || r.cp == '\t')) control = false;
        if (invalid || control || r.cp == 0xFEFF) {
            throw Error(std::string("rbac: invalid ") + what + " " + text::quote(s) +
                        ": not valid UTF-8 or holds a control character");
        }
        rest.remove_prefix(r.size);
    }
}

// The match is exact, so "Admin" is not reserved and may exist as a custom role beside "admin".
bool isBuiltInName(const std::string& name) {
    const auto& builtins = builtInRoles();
    return std::any_of(builtins.begin(), builtins.end(), [&](const Role& r) { return r.name == name; });
}

// An existing file keeps its owner, group and mode: an administrator who
// gave a group read access keeps it across every change.
void writeStoreFile(const std::string& dir, const std::string& path, const std::string& data) {
    withContext("rbac: create dir", [&] { fs::mkdirAll(dir, kDirMode); });
    fs::replaceFileKeepingOwner(path, data, kFileMode);
}

}  // namespace

// These names are reserved: LoadRoles drops file entries that use them, and CreateRole and
// DeleteRole refuse them. The patterns must fit what PermissionForCommand builds. For example,
// `run` needs "containers.create", which operator has through "containers.*" but deployer lacks,
// as it lists single container actions.
const std::vector<Role>& builtInRoles() {
    static const std::vector<Role> kRoles = {
        {"admin", "Full access to all operations", {"*"}, true},
        {"operator",
         "Manage containers, services, deployments, and view config",
         {"containers.*", "vms.*", "services.*", "deploy.*", "compose.*", "logs.read", "events.read", "top.read",
          "config.read", "security.audit", "health.*", "network.read", "volumes.*", "images.*"},
         true},
        {"deployer",
         "Deploy, restart, and view logs — no create/delete",
         {"deploy.*", "containers.start", "containers.stop", "containers.restart", "containers.list",
          "containers.inspect", "containers.logs", "services.start", "services.stop", "services.restart",
          "services.status", "logs.read", "events.read", "health.read"},
         true},
        {"viewer",
         "Read-only access to all resources",
         {"containers.list", "containers.inspect", "containers.logs", "vms.list", "vms.inspect", "services.list",
          "services.status", "deploy.status", "deploy.history", "logs.read", "events.read", "top.read",
          "config.read", "security.audit", "health.read", "network.read", "volumes.list", "images.list"},
         true},
    };
    return kRoles;
}

Store NewStore(const std::string& dir) { return Store(dir); }

std::string Store::path(const char* file) const { return fs::join(dir_, file); }

// The returned descriptor is the lock, so the caller must keep it in a variable until its write is
// done; a discarded result would release the lock at once. An empty descriptor means that no lock
// is held.
UniqueFd Store::lock(bool makeDir) const {
    if (makeDir) {
        withContext("rbac: create dir", [&] { fs::mkdirAll(dir_, kDirMode); });
    } else if (!fs::isDir(dir_)) {
        // Nothing to change in a store that does not exist; the caller reports it.
        return {};
    }
    // The lock has a file of its own because the data files are replaced by rename: a lock on the
    // old file would not stop a process that opens the new one.
    return withContext("rbac", [&] { return fs::lockFile(path(kLockFile)); });
}

std::vector<Role> Store::LoadRoles() const {
    // Works on a copy, so that appending custom roles leaves the shared built-in list as it is.
    std::vector<Role> roles = builtInRoles();
    auto content = readStoreFile(path(kRolesFile), "roles");
    if (!content) return roles;
    for (auto& r : parseRoles(*content)) {
        // Dropping the entry keeps a file from changing a built-in role: a "viewer" with the
        // pattern "*" is ignored.
        if (!isBuiltInName(r.name)) roles.push_back(std::move(r));
    }
    return roles;
}

Role Store::GetRole(const std::string& name) const {
    for (auto& r : LoadRoles()) {
        if (r.name == name) return r;
    }
    throw Error("rbac: role " + text::quote(name) + " not found");
}

void Store::CreateRole(const Role& role) {
    if (role.name.empty()) throw Error("rbac: role name is required");
    if (isBuiltInName(role.name)) throw Error("rbac: cannot redefine built-in role " + text::quote(role.name));
    // The text checks run before the lock is taken, so a refused role does not even create the
    // store directory.
    checkText("role name", role.name);
    for (const auto& p : role.permissions) checkText("permission", p);
    checkText("description", role.description, true);
    UniqueFd held = lock(true);
    // Reads the file's own roles instead of calling LoadRoles, which would add the four built-in
    // ones and have them written to the file. The read must stay under the lock, or a role added
    // by a parallel command could be overwritten.
    auto content = readStoreFile(path(kRolesFile), "roles");
    std::vector<Role> roles = content ? parseRoles(*content) : std::vector<Role>{};
    for (const auto& r : roles) {
        if (r.name == role.name) throw Error("rbac: role " + text::quote(role.name) + " already exists");
    }
    roles.push_back(role);
    writeRoles(roles);
}

// Bindings to the role are left in place. They grant nothing while the role is missing, but take
// effect again if a role of that name is created later.
void Store::DeleteRole(const std::string& name) {
    if (isBuiltInName(name)) throw Error("rbac: cannot delete built-in role " + text::quote(name));
    UniqueFd held = lock(false);
    const Error notFound("rbac: role " + text::quote(name) + " not found");
    // A file that cannot be read or parsed fails with its reason; only a
    // missing one holds no role to delete.
    auto content = readStoreFile(path(kRolesFile), "roles");
    if (!content) throw notFound;
    std::vector<Role> roles = parseRoles(*content);
    auto kept = roles;
    // Removes all entries of that name, as a hand-edited file may repeat one.
    std::erase_if(kept, [&](const Role& r) { return r.name == name; });
    // Equal sizes mean nothing matched, and the file is left untouched.
    if (kept.size() == roles.size()) throw notFound;
    writeRoles(kept);
}

// Takes no lock itself, so AssignRole and RevokeRole can call it while they hold the lock. A
// missing file gives an empty list; isConfigured tells that case apart.
std::vector<Binding> Store::LoadBindings() const {
    auto content = readStoreFile(path(kBindingsFile), "bindings");
    return content ? parseBindings(*content) : std::vector<Binding>{};
}

void Store::AssignRole(const std::string& subject, const std::string& subjectType, const std::string& role) {
    // Called for its exception alone: an unknown role stops here, before the lock would create the
    // directory.
    GetRole(role);
    checkText("subject", subject);
    checkText("subject type", subjectType);
    UniqueFd held = lock(true);
    std::vector<Binding> bindings = LoadBindings();
    for (const auto& b : bindings) {
        // Only the same three values together count as a duplicate. User "dev" and group "dev" are
        // separate subjects, and one subject may hold several roles.
        if (b.subject == subject && b.subjectType == subjectType && b.role == role) {
            throw Error("rbac: " + subjectType + " " + text::quote(subject) + " is already assigned role " +
                        text::quote(role));
        }
    }
    bindings.push_back(Binding{subject, subjectType, role});
    writeBindings(bindings);
}

// Does not ask whether the role exists, so a binding left behind by a deleted role can still be
// removed.
void Store::RevokeRole(const std::string& subject, const std::string& subjectType, const std::string& role) {
    UniqueFd held = lock(false);
    // An unreadable file fails with its reason, not as a binding not found.
    auto bindings = LoadBindings();
    auto kept = bindings;
    std::erase_if(kept, [&](const Binding& b) {
        return b.subject == subject && b.subjectType == subjectType && b.role == role;
    });
    if (kept.size() == bindings.size()) {
        throw Error("rbac: binding not found for " + subjectType + " " + text::quote(subject) + " → " +
                    text::quote(role));
    }
    writeBindings(kept);
}

void Store::writeRoles(const std::vector<Role>& roles) {
    Value list = Value::array();
    for (const auto& r : roles) {
        Value v = Value::object();
        v.set("name", r.name).set("description", r.description).set("permissions", Value::arrayOf(r.permissions));
        // Written for information: parseRoles does not read this key and sets the flag to false.
        if (r.builtIn) v.set("builtin", true);
        list.push_back(std::move(v));
    }
    // The text is complete before the file is touched, so a failure here leaves the old content in
    // place.
    std::string data = withContext("rbac: marshal roles", [&] {
        return yaml::emit(Value::object().set("roles", std::move(list)), 4);
    });
    writeStoreFile(dir_, path(kRolesFile), data);
}

void Store::writeBindings(const std::vector<Binding>& bindings) {
    Value list = Value::array();
    for (const auto& b : bindings) {
        // These keys must match the ones parseBindings reads. A key renamed on one side alone
        // would load as empty text, and the binding would match nobody.
        list.push_back(Value::object().set("subject", b.subject).set("subject_type", b.subjectType).set("role", b.role));
    }
    std::string data = withContext("rbac: marshal bindings", [&] {
        return yaml::emit(Value::object().set("bindings", std::move(list)), 4);
    });
    writeStoreFile(dir_, path(kBindingsFile), data);
}

InitResult Store::Init() {
    UniqueFd held = lock(true);
    // A file that already holds roles or bindings is kept: running init twice
    // must never wipe an installation's access rules.
    auto initFile = [&](const char* file, const char* what, const char* tmpl) {
        auto current = readStoreFile(path(file), what);
        // Blank space alone counts as empty and is replaced by the template, but a file of
        // comments alone counts as content and is kept. A file that cannot be read throws before
        // this point, so it is not overwritten.
        if (current && !text::trimSpace(*current).empty()) return true;
        withContext([&] { return std::string("rbac: write ") + what; }, [&] {
            fs::replaceFileKeepingOwner(path(file), tmpl, kFileMode);
        });
        return false;
    };
    InitResult result;
    // Roles come first because isConfigured looks at the bindings file alone: if writing the roles
    // fails, this run has not yet made the store count as configured.
    result.rolesKept = initFile(kRolesFile, "roles", kRolesTemplate);
    result.bindingsKept = initFile(kBindingsFile, "bindings", kBindingsTemplate);
    return result;
}

bool Store::isConfigured() const {
    struct stat st{};
    // Tests presence, not content: with an empty bindings file the store is configured, and a user
    // is then refused for having no roles. Any failure of stat gives false, including a directory
    // the caller may not search.
    return ::stat(path(kBindingsFile).c_str(), &st) == 0;
}

}  // namespace zaro::rbac
