// The `rbac` group: set up the access-control store, define roles, bind users
// and groups to roles, and ask what a user may do.
#include <map>
#include <set>

#include "base/error.h"
#include "base/exec.h"
#include "base/text.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "rbac/paths.h"
#include "rbac/rbac.h"

namespace zaro::cmd {
namespace {

const char* const kCheck = "✓";
const char* const kCross = "✗";

// Each run function opens its own store on the one fixed directory, so nothing is shared between
// commands except the files there.
rbac::Store store() { return rbac::NewStore(rbac::kRbacDir); }

// Roles by name as the gate sees them: of two roles with one name, the later wins.
std::map<std::string, rbac::Role> indexRoles(const std::vector<rbac::Role>& roles) {
    std::map<std::string, rbac::Role> byName;
    // Assignment through operator[] replaces an earlier entry, which is what makes the later role
    // win; insert or emplace would keep the first one instead.
    for (const auto& r : roles) byName[r.name] = r;
    return byName;
}

// Sets up the store and tells which files were already there. The two files are reported
// separately because one may exist without the other, as when only the roles file was left from an
// earlier setup.
void runInit() {
    exec::RequireRoot();
    auto s = store();
    auto result = s.Init();
    cli::out() << cli::Green(kCheck) << " RBAC initialized at " << s.Dir() << "\n";
    if (result.rolesKept) cli::out() << "  Kept existing " << s.Dir() << "/" << rbac::kRolesFile << " (not overwritten)\n";
    if (result.bindingsKept) {
        cli::out() << "  Kept existing " << s.Dir() << "/" << rbac::kBindingsFile << " (not overwritten)\n";
    }
    cli::out() << "\nNext steps:\n"
              << "  1. Assign the admin role:   zaro rbac user assign " << rbac::CurrentUser() << " admin\n"
              << "  2. List available roles:    zaro rbac role list\n"
              << "  3. Create custom roles:     zaro rbac role create <name> --permissions <p1,p2>\n";
}

// Prints the roles as loaded, without indexRoles, so two roles with one name show up as two rows
// and both count in the total.
void runRoleList() {
    auto roles = store().LoadRoles();
    std::vector<cli::Row> rows;
    for (const auto& r : roles) {
        std::string perms = text::join(r.permissions, ", ");
        // Shortened for the table only; `role show` prints each permission in full on its own
        // line.
        perms = text::ellipsis(perms, 60, 57);
        rows.push_back({r.name, r.builtIn ? cli::Cyan("built-in") : "custom", perms, r.description});
    }
    cli::PrintTable({"NAME", "TYPE", "PERMISSIONS", "DESCRIPTION"}, rows);
    cli::out() << "\n  " << roles.size() << " roles total\n";
}

void runRoleShow(const std::string& name) {
    auto role = store().GetRole(name);
    cli::out() << "Role: " << cli::Bold(role.name) << "\n"
              << "Description: " << role.description << "\n"
              << "Type: " << (role.builtIn ? cli::Cyan("built-in") : std::string("custom")) << "\n"
              << "\nPermissions:\n";
    for (const auto& p : role.permissions) cli::out() << "  • " << p << "\n";
}

// Creates a custom role from a comma-separated list: "deploy.*,containers.list" splits into two
// pieces and is reported as 2 permissions. The root check comes first, so a caller without root
// gets that error even when --permissions is missing too.
void runRoleCreate(const std::string& name, const std::string& permissions, const std::string& description) {
    exec::RequireRoot();
    // The flag defaults to the empty string, so leaving it out and passing an empty value are
    // refused alike.
    if (permissions.empty()) throw Error("--permissions is required");
    auto pieces = text::split(permissions, ",");
    auto s = store();
    // The last field is builtIn; false makes the role show up as "custom" in the list.
    s.CreateRole(rbac::Role{name, description, pieces, false});
    cli::out() << cli::Green(kCheck) << " Role " << text::quote(name) << " created with " << pieces.size()
              << " permissions\n";
}

void runRoleDelete(const std::string& name) {
    exec::RequireRoot();
    auto s = store();
    // The success line comes after the store call, so a deletion that throws is never reported as
    // done. Assign and revoke below keep the same order.
    s.DeleteRole(name);
    cli::out() << cli::Green(kCheck) << " Role " << text::quote(name) << " deleted\n";
}

// Binds a role to a user or, with --group, to a group. The flag becomes the type string passed to
// the store, so the same name can be meant as either kind.
void runUserAssign(const std::string& subject, const std::string& role, bool group) {
    exec::RequireRoot();
    const std::string type = group ? "group" : "user";
    auto s = store();
    s.AssignRole(subject, type, role);
    cli::out() << cli::Green(kCheck) << " Assigned " << type << " " << text::quote(subject) << " → role "
              << text::quote(role) << "\n";
}

// The type is passed along with the name and role, as in runUserAssign, so a binding made with
// --group is to be revoked with --group as well.
void runUserRevoke(const std::string& subject, const std::string& role, bool group) {
    exec::RequireRoot();
    const std::string type = group ? "group" : "user";
    auto s = store();
    s.RevokeRole(subject, type, role);
    cli::out() << cli::Green(kCheck) << " Revoked " << type << " " << text::quote(subject) << " from role "
              << text::quote(role) << "\n";
}

void runUserList() {
    auto bindings = store().LoadBindings();
    // Having no bindings is not an error: the command prints a hint in place of an empty table and
    // succeeds.
    if (bindings.empty()) {
        cli::out() << "No role bindings configured.\n"
                  << "Run: zaro rbac user assign <user> <role>\n";
        return;
    }
    std::vector<cli::Row> rows;
    for (const auto& b : bindings) rows.push_back({b.subject, b.subjectType, b.role});
    cli::PrintTable({"SUBJECT", "TYPE", "ROLE"}, rows);
}

// Shows a user's role names and the union of the permissions those roles hold. The names come from
// GetUserRoles and the permissions from the role definitions, so the names can still be shown when
// the definitions cannot be read.
void runUserShow(const std::string& user) {
    auto s = store();
    auto names = s.GetUserRoles(user);
    if (names.empty()) {
        cli::out() << "User " << text::quote(user) << " has no assigned roles.\n";
        return;
    }
    cli::out() << "User: " << cli::Bold(user) << "\n"
              << "Roles: " << text::join(names, ", ") << "\n\n";

    std::vector<rbac::Role> roles;
    try {
        roles = s.LoadRoles();
    } catch (const Error&) {
        // The roles are only shown here; an unreadable file leaves the list empty.
    }
    auto byName = indexRoles(roles);
    // The vector keeps the order in which permissions are first met and the set drops repeats.
    // Roles holding {a, b} and {b, c} give a, b, c.
    std::vector<std::string> perms;
    std::set<std::string> seen;
    for (const auto& n : names) {
        auto it = byName.find(n);
        // A binding can name a role that has no definition. Such a role adds no permissions here,
        // though its name is still on the Roles line above.
        if (it == byName.end()) continue;
        for (const auto& p : it->second.permissions) {
            // insert().second is true only the first time a permission is seen.
            if (seen.insert(p).second) perms.push_back(p);
        }
    }
    cli::out() << "Effective Permissions:\n";
    for (const auto& p : perms) cli::out() << "  • " << p << "\n";
}

// Answers with the gate's own rule, so a check never reports a user allowed
// whom the gate would refuse ("admin.required" is granted only by "*").
void runCheck(const std::string& user, const std::string& permission) {
    auto s = store();
    auto names = s.GetUserRoles(user);
    // LoadRoles is not wrapped in a try here, unlike in runUserShow: without the definitions there
    // is no true answer, so the error ends the command instead of passing for a refusal.
    auto byName = indexRoles(s.LoadRoles());
    // Stops at the first pattern that grants the permission. If several roles grant it, the one
    // reported is the first in the order GetUserRoles gives, not the closest match.
    for (const auto& n : names) {
        auto it = byName.find(n);
        // A role without a definition grants nothing and is passed over.
        if (it == byName.end()) continue;
        for (const auto& p : it->second.permissions) {
            if (!rbac::patternGrants(p, permission)) continue;
            cli::out() << cli::Green(kCheck) << " User " << text::quote(user) << " has permission "
                      << text::quote(permission) << " (via role " << text::quote(n);
            // Names the pattern only when it tells the reader something new. If "deploy.*" grants
            // "deploy.rolling", the line ends with the wildcard "deploy.*"; for an exact match or
            // a bare "*" the role alone is named.
            if (p != "*" && p != permission) cli::out() << ", wildcard " << text::quote(p);
            cli::out() << ")\n";
            return;
        }
    }
    // Reached when no role grants the permission, which includes a user with no roles at all; the
    // list of current roles is then blank.
    cli::out() << cli::Red(kCross) << " User " << text::quote(user) << " does NOT have permission "
              << text::quote(permission) << "\n"
              << "  Current roles: " << text::join(names, ", ") << "\n";
    // Makes the command fail, so a script can tell a refusal from a grant without reading the
    // text.
    throw Error("access denied");
}

}  // namespace

// Builds the command tree. The lambdas only unpack arguments and flags for the run functions
// above; the argument counts set here are what make ctx.args[0] and ctx.args[1] valid inside them.
void addRbacCommands(cli::Command& root) {
    auto& group = root.add({
        .use = "rbac",
        .shortText = "Role-Based Access Control",
        .longText = "Manage roles, permissions, and user assignments.\n\n"
                    "RBAC controls who can perform which operations on the Zaro platform.\n"
                    "Roles define sets of permissions, and users/groups are assigned to roles.\n\n"
                    "Built-in roles: admin, operator, deployer, viewer\n"
                    "Custom roles can be created with specific permissions.",
        .example = "  zaro rbac init\n  zaro rbac role list\n  zaro rbac user assign dovrel admin\n"
                   "  zaro rbac check dovrel containers.create",
    });

    group.add({
        .use = "init",
        .shortText = "Initialize RBAC configuration",
        .longText = "Create the RBAC directory and default configuration files.",
        .run = [](cli::Context&) { runInit(); },
    });

    auto& role = group.add({.use = "role", .shortText = "Manage roles"});
    role.add({
        .use = "list",
        .aliases = {"ls"},
        .shortText = "List all roles",
        .run = [](cli::Context&) { runRoleList(); },
    });
    role.add({
        .use = "show <name>",
        .shortText = "Show role details",
        .args = cli::exactArgs(1),
        .run = [](cli::Context& ctx) { runRoleShow(ctx.args[0]); },
    });
    // The reference is kept because the flags are added after the command itself.
    auto& create = role.add({
        .use = "create <name>",
        .shortText = "Create a custom role",
        .example = "  zaro rbac role create ci-bot --permissions deploy.*,containers.list --description \"CI/CD "
                   "automation role\"",
        .args = cli::exactArgs(1),
        .run = [](cli::Context& ctx) {
            // Flags are looked up by name at run time, so these strings must match the names
            // registered just below.
            runRoleCreate(ctx.args[0], ctx.str("permissions"), ctx.str("description"));
        },
    });
    create.flags().String("permissions", 0, "", "Comma-separated permissions (required)");
    create.flags().String("description", 0, "", "Role description");
    role.add({
        .use = "delete <name>",
        .shortText = "Delete a custom role",
        .args = cli::exactArgs(1),
        .run = [](cli::Context& ctx) { runRoleDelete(ctx.args[0]); },
    });

    auto& user = group.add({.use = "user", .shortText = "Manage user/group role assignments"});
    auto& assign = user.add({
        .use = "assign <user> <role>",
        .shortText = "Assign a role to a user",
        .example = "  zaro rbac user assign dovrel admin\n  zaro rbac user assign deploy-bot deployer\n"
                   "  zaro rbac user assign --group developers operator",
        .args = cli::exactArgs(2),
        .run = [](cli::Context& ctx) { runUserAssign(ctx.args[0], ctx.args[1], ctx.boolean("group")); },
    });
    // Off by default, so the subject is taken as a user unless --group is given. The lambda above
    // reads the flag by this same name.
    assign.flags().Bool("group", 0, false, "Assign role to a group instead of user");
    auto& revoke = user.add({
        .use = "revoke <user> <role>",
        .shortText = "Revoke a role from a user",
        .args = cli::exactArgs(2),
        .run = [](cli::Context& ctx) { runUserRevoke(ctx.args[0], ctx.args[1], ctx.boolean("group")); },
    });
    // Registered separately from the flag on assign, since each command has its own flags;
    // runUserRevoke needs it to choose the subject type.
    revoke.flags().Bool("group", 0, false, "Revoke role from a group instead of user");
    user.add({
        .use = "list",
        .aliases = {"ls"},
        .shortText = "List all role bindings",
        .run = [](cli::Context&) { runUserList(); },
    });
    user.add({
        .use = "show <user>",
        .shortText = "Show a user's roles and permissions",
        .args = cli::exactArgs(1),
        .run = [](cli::Context& ctx) { runUserShow(ctx.args[0]); },
    });

    group.add({
        .use = "check <user> <permission>",
        .shortText = "Check if a user has a specific permission",
        .example = "  zaro rbac check dovrel containers.create\n  zaro rbac check deploy-bot deploy.rolling",
        .args = cli::exactArgs(2),
        .run = [](cli::Context& ctx) { runCheck(ctx.args[0], ctx.args[1]); },
    });
}

}  // namespace zaro::cmd
