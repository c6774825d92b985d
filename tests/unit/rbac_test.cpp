// The permission mapping, the pattern rule and role resolution.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "rbac/rbac.h"

using namespace zaro::rbac;

// Pins down the access rules by running fixed tables through the rbac functions. One group of
// tests turns a command path into the permission it needs and folds verb synonyms into families.
// Another matches permissions against a role's patterns, and the last finds which roles a user
// holds directly or through groups. The tests share no state, so they can run in any order, and a
// change to a mapping or a built-in role has to be matched by a change here.
TEST(PermissionForCommand, MapsPaths) {
    struct Case {
        std::string path;
        std::optional<std::string> want;
    };
    // A want of nullopt means the path needs no permission, which covers blank paths as well as
    // read-only commands. A path nobody mapped goes the other way and asks for admin.required, as
    // "completion bash" does. In "gitops serve" the first word gives the area deploy and serve
    // folds to write, hence deploy.write. The doubled blank in "qemu  resolve" must not let that
    // command slip through as read-only.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"version", std::nullopt},
        {"help", std::nullopt},
        {"ps", std::nullopt},
        {"top", std::nullopt},
        {"run", "containers.create"},
        {"delete", "containers.delete"},
        {"exec", "containers.exec"},
        {"ssh", "containers.exec"},
        {"connect", "containers.exec"},
        {"harden", "security.harden"},
        {"workload create", "workloads.create"},
        {"workload list", std::nullopt},
        {"container rm", "containers.delete"},
        {"volume attach", "volumes.write"},
        {"volume delete", "volumes.delete"},
        {"net firewall delete", "network.delete"},
        {"cas retention set", "cas.write"},
        {"deploy rollback", "deploy.rollback"},
        {"gitops serve", "deploy.write"},
        {"security keys rotate", "security.write"},
        {"system luks-status", std::nullopt},
        {"rbac check", std::nullopt},
        // Reads as read-only but assembles files: it needs the write permission.
        {"qemu resolve", "vms.write"},
        {"qemu  resolve", "vms.write"},
        {"qemu list", std::nullopt},
        {"rbac user show", std::nullopt},
        {"rbac user assign", "admin.required"},
        {"rbac role create", "admin.required"},
        {"rbac init", "admin.required"},
        {"completion bash", "admin.required"},
        {"  workload \t  create  ", "workloads.create"},
        // Look-ups are exact: case matters, and only the first and last words count.
        {"Workload create", "admin.required"},
        {"container LIST", "containers.LIST"},
        {"container list delete", "containers.delete"},
        {"container delete list", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PermissionForCommand(c.path), c.want) << "path: \"" << c.path << "\"";
        // Both functions must agree on each row: a path is read-only exactly when it maps to no
        // permission, so an unmapped command is not read-only.
        EXPECT_EQ(IsReadOnlyCommand(c.path), !c.want.has_value()) << "path: \"" << c.path << "\"";
    }
}

TEST(NormalizeVerb, Families) {
    // Folding these into delete lets one grant cover the synonyms: "container rm" above needs
    // containers.delete, just as "delete" does.
    for (const char* w : {"gc", "rm", "down", "flush", "leave", "prune", "reset", "detach", "remove", "revoke",
                          "umount", "unmask", "destroy", "disable", "disconnect"}) {
        EXPECT_EQ(normalizeVerb(w), "delete") << w;
    }
    for (const char* w : {"up", "add", "set", "tag", "edit", "join", "mask", "pull", "push", "save", "sync", "thaw",
                          "apply", "build", "drain", "mount", "serve", "assign", "attach", "enable", "export",
                          "freeze", "import", "inject", "reload", "rename", "resize", "rotate", "toggle", "update",
                          "schedule", "configure", "set-recovery", "install-service"}) {
        EXPECT_EQ(normalizeVerb(w), "write") << w;
    }
    // These verbs keep their own names, so a role can be granted them apart from write: "deploy
    // rollback" needs deploy.rollback, not deploy.write.
    for (const char* w : {"create", "start", "stop", "restart", "exec", "rollback", "backup", "delete"}) {
        EXPECT_EQ(normalizeVerb(w), w);
    }
}

TEST(RoleHasPermission, Patterns) {
    struct Case {
        std::vector<std::string> patterns;
        std::string permission;
        bool want;
    };
    // Only "*" grants admin.required; neither the exact name nor "admin.*" does. A wildcard has to
    // follow a whole area and its dot: "containers.*" matches containers.create but neither
    // containers nor containersx.create. An empty pattern matches nothing and does not stop the
    // ones after it.
    const std::vector<Case> cases = {
        {{"*"}, "containers.create", true},
        {{"*"}, "admin.required", true},
        {{"admin.required"}, "admin.required", false},
        {{"admin.*"}, "admin.required", false},
        {{"containers.create"}, "containers.create", true},
        {{"containers.create"}, "containers.delete", false},
        {{"containers.*"}, "containers.create", true},
        {{"containers.*"}, "containers.exec", true},
        {{"containers.*"}, "containers", false},
        {{"containers.*"}, "containersx.create", false},
        {{"container.*"}, "containers.create", false},
        {{"containers*"}, "containers.create", false},
        {{".*"}, "containers.create", false},
        {{}, "containers.list", false},
        {{"", "vms.*"}, "vms.start", true},
        {{"Containers.create"}, "containers.create", false},
    };
    for (const auto& c : cases) {
        Role r{"r", "", c.patterns, false};
        EXPECT_EQ(roleHasPermission(r, c.permission), c.want)
            << "patterns of " << c.patterns.size() << ", permission " << c.permission;
    }
}

TEST(RoleHasPermission, builtInRoles) {
    const auto& roles = builtInRoles();
    // Fatal on a mismatch, because the lines below index up to roles[3]. The order is checked too,
    // since the later checks pick roles by position.
    ASSERT_EQ(roles.size(), 4u);
    EXPECT_EQ(roles[0].name, "admin");
    EXPECT_EQ(roles[1].name, "operator");
    EXPECT_EQ(roles[2].name, "deployer");
    EXPECT_EQ(roles[3].name, "viewer");
    for (const auto& r : roles) EXPECT_TRUE(r.builtIn);

    EXPECT_TRUE(roleHasPermission(roles[0], "admin.required"));
    EXPECT_FALSE(roleHasPermission(roles[1], "admin.required"));
    EXPECT_TRUE(roleHasPermission(roles[1], "containers.delete"));
    EXPECT_FALSE(roleHasPermission(roles[1], "workloads.create"));
    EXPECT_TRUE(roleHasPermission(roles[2], "deploy.rollback"));
    EXPECT_FALSE(roleHasPermission(roles[2], "containers.create"));
    EXPECT_TRUE(roleHasPermission(roles[3], "containers.list"));
    EXPECT_FALSE(roleHasPermission(roles[3], "containers.start"));
}

TEST(RolesForSubject, UsersAndGroups) {
    const std::vector<Binding> bindings = {
        {"alice", "user", "operator"},
        {"devs", "group", "deployer"},
        {"alice", "user", "operator"},   // a duplicate from a hand-edited file
        {"alice", "group", "admin"},     // a group that happens to share the name
        {"devs", "team", "viewer"},      // unknown subject types are ignored
        {"Alice", "user", "admin"},      // names are case-sensitive
        {"staff", "group", "ghost"},     // a role that does not exist still counts
    };
    // No groups are passed, so the group row named alice must not hand the user alice the admin
    // role.
    EXPECT_EQ(rolesForSubject(bindings, "alice", {}), (std::vector<std::string>{"operator"}));
    EXPECT_EQ(rolesForSubject(bindings, "alice", {"devs"}), (std::vector<std::string>{"operator", "deployer"}));
    // Roles come back in the order of the bindings, not of the groups passed: staff is given
    // first, but the devs row stands earlier, so deployer precedes ghost.
    EXPECT_EQ(rolesForSubject(bindings, "bob", {"staff", "devs"}), (std::vector<std::string>{"deployer", "ghost"}));
    EXPECT_TRUE(rolesForSubject(bindings, "bob", {}).empty());
}

TEST(Identity, FromUserDatabase) {
    // Only uid 0 has a name known in advance; under another uid this check is skipped.
    if (getuid() == 0) {
        EXPECT_EQ(CurrentUser(), "root");
    }
    auto groups = getUserGroups("root");
    EXPECT_NE(std::find(groups.begin(), groups.end(), "root"), groups.end());
    // An unknown user yields an empty list; an exception here would fail the test.
    EXPECT_TRUE(getUserGroups("no-such-user-zaro").empty());
}
