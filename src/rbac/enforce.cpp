// The access decision made before every command.
#include <algorithm>
#include <map>

#include "base/error.h"
#include "base/exec.h"
#include "base/text.h"
#include "rbac/paths.h"
#include "rbac/rbac.h"

namespace zaro::rbac {

// Turns a command path into either a plain return, meaning allowed, or a thrown Error. The path is
// first mapped to a permission, and when it needs none the store is not read at all. Otherwise
// root passes, and for everyone else the bindings file gives role names by user and group, while
// the built-in roles and the roles file give the patterns behind those names. The role name is the
// sole link between bindings and roles.
std::vector<std::string> rolesForSubject(const std::vector<Binding>& bindings, const std::string& user,
                                         const std::vector<std::string>& groups) {
    std::vector<std::string> roles;
    for (const auto& b : bindings) {
        // The type is compared as exact text, so a binding whose type is neither "user" nor
        // "group" matches nobody.
        bool match = (b.subjectType == "user" && b.subject == user) ||
                     (b.subjectType == "group" && std::find(groups.begin(), groups.end(), b.subject) != groups.end());
        if (match && std::find(roles.begin(), roles.end(), b.role) == roles.end()) roles.push_back(b.role);
    }
    return roles;
}

std::vector<std::string> Store::GetUserRoles(const std::string& user) const {
    auto bindings = LoadBindings();
    // Groups come from the databases by user name, not from the groups the running process holds.
    return rolesForSubject(bindings, user, getUserGroups(user));
}

void RequireWithStore(const Store& store, const std::string& permission) {
    // Comes before any use of the store, so root can still work when the files are missing or do
    // not parse.
    if (exec::IsRoot()) return;

    const auto account = realUserName();
    const std::string who = account.value_or("unknown");
    if (!store.isConfigured()) {
        throw Error(
            "rbac: access denied — RBAC is not configured and you are not root\n"
            "  Privileged operations require authorization. Either:\n"
            "    • run as root (sudo zaro ...) for single-operator/standalone use, or\n"
            "    • initialize RBAC and assign yourself a role:\n"
            "        sudo zaro rbac init && sudo zaro rbac user assign " + who + " admin");
    }

    std::vector<std::string> names;
    withContext<Error>([&] { return "rbac: failed to check roles for " + text::quote(who); }, [&] {
        // A uid without an account holds no roles, even if some binding names
        // a user "unknown": it must not borrow another account's rights.
        if (account) names = store.GetUserRoles(who);
    });
    if (names.empty()) {
        throw Error("rbac: access denied — user " + text::quote(who) + " has no assigned roles\n" +
                    "  Ask an admin to run: zaro rbac user assign " + who + " <role>");
    }

    std::vector<Role> roles = withContext<Error>("rbac: failed to load roles", [&] { return store.LoadRoles(); });
    // A later role of the same name wins, as a hand-edited file may repeat one.
    std::map<std::string, const Role*> byName;
    // The map points into roles, which must stay alive and unchanged until the loop below has
    // ended.
    for (const auto& r : roles) byName[r.name] = &r;

    // Roles only add up: the first that grants the permission ends the check, and a bound name
    // without a role definition is skipped.
    for (const auto& name : names) {
        auto it = byName.find(name);
        if (it != byName.end() && roleHasPermission(*it->second, permission)) return;
    }
    throw Error("rbac: access denied — user " + text::quote(who) + " lacks permission " + text::quote(permission) +
                "\n  Current roles: " + text::join(names, ", "));
}

void EnforceWithStore(const Store& store, const std::string& path) {
    auto permission = PermissionForCommand(path);
    if (!permission) return;
    RequireWithStore(store, *permission);
}

void Enforce(const std::string& path) {
    Store store(kRbacDir);
    EnforceWithStore(store, path);
}

}  // namespace zaro::rbac
