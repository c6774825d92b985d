#include "base/child.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/exec.h"
#include "base/fs.h"
#include "base/tree.h"
#include "inchild.h"

extern char** environ;

namespace zaro {
namespace {

// What a child sharing our memory got from calls that fail.
struct Failing {
    long closed, opened, kept, parent, found;
};

__attribute__((no_sanitize("address", "undefined"))) int failEverything(void* arg) {
    auto* got = static_cast<Failing*>(arg);
    got->closed = child::sys(SYS_close, -1);
    got->opened = child::sys(SYS_openat, AT_FDCWD, "/nonexistent/file", O_RDONLY | O_CLOEXEC, 0);
    got->kept = child::closeAllBut({3, 4, 5, 6, 7, 8, 9, 10, 11});
    got->parent = child::dieWithParent(1);
    static char name[] = "zaro-no-such-program";
    static char* argv[] = {name, nullptr};
    got->found = child::execSearch(name, argv, environ, "/nonexistent:/also/not/there");
    child::end(0);
}

// errno is shared with a child of our memory: whatever its calls meet, the
// parent's errno stays what it was (a parent's wait loop reads it).
TEST(Child, FailingCallsLeaveErrnoAlone) {
    Failing got{};
    errno = EDOM;
    pid_t pid = exec::StartSharingChild(failEverything, &got, 64 * 1024);
    int after = errno;
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(after, EDOM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got.closed, -EBADF);
    EXPECT_EQ(got.opened, -ENOENT);
    EXPECT_EQ(got.kept, -EINVAL);
    EXPECT_EQ(got.parent, -ESRCH);
    EXPECT_EQ(got.found, -ENOENT);
}

// Whatever the kernel and /proc allow, exactly the standard three and the
// kept descriptors stay open: a descriptor above a lowered soft limit too.
TEST(Child, CloseAllButKeepsOnlyWhatItIsTold) {
    enum class Proc { Real, None, Fake };
    struct Case {
        const char* name;
        bool closeRange;
        Proc proc;
    } cases[] = {
        {"close_range", true, Proc::Real},
        {"the listing of /proc", false, Proc::Real},
        {"no /proc: every number below the hard limit", false, Proc::None},
        {"a /proc that is a plain directory is not believed", false, Proc::Fake},
    };
    ASSERT_EQ(::geteuid(), 0u) << "mounts over /proc: runs as root, as every test does";
    for (const auto& c : cases) {
        std::string got = test::inChild([&c](int out) {
            // Out of the way of the numbers tested.
            if (::dup2(out, 700) != 700) return test::report(out, "dup2 failed");
            ::close(out);
            out = 700;
            if (c.proc != Proc::Real) {
                if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
                    return test::report(out, "no mount namespace");
                // A listing that shows only what it means to leave open.
                if (c.proc == Proc::Fake) {
                    fs::mkdirAll("/proc/self/fd", 0755);
                    for (const char* name : {"0", "1", "2", "9", "700"}) fs::writeFile(std::string("/proc/self/fd/") + name, "", 0644);
                }
            }
            if (!c.closeRange && !test::refuseCall(__NR_close_range)) return test::report(out, "no seccomp");
            int null = ::open("/dev/null", O_RDONLY);
            for (int fd : {3, 5, 9, 64, 1000}) ::dup2(null, fd);  // deliberately without O_CLOEXEC
            ::close(null);
            struct rlimit lim {32, 2048};
            if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return test::report(out, "setrlimit failed");
            long rc = child::closeAllBut({1000, -1, 9, 2, out, 9});
            std::string open;
            for (int fd = 0; fd < 2048; ++fd)
                if (::fcntl(fd, F_GETFD) >= 0) open += std::to_string(fd) + " ";
            test::report(out, std::to_string(rc) + ": " + open);
        });
        EXPECT_EQ(got, "0: 0 1 2 9 700 1000 ") << c.name;
    }
}

// The command's name is looked for as execvp does.
TEST(Child, ExecSearchFindsTheProgramAsExecvpDoes) {
    char dir[] = "/tmp/child-search-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string base = dir;
    fs::mkdirAll(base + "/closed", 0755);
    fs::mkdirAll(base + "/open", 0755);
    fs::writeFile(base + "/closed/tool", "#!/bin/sh\necho closed\n", 0644);
    fs::writeFile(base + "/open/tool", "#!/bin/sh\necho open \"$1\"\n", 0755);
    // No first line: the kernel cannot run it, a shell can.
    fs::writeFile(base + "/open/bare", "echo bare \"$1\"\n", 0755);
    // The working directory holds a planted tool, as a guest's root may:
    // empty and relative entries, which name it, are passed over.
    fs::mkdirAll(base + "/cwd/rel", 0755);
    fs::writeFile(base + "/cwd/tool", "#!/bin/sh\necho planted\n", 0755);
    fs::writeFile(base + "/cwd/rel/tool", "#!/bin/sh\necho planted\n", 0755);
    struct Case {
        std::string file, path, want;
    } cases[] = {
        {"tool", "/nonexistent:" + base + "/closed:" + base + "/open", "open x\n"},
        {"bare", base + "/open", "bare x\n"},
        {base + "/open/tool", "/nonexistent", "open x\n"},
        {"tool", base + "/closed", "error 13"},
        {"tool", "/nonexistent", "error 2"},
        {"", base + "/open", "error 2"},
        {"tool", ".:" + base + "/open", "open x\n"},
        {"tool", ":" + base + "/open", "open x\n"},
        {"tool", "rel::" + base + "/open:", "open x\n"},
        {"tool", base + "/closed:.:", "error 13"},
        {"tool", ".:rel:", "error 2"},
    };
    for (const auto& c : cases) {
        std::string got = test::inChild([&c, &base](int out) {
            ::dup2(out, 1);
            if (::chdir((base + "/cwd").c_str()) != 0) return;
            std::string file = c.file, arg = "x";
            char* argv[] = {file.data(), arg.data(), nullptr};
            int rc = child::execSearch(file.c_str(), argv, environ, c.path.c_str());
            test::report(out, "error " + std::to_string(-rc));
        });
        EXPECT_EQ(got, c.want) << c.file << " along " << c.path;
    }
    fs::removeTree(base);
}

}  // namespace
}  // namespace zaro
