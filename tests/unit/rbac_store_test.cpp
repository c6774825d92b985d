// The roles and bindings files: merge with the built-in roles, the write
// rules, and init that never wipes existing content.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "rbac/rbac.h"

using namespace zaro::rbac;

namespace {

// Gives each test a store path inside a fresh temporary directory. SetUp leaves etc/rbac unmade,
// so a test can check that the store creates it and with which mode; write() makes it for tests
// that start from existing files.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rbac-store-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        dir_ = base_ + "/etc/rbac";
        // The umask belongs to the whole process, so it is fixed here to keep the mode checks
        // independent of the caller's. 022 clears only write bits of group and others, which
        // neither 0750 nor 0640 has.
        umask(022);
    }
    void TearDown() override { std::system(("rm -rf '" + base_ + "'").c_str()); }

    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    // Plants a file without going through Store, so a test can supply content the store would
    // refuse to write. The mkdir results are ignored because the directories may exist already,
    // and opening the stream truncates any earlier content.
    void write(const std::string& name, const std::string& content) {
        mkdir((base_ + "/etc").c_str(), 0755);
        mkdir(dir_.c_str(), 0750);
        std::ofstream(file(name)) << content;
    }
    // A missing file reads as an empty string, so absence is checked with exists() instead.
    std::string read(const std::string& name) const {
        std::ifstream in(file(name));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool exists(const std::string& name) const { return access(file(name).c_str(), F_OK) == 0; }
    static mode_t modeOf(const std::string& path) {
        struct stat st{};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        // The mask drops the file type but keeps the set-id and sticky bits, so a stray one would
        // fail the comparison.
        return st.st_mode & 07777;
    }
    // Turns a throw into text that can be compared. Only zaro::Error is caught; any other
    // exception escapes and fails the test. The fallback text matches no expected message, so a
    // call that wrongly succeeds shows up as a mismatch.
    template <typename F>
    static std::string errorOf(F f) {
        try {
            f();
        } catch (const zaro::Error& e) {
            return e.what();
        }
        return "(no error)";
    }

    std::string base_, dir_;
};

// Keeps order and duplicates, since the tests check both.
std::vector<std::string> names(const std::vector<Role>& roles) {
    std::vector<std::string> out;
    for (const auto& r : roles) out.push_back(r.name);
    return out;
}

}  // namespace

TEST_F(StoreTest, RolesMergeBuiltInsFirst) {
    Store s(dir_);
    EXPECT_EQ(names(s.LoadRoles()), (std::vector<std::string>{"admin", "operator", "deployer", "viewer"}));

    // The file tries to redefine a built-in role, to mark a custom role as built in, and to define
    // one name twice.
    write("roles.yaml",
          "roles:\n"
          "  - name: viewer\n    permissions: ['*']\n"
          "  - name: ci\n    description: bot\n    permissions: [deploy.*]\n    builtin: true\n"
          "  - name: ci\n    permissions: []\n");
    auto roles = s.LoadRoles();
    // Four built-ins and both ci entries make six: the file's viewer is dropped, while a repeated
    // custom name is kept. That puts viewer at index 3 and the first ci at index 4.
    EXPECT_EQ(names(roles), (std::vector<std::string>{"admin", "operator", "deployer", "viewer", "ci", "ci"}));
    EXPECT_EQ(roles[3].permissions.size(), 18u);  // the built-in viewer, not the file's
    // The file's "builtin: true" is not believed.
    EXPECT_FALSE(roles[4].builtIn);
    // With two roles of one name the lookup returns the first; the second ci has no description.
    EXPECT_EQ(s.GetRole("ci").description, "bot");
    EXPECT_EQ(errorOf([&] { s.GetRole("nope"); }), "rbac: role \"nope\" not found");
}

TEST_F(StoreTest, CreateAndDeleteRoles) {
    Store s(dir_);
    EXPECT_EQ(errorOf([&] { s.CreateRole({"", "", {"x.y"}, false}); }), "rbac: role name is required");
    EXPECT_EQ(errorOf([&] { s.CreateRole({"viewer", "", {"x.y"}, false}); }),
              "rbac: cannot redefine built-in role \"viewer\"");
    EXPECT_EQ(errorOf([&] { s.DeleteRole("ci"); }), "rbac: role \"ci\" not found");  // no file yet
    // Neither the refused creates nor the failed delete may leave a file behind.
    EXPECT_FALSE(exists("roles.yaml"));

    // Patterns that YAML would read as something else survive the round trip.
    s.CreateRole({"ci", "CI: bot", {"*", "deploy.*", " containers.list", "", "true", "123"}, false});
    // The directory did not exist before this create, so its mode is the store's choice.
    EXPECT_EQ(modeOf(dir_), 0750u);
    EXPECT_EQ(modeOf(file("roles.yaml")), 0640u);
    auto ci = s.GetRole("ci");
    EXPECT_EQ(ci.description, "CI: bot");
    EXPECT_EQ(ci.permissions, (std::vector<std::string>{"*", "deploy.*", " containers.list", "", "true", "123"}));
    EXPECT_FALSE(ci.builtIn);

    EXPECT_EQ(errorOf([&] { s.CreateRole({"ci", "", {"a.b"}, false}); }), "rbac: role \"ci\" already exists");
    s.CreateRole({"ops", "", {"vms.*"}, false});
    EXPECT_EQ(errorOf([&] { s.DeleteRole("admin"); }), "rbac: cannot delete built-in role \"admin\"");
    EXPECT_EQ(errorOf([&] { s.DeleteRole("ghost"); }), "rbac: role \"ghost\" not found");
    s.DeleteRole("ci");
    // Custom roles follow the built-ins, so ops is last, and 4 + 1 gives the five below.
    EXPECT_EQ(names(s.LoadRoles()).back(), "ops");
    EXPECT_EQ(s.LoadRoles().size(), 5u);
}

TEST_F(StoreTest, UnparsableFilesAreLeftAlone) {
    const std::string broken = "roles: [unclosed\n";
    write("roles.yaml", broken);
    Store s(dir_);
    EXPECT_EQ(errorOf([&] { s.LoadRoles(); }).rfind("rbac: parse roles: ", 0), 0u);
    // A create rewrites the file from what it read. If it took a parse failure for an empty list,
    // it would replace the user's text with the new role alone.
    EXPECT_EQ(errorOf([&] { s.CreateRole({"ci", "", {"a.b"}, false}); }).rfind("rbac: parse roles: ", 0), 0u);
    // Delete and revoke name why the file cannot be read, never "not found".
    EXPECT_EQ(errorOf([&] { s.DeleteRole("ci"); }).rfind("rbac: parse roles: ", 0), 0u);
    EXPECT_EQ(read("roles.yaml"), broken);
    write("bindings.yaml", "bindings: [unclosed\n");
    EXPECT_EQ(errorOf([&] { s.RevokeRole("alice", "user", "admin"); }).rfind("rbac: parse bindings: ", 0), 0u);
    EXPECT_EQ(read("bindings.yaml"), "bindings: [unclosed\n");

    // This is valid YAML of the wrong shape: a map where a list is expected is reported as a parse
    // error too.
    write("roles.yaml", "roles: {name: x}\n");
    EXPECT_EQ(errorOf([&] { s.LoadRoles(); }).rfind("rbac: parse roles: ", 0), 0u);
}

TEST_F(StoreTest, AssignAndRevoke) {
    Store s(dir_);
    // A binding may name only a role that exists, and the refusal comes before anything is
    // written, so the store still counts as unconfigured.
    EXPECT_EQ(errorOf([&] { s.AssignRole("alice", "user", "ghost"); }), "rbac: role \"ghost\" not found");
    EXPECT_FALSE(exists("bindings.yaml"));
    EXPECT_FALSE(s.isConfigured());

    s.AssignRole("alice", "user", "admin");
    EXPECT_TRUE(s.isConfigured());
    EXPECT_EQ(modeOf(file("bindings.yaml")), 0640u);
    EXPECT_EQ(errorOf([&] { s.AssignRole("alice", "user", "admin"); }),
              "rbac: user \"alice\" is already assigned role \"admin\"");
    // Subject, type and role together identify a binding, so the group alice is no duplicate of
    // the user alice.
    s.AssignRole("alice", "group", "admin");
    s.AssignRole("devs", "group", "operator");
    auto b = s.LoadBindings();
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[2].subject, "devs");
    EXPECT_EQ(b[2].subjectType, "group");
    EXPECT_EQ(b[2].role, "operator");

    // devs is bound only as a group, so revoking it as a user finds nothing.
    EXPECT_EQ(errorOf([&] { s.RevokeRole("devs", "user", "operator"); }),
              "rbac: binding not found for user \"devs\" → \"operator\"");
    s.RevokeRole("devs", "group", "operator");
    EXPECT_EQ(s.LoadBindings().size(), 2u);
}

// Each change runs in its own process, as parallel commands do: none may be lost.
TEST_F(StoreTest, ParallelChangesLoseNothing) {
    constexpr int kN = 30;
    // Forks all the children before waiting for the first, so that their changes overlap, and
    // returns how many failed.
    auto inParallel = [](auto change) {
        std::vector<pid_t> kids;
        for (int i = 0; i < kN; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                int rc = 0;
                try {
                    change(i);
                } catch (...) {
                    rc = 1;
                }
                // The child must end here: returning would run the rest of the test a second time
                // in the copied process. For the same reason every exception is caught above and
                // becomes an exit code.
                _exit(rc);
            }
            kids.push_back(pid);
        }
        int failed = 0;
        for (pid_t pid : kids) {
            int status = 0;
            waitpid(pid, &status, 0);
            // A child killed by a signal counts as failed, as does one with a nonzero exit code.
            failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        return failed;
    };
    Store s(dir_);
    // Each child opens its own Store, so the processes meet only in the files on disk.
    EXPECT_EQ(inParallel([&](int i) { Store(dir_).CreateRole({"r" + std::to_string(i), "", {"x.*"}, false}); }), 0);
    // Exit codes alone would miss a lost update, where two processes read the same list and the
    // later write drops the earlier role. All 30 must be there beside the four built-ins.
    EXPECT_EQ(s.LoadRoles().size(), 4u + kN);
    EXPECT_EQ(inParallel([&](int i) { Store(dir_).AssignRole("u" + std::to_string(i), "user", "admin"); }), 0);
    EXPECT_EQ(s.LoadBindings().size(), size_t(kN));
    EXPECT_EQ(inParallel([&](int i) { Store(dir_).RevokeRole("u" + std::to_string(i), "user", "admin"); }), 0);
    EXPECT_TRUE(s.LoadBindings().empty());
}

// What the writer accepts reads back unchanged; what could not, it refuses.
TEST_F(StoreTest, NamesReadBackUnchanged) {
    Store s(dir_);
    // Control characters, including DEL and U+0085 from the C1 range, bytes that are not valid
    // UTF-8, such as a lead byte followed by "(", and a byte order mark.
    const std::vector<std::string> refused = {"a\x01b", "tab\tname", "bad\xff", "nl\n", "\xc3(", "del\x7f",
                                              "c1\xc2\x85", "bom\xef\xbb\xbf"};
    for (const auto& bad : refused) {
        // The same text is tried as role name, permission and subject, with everything else valid,
        // so the message prefix shows which field was refused.
        EXPECT_EQ(errorOf([&] { s.CreateRole({bad, "", {"x"}, false}); }).rfind("rbac: invalid role name ", 0), 0u)
            << bad;
        EXPECT_EQ(errorOf([&] { s.CreateRole({"ok", "", {bad}, false}); }).rfind("rbac: invalid permission ", 0), 0u)
            << bad;
        EXPECT_EQ(errorOf([&] { s.AssignRole(bad, "user", "admin"); }).rfind("rbac: invalid subject ", 0), 0u) << bad;
    }
    EXPECT_FALSE(exists("roles.yaml"));
    EXPECT_FALSE(exists("bindings.yaml"));

    // Text that YAML would take for a boolean, number, null, comment, list item, map, alias or tag
    // if written unquoted, along with edge spaces, quotes, a backslash and characters beyond
    // ASCII.
    const std::vector<std::string> kept = {"ünïcode", "日本", "a b", " lead", "trail ", "'q'", "\"dq\"", "#x", "- x",
                                           "x: y", "true", "007", "null", "~", "*", "&a", "!tag", "a\\b", "💥"};
    int i = 0;
    for (const auto& name : kept) {
        // A description may hold the line feeds and tabs that are refused in names.
        const std::string desc = name + "\nsecond line\twith tab";
        s.CreateRole({name, desc, {name, name + ".*"}, false});
        // The role has to be created first, because assigning an unknown role is refused.
        s.AssignRole(name, "user", name);
        ++i;
        Role r = s.GetRole(name);
        EXPECT_EQ(r.name, name);
        EXPECT_EQ(r.description, desc);
        EXPECT_EQ(r.permissions, (std::vector<std::string>{name, name + ".*"}));
        // New bindings are appended, so the last one is the one just made.
        EXPECT_EQ(s.LoadBindings().back().subject, name);
    }
    EXPECT_EQ(s.LoadBindings().size(), kept.size());
}

TEST_F(StoreTest, RevokeDropsDuplicates) {
    // AssignRole refuses a second identical binding, so the duplicate has to be planted by hand.
    write("bindings.yaml",
          "bindings:\n"
          "  - {subject: bob, subject_type: user, role: viewer}\n"
          "  - {subject: bob, subject_type: user, role: deployer}\n"
          "  - {subject: bob, subject_type: user, role: viewer}\n");
    Store s(dir_);
    s.RevokeRole("bob", "user", "viewer");
    auto b = s.LoadBindings();
    // Both viewer entries go in one revoke, 3 - 2 = 1. If only the first went, bob would still
    // hold the role after a revoke that reported success.
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].role, "deployer");
}

TEST_F(StoreTest, UnreadableBindingsStopAssign) {
    const std::string broken = "bindings: [\n";
    write("bindings.yaml", broken);
    Store s(dir_);
    // admin is built in, so the role check passes and it is the unreadable bindings file that
    // stops the assignment. Writing anyway would lose whatever the file held.
    EXPECT_EQ(errorOf([&] { s.AssignRole("a", "user", "admin"); }).rfind("rbac: parse bindings: ", 0), 0u);
    EXPECT_EQ(errorOf([&] { s.LoadBindings(); }).rfind("rbac: parse bindings: ", 0), 0u);
    EXPECT_EQ(read("bindings.yaml"), broken);
}

TEST_F(StoreTest, InitWritesTemplatesOnAFreshStore) {
    Store s(dir_);
    auto r = s.Init();
    // The flags tell whether a file was left as it was; false means the template was written.
    EXPECT_FALSE(r.rolesKept);
    EXPECT_FALSE(r.bindingsKept);
    // The bindings list is still empty here, so being configured does not depend on having a
    // binding.
    EXPECT_TRUE(s.isConfigured());
    EXPECT_EQ(modeOf(dir_), 0750u);
    EXPECT_EQ(modeOf(file("roles.yaml")), 0640u);
    EXPECT_EQ(modeOf(file("bindings.yaml")), 0640u);
    EXPECT_EQ(read("roles.yaml"),
              "# Zaro RBAC Role Definitions\n"
              "# Built-in roles (admin, operator, deployer, viewer) are always available.\n"
              "# Add custom roles below.\n"
              "roles: []\n");
    EXPECT_EQ(read("bindings.yaml"),
              "# Zaro RBAC Bindings — user/group to role mappings\n"
              "# Example:\n"
              "#   bindings:\n"
              "#     - subject: dovrel\n"
              "#       subject_type: user\n"
              "#       role: admin\n"
              "#     - subject: developers\n"
              "#       subject_type: group\n"
              "#       role: deployer\n"
              "bindings: []\n");
    EXPECT_TRUE(s.LoadBindings().empty());
    EXPECT_EQ(s.LoadRoles().size(), 4u);

    // The first write replaces the template, comments included.
    s.AssignRole("alice", "user", "viewer");
    EXPECT_EQ(read("bindings.yaml").find('#'), std::string::npos);
}

TEST_F(StoreTest, InitKeepsExistingContent) {
    Store s(dir_);
    s.CreateRole({"ci", "", {"deploy.*"}, false});
    s.AssignRole("alice", "user", "ci");
    // Taken before Init so the files can be compared byte for byte, which would also catch a
    // harmless-looking rewrite.
    const std::string roles = read("roles.yaml"), bindings = read("bindings.yaml");

    auto r = s.Init();
    EXPECT_TRUE(r.rolesKept);
    EXPECT_TRUE(r.bindingsKept);
    EXPECT_EQ(read("roles.yaml"), roles);
    EXPECT_EQ(read("bindings.yaml"), bindings);

    // Only the missing (or empty) file is written.
    unlink(file("roles.yaml").c_str());
    // A file of nothing but white space counts as empty, so it gets the template and alice's
    // binding is gone from here on.
    write("bindings.yaml", "  \n");
    r = s.Init();
    EXPECT_FALSE(r.rolesKept);
    EXPECT_FALSE(r.bindingsKept);
    EXPECT_TRUE(read("bindings.yaml").ends_with("bindings: []\n"));

    s.AssignRole("bob", "user", "viewer");
    // The two files are judged separately: roles.yaml is missing and gets written, while
    // bindings.yaml holds bob's binding and stays. That binding is the single one counted below.
    unlink(file("roles.yaml").c_str());
    r = s.Init();
    EXPECT_FALSE(r.rolesKept);
    EXPECT_TRUE(r.bindingsKept);
    EXPECT_EQ(s.LoadBindings().size(), 1u);
}

TEST_F(StoreTest, RootPassesWithoutReadingTheStore) {
    // The pass depends on the effective uid, so under any other user these calls would have to
    // read the store.
    if (geteuid() != 0) GTEST_SKIP() << "needs effective uid 0";
    // Both files are unparsable on purpose: any attempt to load them would throw, so no exception
    // means that neither was consulted.
    write("bindings.yaml", "bindings: [\n");
    write("roles.yaml", "roles: [\n");
    Store s(dir_);
    EXPECT_NO_THROW(RequireWithStore(s, "admin.required"));
    EXPECT_NO_THROW(EnforceWithStore(s, "rbac role create"));
}
