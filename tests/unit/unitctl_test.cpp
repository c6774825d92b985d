#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/fd.h"
#include "base/fs.h"
#include "base/text.h"
#include "unitctl/enter.h"
#include "unitctl/machines.h"

using namespace zaro;
using namespace zaro::unitctl;

TEST(Unitctl, UnitSelectionAsSystemctlListsIt) {
    // name, load, active, sub, following, path, job
    std::vector<UnitInfo> loaded = {
        {"zaro-compose-B.service", "loaded", "active", "running", "", "", 0},
        {"zaro-compose-a.service", "loaded", "active", "running", "", "", 0},
        {"zaro-compose-a-b.service", "loaded", "active", "running", "", "", 0},
        {"zaro-compose-gone.service", "not-found", "inactive", "dead", "", "", 0},
        {"zaro-compose-queued.service", "loaded", "inactive", "dead", "", "", 7},
        {"zaro-compose-fail.service", "loaded", "failed", "failed", "", "", 0},
        {"zaro-compose-alias.service", "loaded", "active", "running", "other.service", "", 0},
        {"zaro-compose.socket", "loaded", "active", "listening", "", "", 0},
        {"dbus.service", "loaded", "active", "running", "", "", 0},
    };
    struct Case {
        const char* pattern;
        const char* state;
        const char* want;
    } cases[] = {
        // Inactive units only with a job; followers never; by name without regard to case.
        {"zaro-compose-*", "", "zaro-compose-a-b zaro-compose-a zaro-compose-B zaro-compose-fail zaro-compose-queued"},
        {"zaro-compose-*", "running", "zaro-compose-a-b zaro-compose-a zaro-compose-B"},
        {"", "running", "dbus zaro-compose-a-b zaro-compose-a zaro-compose-B"},
        // A state names a load, active or sub state alike.
        {"", "not-found", "zaro-compose-gone"},
        {"", "failed", "zaro-compose-fail"},
        {"zaro-vm@*", "", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const auto* u : selectUnits(loaded, "service", c.pattern, c.state))
            names.push_back(u->name.substr(0, u->name.size() - 8));
        EXPECT_EQ(text::join(names, " "), c.want) << c.pattern << " " << c.state;
    }
    EXPECT_EQ(unitPath("web.service"), "/org/freedesktop/systemd1/unit/web_2eservice");
    EXPECT_EQ(unitPath("zaro-vm@1a.service"), "/org/freedesktop/systemd1/unit/zaro_2dvm_401a_2eservice");
    EXPECT_EQ(unitPath("9lives.service"), "/org/freedesktop/systemd1/unit/_39lives_2eservice");
}

TEST(Unitctl, CommandsInAProcessNamespaces) {
    ASSERT_EQ(::geteuid(), 0u) << "entering namespaces needs root, as the tests run";
    // This process's own namespaces: entering them changes nothing but the
    // road the command takes.
    pid_t self = ::getpid();
    auto yes = [] { return true; };
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    EXPECT_TRUE(runInNamespaces(self, root.get(), {"true"}, yes).ok());
    EXPECT_EQ(runInNamespaces(self, root.get(), {"sh", "-c", "exit 3"}, yes).error, "exit status 3");
    EXPECT_EQ(runInNamespaces(self, root.get(), {"sh", "-c", "kill -TERM $$"}, yes).error, "signal: terminated");
    EXPECT_EQ(runInNamespaces(self, root.get(), {"/nonexistent/command"}, yes).error, "exit status 127");

    // A leader that is no longer the one meant: nothing runs.
    char dir[] = "/tmp/unitctl-enter-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string mark = std::string(dir) + "/ran";
    auto r = runInNamespaces(self, root.get(), {"touch", mark}, [] { return false; });
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(text::contains(*r.error, "no longer the container's leader")) << *r.error;
    struct stat st {};
    EXPECT_NE(::stat(mark.c_str(), &st), 0);
    ::rmdir(dir);

    // A leader whose root is not the tree meant: nothing runs.
    char elsewhere[] = "/tmp/unitctl-enter-XXXXXX";
    ASSERT_NE(::mkdtemp(elsewhere), nullptr);
    UniqueFd other(::open(elsewhere, O_PATH | O_DIRECTORY | O_CLOEXEC));
    mark = std::string(elsewhere) + "/ran";
    r = runInNamespaces(self, other.get(), {"touch", mark}, yes);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(text::contains(*r.error, "does not run in the container's tree")) << *r.error;
    EXPECT_NE(::stat(mark.c_str(), &st), 0);
    ::rmdir(elsewhere);

    // A termination signal sent to this process while it waits goes on to
    // the command (and this process lives on).
    EXPECT_EQ(runInNamespaces(self, root.get(), {"sh", "-c", "kill -TERM $PPID; exec sleep 30"}, yes).error,
              "signal: terminated");

    // What the command leaves running in the background ends with it, and
    // so does the cgroup it ran in.
    char kept[] = "/tmp/unitctl-enter-XXXXXX";
    ASSERT_NE(::mkdtemp(kept), nullptr);
    std::string pidFile = std::string(kept) + "/pid";
    ASSERT_TRUE(runInNamespaces(self, root.get(), {"sh", "-c", "sleep 1000 & echo $! >" + pidFile}, yes).ok());
    auto left = fs::readFileCapped(pidFile, 64);
    std::string state = fs::readFileCappedIfExists("/proc/" + text::trimSpace(left) + "/stat", 4096).value_or("");
    EXPECT_TRUE(state.empty() || text::contains(state, ") Z ")) << state;
    std::string ours = fs::lexists("/sys/fs/cgroup/cgroup.controllers") ? "/sys/fs/cgroup" : "/sys/fs/cgroup/unified";
    for (const auto& line : text::lines(fs::readFileCapped("/proc/self/cgroup", 4096)))
        if (text::startsWith(line, "0::")) ours += line.substr(3);
    for (const auto& entry : std::filesystem::directory_iterator(ours))
        EXPECT_FALSE(text::startsWith(entry.path().filename().string(), "zaro-exec-")) << entry.path();
    ::unlink(pidFile.c_str());
    ::rmdir(kept);

    // A process that is gone.
    r = runInNamespaces(0x3fffffff, root.get(), {"true"}, yes);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(text::contains(*r.error, "/proc/1073741823/ns/pid")) << *r.error;
}

TEST(Unitctl, MemoryReadFromTheUnitsOwnCgroup) {
    // A cgroup tree and systemd's invocation links of our own: web's cgroup
    // is its current one; old's carries an earlier invocation; bare has no
    // memory controller; odd holds what no kernel writes.
    char dir[] = "/tmp/unitctl-cgroup-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    CgroupPlaces at{std::string(dir) + "/cgroup", std::string(dir) + "/units"};
    fs::mkdirAll(at.unitsDir, 0755);
    const std::string current = "5f86511d247348c1ad94a28b439bfdf3", earlier = "0123456789abcdef0123456789abcdef";
    auto unit = [&](const std::string& name, const std::string& link, const std::string& mark, const char* memory) {
        std::string cg = at.cgroupRoot + "/system.slice/" + name;
        fs::mkdirAll(cg, 0755);
        // The mark as systemd sets it for root's readers: a trusted attribute,
        // which root can set on tmpfs and disk file systems alike.
        if (!mark.empty()) {
            EXPECT_EQ(::setxattr(cg.c_str(), "trusted.invocation_id", mark.data(), mark.size(), 0), 0)
                << name << ": " << std::strerror(errno);
        }
        if (!link.empty()) {
            EXPECT_EQ(::symlink(link.c_str(), (at.unitsDir + "/invocation:" + name).c_str()), 0);
        }
        if (memory) fs::writeFile(cg + "/memory.current", memory, 0644);
    };
    unit("web.service", current, current, "4096\n");
    unit("old.service", current, earlier, "4096\n");
    unit("bare.service", current, current, nullptr);
    unit("odd.service", current, current, "12ab\n");
    unit("gone.service", current, "", "4096\n");   // no mark: not known to be the unit's
    unit("stopped.service", "", current, "4096\n");  // no current invocation
    unit("max.service", current, current, "18446744073709551615\n");
    const struct {
        const char* unit;
        std::optional<std::string> want;
    } cases[] = {
        {"web.service", "4096"},
        {"bare.service", "[not set]"},
        {"max.service", "[not set]"},
        {"old.service", std::nullopt},
        {"odd.service", std::nullopt},
        {"gone.service", std::nullopt},
        {"stopped.service", std::nullopt},
        {"missing.service", std::nullopt},
        {"../system.slice/web.service", std::nullopt},
    };
    fs::writeFile(at.cgroupRoot + "/cgroup.controllers", "cpu io memory pids\n", 0644);
    fs::writeFile(at.cgroupRoot + "/cgroup.subtree_control", "cpu memory pids\n", 0644);
    const CgroupMemory memory = cgroupMemoryOf(at);
    EXPECT_EQ(memory.kind, CgroupMemory::Kind::Unified);
    for (const auto& c : cases) EXPECT_EQ(cgroupMemoryCurrent(c.unit, memory, at), c.want) << c.unit;

    // The root hands no memory controller down: no unit has a figure, and
    // none is looked for (not even a missing or stale one).
    fs::writeFile(at.cgroupRoot + "/cgroup.subtree_control", "cpu pids\n", 0644);
    const CgroupMemory none = cgroupMemoryOf(at);
    EXPECT_EQ(none.kind, CgroupMemory::Kind::None);
    for (const char* u : {"web.service", "old.service", "missing.service"})
        EXPECT_EQ(cgroupMemoryCurrent(u, none, at), "[not set]") << u;
    std::filesystem::remove_all(dir);
}

TEST(Unitctl, MemoryReadFromTheV1MemoryHierarchy) {
    // A v1 host: the memory hierarchy beside systemd's own, which carries the
    // invocation marks (the unified one of a hybrid host, else "systemd").
    for (const char* own : {"systemd", "unified"}) {
        char dir[] = "/tmp/unitctl-cgroup1-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        CgroupPlaces at{std::string(dir) + "/cgroup", std::string(dir) + "/units"};
        fs::mkdirAll(at.unitsDir, 0755);
        fs::mkdirAll(at.cgroupRoot + "/memory/system.slice", 0755);
        if (std::string(own) == "unified") {
            fs::mkdirAll(at.cgroupRoot + "/unified", 0755);
            fs::writeFile(at.cgroupRoot + "/unified/cgroup.controllers", "", 0644);
        }
        const std::string current = "5f86511d247348c1ad94a28b439bfdf3", earlier = "0123456789abcdef0123456789abcdef";
        auto unit = [&](const std::string& name, const std::string& mark, const char* usage) {
            std::string cg = at.cgroupRoot + "/" + own + "/system.slice/" + name;
            fs::mkdirAll(cg, 0755);
            EXPECT_EQ(::setxattr(cg.c_str(), "trusted.invocation_id", mark.data(), mark.size(), 0), 0) << name;
            EXPECT_EQ(::symlink(current.c_str(), (at.unitsDir + "/invocation:" + name).c_str()), 0);
            if (usage) {
                fs::mkdirAll(at.cgroupRoot + "/memory/system.slice/" + name, 0755);
                fs::writeFile(at.cgroupRoot + "/memory/system.slice/" + name + "/memory.usage_in_bytes", usage, 0644);
            }
        };
        unit("web.service", current, "8192\n");
        unit("bare.service", current, nullptr);  // not in the memory hierarchy
        unit("old.service", earlier, "8192\n");
        const CgroupMemory memory = cgroupMemoryOf(at);
        EXPECT_EQ(memory.kind, CgroupMemory::Kind::Legacy) << own;
        EXPECT_EQ(cgroupMemoryCurrent("web.service", memory, at), "8192") << own;
        EXPECT_EQ(cgroupMemoryCurrent("bare.service", memory, at), "[not set]") << own;
        EXPECT_EQ(cgroupMemoryCurrent("old.service", memory, at), std::nullopt) << own;
        std::filesystem::remove_all(dir);
    }
}
