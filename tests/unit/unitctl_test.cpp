#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
        for (const auto& u : selectUnits(loaded, "service", c.pattern, c.state))
            names.push_back(u.name.substr(0, u.name.size() - 8));
        EXPECT_EQ(text::join(names, " "), c.want) << c.pattern << " " << c.state;
    }
    EXPECT_EQ(unitPath("web.service"), "/org/freedesktop/systemd1/unit/web_2eservice");
    EXPECT_EQ(unitPath("zaro-vm@1a.service"), "/org/freedesktop/systemd1/unit/zaro_2dvm_401a_2eservice");
    EXPECT_EQ(unitPath("9lives.service"), "/org/freedesktop/systemd1/unit/_39lives_2eservice");
}

TEST(Unitctl, CommandsInAProcessNamespaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "entering namespaces needs root";
    // This process's own namespaces: entering them changes nothing but the
    // road the command takes.
    pid_t self = ::getpid();
    auto yes = [] { return true; };
    EXPECT_TRUE(runInNamespaces(self, {"true"}, yes).ok());
    EXPECT_EQ(runInNamespaces(self, {"sh", "-c", "exit 3"}, yes).error, "exit status 3");
    EXPECT_EQ(runInNamespaces(self, {"sh", "-c", "kill -TERM $$"}, yes).error, "signal: terminated");
    EXPECT_EQ(runInNamespaces(self, {"/nonexistent/command"}, yes).error, "exit status 127");

    // A leader that is no longer the one meant: nothing runs.
    char dir[] = "/tmp/unitctl-enter-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string mark = std::string(dir) + "/ran";
    auto r = runInNamespaces(self, {"touch", mark}, [] { return false; });
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(text::contains(*r.error, "no longer the container's leader")) << *r.error;
    struct stat st {};
    EXPECT_NE(::stat(mark.c_str(), &st), 0);
    ::rmdir(dir);

    // A process that is gone.
    r = runInNamespaces(0x3fffffff, {"true"}, yes);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(text::contains(*r.error, "/proc/1073741823/ns/pid")) << *r.error;
}
