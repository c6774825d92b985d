#include "unitctl/enter.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::unitctl {

namespace {

// The namespaces entered, in nsenter's order; the PID namespace is this
// process's for its next child, the others the child's own.
struct EnteredNamespace {
    const char* name;
    int type;
};
constexpr EnteredNamespace kEntered[] = {
    {"ipc", CLONE_NEWIPC}, {"uts", CLONE_NEWUTS}, {"net", CLONE_NEWNET}, {"mnt", CLONE_NEWNS}};

// What the child reports through its pipe when it cannot enter: the step and errno.
struct EnterFailure {
    int step;
    int err;
};
// The step reported when `/` after entering is not the container's tree.
constexpr int kRootStep = 4;
// The step reported when the child cannot join the command's cgroup.
constexpr int kCgroupStep = 5;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The child a termination signal is passed on to while this process waits.
// Process-wide by nature: a signal handler can reach nothing else.
std::atomic<pid_t> forwardTo{0};
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP};

// A signal with no child to take it, raised again once the relay ends.
std::atomic<int> unpassed{0};

// One the terminal sent (Ctrl-C, a hang-up) went to the child's process
// group as well: passing it on would deliver it twice.
void passOn(int sig, siginfo_t* info, void*) {
    int saved = errno;
    pid_t child = forwardTo.load();
    if (child <= 0) {
        unpassed.store(sig);
    } else if (info->si_code != SI_KERNEL) {
        ::kill(child, sig);
    }
    errno = saved;
}

// Passes the termination signals on to the child for as long as it lives;
// the handlers it replaced come back after, and one that came with no child
// to take it then has its way.
class SignalRelay {
public:
    SignalRelay() {
        unpassed.store(0);
        struct sigaction sa {};
        sa.sa_sigaction = passOn;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < 3; ++i) ::sigaction(kForwarded[i], &sa, &old_[i]);
    }
    ~SignalRelay() {
        forwardTo.store(0);
        for (int i = 0; i < 3; ++i) ::sigaction(kForwarded[i], &old_[i], nullptr);
        if (int sig = unpassed.exchange(0)) ::raise(sig);
    }
    SignalRelay(const SignalRelay&) = delete;
    SignalRelay& operator=(const SignalRelay&) = delete;

private:
    struct sigaction old_[3] {};
};

// Every signal blocked for as long as it lives.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_SETMASK, &all, &old_);
    }
    ~SignalsBlocked() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t old_{};
};

// In a child: every descriptor but 0, 1, 2 and those of `keep` (at most
// eight, in any order; -1 entries are ignored) closed.
void closeAllBut(std::initializer_list<int> keep) {
    auto closeRange = [](unsigned from, unsigned to) {
        if (from > to) return;
        if (::syscall(SYS_close_range, from, to, 0) == 0) return;
        struct rlimit rl {};
        unsigned last = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? unsigned(rl.rlim_cur) : 65536;
        for (unsigned fd = from; fd <= to && fd < last; ++fd) ::close(static_cast<int>(fd));
    };
    // Sorted in place: no allocation after a fork.
    unsigned kept[8];
    std::size_t n = 0;
    for (int fd : keep) {
        if (fd < 3 || n == 8) continue;
        std::size_t i = n++;
        for (; i > 0 && kept[i - 1] > unsigned(fd); --i) kept[i] = kept[i - 1];
        kept[i] = unsigned(fd);
    }
    unsigned from = 3;
    for (std::size_t i = 0; i < n; ++i) {
        if (kept[i] > from) closeRange(from, kept[i] - 1);
        from = kept[i] + 1;
    }
    closeRange(from, ~0u);
}

// Every signal, handled as in `how` (SIG_DFL or SIG_IGN), and none blocked.
// Through the system call itself: the C library refuses the real-time
// signals it keeps for its own use, and a caller may have ignored them.
void resetSignals(void (*how)(int)) {
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        uint64_t mask;
    } act{how, 0, nullptr, 0};
    for (int sig = 1; sig <= 64; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &act, nullptr, sizeof act.mask);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The cgroup a command runs in: a child of the leader's, so the container's
// limits and its stop reach everything the command starts, while the
// command still sees the container's processes; one write to its
// cgroup.kill ends all of it. Its descriptors are opened before any fork:
// the processes that use them run no allocation.
struct CommandCgroup {
    UniqueFd parent;  // the leader's cgroup
    std::string name;
    UniqueFd join;    // cgroup.procs, for writing
    UniqueFd procs;   // cgroup.procs, for reading (kernels without cgroup.kill)
    UniqueFd kill;    // cgroup.kill; invalid before 5.14
    UniqueFd events;  // cgroup.events
};

// The unified hierarchy: /sys/fs/cgroup, or its "unified" directory on a
// hybrid host; "" when there is none.
std::string unifiedRoot() {
    for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        if (fs::lexists(std::string(root) + "/cgroup.controllers")) return root;
    }
    return "";
}

// The leader's cgroup in the unified hierarchy, as /proc shows it ("" when none).
std::string cgroupOf(pid_t leader) {
    std::string rel;
    try {
        auto text = fs::readFileCappedIfExists(fmt::format("/proc/{}/cgroup", leader), fs::kMaxKernelFile);
        for (const auto& line : text ? text::lines(*text) : std::vector<std::string>{}) {
            if (text::startsWith(line, "0::")) rel = line.substr(3);
        }
    } catch (const Error&) {
        // Unreadable: as a process in no unified cgroup.
    }
    return rel;
}

// Makes the command's cgroup in the leader's (rel, from cgroupOf); a message on failure.
std::optional<std::string> makeCommandCgroup(const std::string& rel, CommandCgroup& cg) {
    std::string root = unifiedRoot();
    if (root.empty() || !text::startsWith(rel, "/")) return std::string("its processes are in no unified cgroup");
    std::string at = fs::clean(root + rel);
    if (!fs::isBeneath(root, at)) return fmt::format("its cgroup {} is outside {}", text::quote(rel), root);
    cg.parent.reset(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!cg.parent) return fmt::format("open {}: {}", at, errnoText(errno));
    try {
        cg.name = "zaro-exec-" + crypto::hexEncode(crypto::randomBytes(8));
    } catch (const Error& e) {
        return std::string(e.what());
    }
    if (::mkdirat(cg.parent.get(), cg.name.c_str(), 0755) != 0)
        return fmt::format("mkdir {}/{}: {}", at, cg.name, errnoText(errno));
    auto fail = [&](const char* file, int err) {
        ::unlinkat(cg.parent.get(), cg.name.c_str(), AT_REMOVEDIR);
        return fmt::format("open {}/{}/{}: {}", at, cg.name, file, errnoText(err));
    };
    UniqueFd dir(::openat(cg.parent.get(), cg.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail("", errno);
    cg.join.reset(::openat(dir.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
    if (!cg.join) return fail("cgroup.procs", errno);
    cg.procs.reset(::openat(dir.get(), "cgroup.procs", O_RDONLY | O_CLOEXEC));
    if (!cg.procs) return fail("cgroup.procs", errno);
    cg.events.reset(::openat(dir.get(), "cgroup.events", O_RDONLY | O_CLOEXEC));
    if (!cg.events) return fail("cgroup.events", errno);
    cg.kill.reset(::openat(dir.get(), "cgroup.kill", O_WRONLY | O_CLOEXEC));
    if (!cg.kill && errno != ENOENT) return fail("cgroup.kill", errno);
    return std::nullopt;
}

// Whether processes are left in the cgroup (false once it is gone).
bool populated(int events) {
    char buf[256];
    ssize_t n = ::pread(events, buf, sizeof buf - 1, 0);
    if (n <= 0) return false;
    buf[n] = 0;
    return std::strstr(buf, "populated 1") != nullptr;
}

// SIGKILL to each process listed in cgroup.procs (kernels without cgroup.kill).
void killListed(int procs) {
    char buf[4096];
    long pid = 0;
    bool digits = false;
    off_t at = 0;
    ssize_t n;
    while ((n = ::pread(procs, buf, sizeof buf, at)) > 0) {
        at += n;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                pid = pid * 10 + (buf[i] - '0');
                digits = true;
            } else {
                if (digits && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
                pid = 0;
                digits = false;
            }
        }
    }
    if (digits && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// The process that ends the command's cgroup: it outlives this one (a
// session of its own, every signal ignored) and, once the lifeline closes
// (the command ended, or this process died, even by SIGKILL), kills
// everything left in the cgroup, waits until it is empty (ten seconds at
// most) and removes it.
[[noreturn]] void superviseCgroup(int lifeline, const CommandCgroup& cg, const char* name) {
    ::setsid();
    resetSignals(SIG_IGN);
    closeAllBut({lifeline, cg.parent.get(), cg.procs.get(), cg.kill.get(), cg.events.get()});
    // Holds none of the command's streams: a reader of its output is not kept waiting.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3 && null >= 0; ++fd) ::dup2(null, fd);
    struct pollfd p {lifeline, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    if (cg.kill) {
        ssize_t ignored = ::write(cg.kill.get(), "1", 1);
        (void)ignored;
    }
    for (int i = 0; i < 1000 && populated(cg.events.get()); ++i) {
        if (!cg.kill) killListed(cg.procs.get());
        struct timespec pause {0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    ::unlinkat(cg.parent.get(), name, AT_REMOVEDIR);
    ::_exit(0);
}

// The supervisor of a command's cgroup, told to finish and waited for when
// this goes: the command's programs are all gone once it has.
class CgroupSupervisor {
public:
    CgroupSupervisor(pid_t pid, UniqueFd lifeline) : pid_(pid), lifeline_(std::move(lifeline)) {}
    ~CgroupSupervisor() {
        lifeline_.reset();
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    CgroupSupervisor(const CgroupSupervisor&) = delete;
    CgroupSupervisor& operator=(const CgroupSupervisor&) = delete;

private:
    pid_t pid_;
    UniqueFd lifeline_;
};

[[noreturn]] void failEntering(int report, int step, int err) {
    EnterFailure f{step, err};
    ssize_t ignored = ::write(report, &f, sizeof f);
    (void)ignored;
    ::_exit(126);
}

// lifeline: the read end of a pipe whose only writer is the parent.
// join: the command's cgroup.procs.
[[noreturn]] void enterAndExec(const UniqueFd (&ns)[4], const struct stat& tree, int lifeline, int lifelineWriter,
                               int join, int report, char* const argv[]) {
    // Dies with the command; a parent already gone has closed the lifeline.
    // (Its pid tells nothing here: the child is born in another PID namespace.)
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) ::_exit(126);
    ::close(lifelineWriter);
    struct pollfd p {lifeline, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) ::_exit(126);
    // Into the command's cgroup before anything runs: all it starts is there.
    if (::write(join, "0", 1) != 1) failEntering(report, kCgroupStep, errno);
    for (int i = 0; i < 4; ++i) {
        if (::setns(ns[i].get(), kEntered[i].type) != 0) failEntering(report, i, errno);
    }
    struct stat root {};
    if (::stat("/", &root) != 0) failEntering(report, kRootStep, errno);
    if (!sameFile(root, tree)) failEntering(report, kRootStep, 0);
    // As every child of the run helpers starts: default signal handling,
    // nothing blocked, no descriptor but the standard three.
    resetSignals(SIG_DFL);
    closeAllBut({report});
    ::execvp(argv[0], argv);
    int err = errno;
    // nsenter's words and statuses for a command that cannot run.
    std::fprintf(stderr, "zaro: failed to execute %s: %s\n", argv[0], std::strerror(err));
    ::_exit(err == ENOENT ? 127 : 126);
}

}  // namespace

exec::RunResult runInNamespaces(pid_t leader, int tree, const std::vector<std::string>& command,
                                const std::function<bool()>& stillLeader) {
    auto failed = [leader](const std::string& what, int err) {
        return exec::RunResult{"", fmt::format("enter the namespaces of process {}: {}: {}", leader, what,
                                               errnoText(err))};
    };
    if (leader <= 0 || command.empty()) return {"", std::string("nothing to run")};
    // Held before the process is checked again, so what is entered is the
    // leader's even if the pid is taken by another process afterwards.
    std::string dir = fmt::format("/proc/{}/ns/", leader);
    UniqueFd pidNs(::open((dir + "pid").c_str(), O_RDONLY | O_CLOEXEC));
    if (!pidNs) return failed("open " + dir + "pid", errno);
    UniqueFd ns[4];
    for (int i = 0; i < 4; ++i) {
        ns[i].reset(::open((dir + kEntered[i].name).c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns[i]) return failed("open " + dir + kEntered[i].name, errno);
    }
    struct stat treeStat {}, leaderRoot {};
    if (::fstat(tree, &treeStat) != 0) return failed("stat the container's tree", errno);
    std::string rootLink = fmt::format("/proc/{}/root", leader);
    if (::stat(rootLink.c_str(), &leaderRoot) != 0) return failed("stat " + rootLink, errno);
    if (!sameFile(treeStat, leaderRoot))
        return {"", fmt::format("process {} does not run in the container's tree (its root directory is another)",
                                leader)};
    std::string leaderCgroup = cgroupOf(leader);
    if (!stillLeader()) return {"", fmt::format("process {} is no longer the container's leader", leader)};
    UniqueFd ownPidNs(::open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC));
    if (!ownPidNs) return failed("open /proc/self/ns/pid", errno);

    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return failed("pipe", errno);
    UniqueFd reportRead(pipeFds[0]), reportWrite(pipeFds[1]);
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return failed("pipe", errno);
    UniqueFd lifelineRead(pipeFds[0]), lifelineWrite(pipeFds[1]);
    const int lifelineWriter = lifelineWrite.get();

    // Everything the command starts ends with it, and with this process
    // however it ends: its own cgroup, watched by a process that outlives us.
    CommandCgroup cg;
    if (auto err = makeCommandCgroup(leaderCgroup, cg))
        return {"", fmt::format("make a cgroup for the command in the container's: {}", *err)};
    std::optional<CgroupSupervisor> supervisor;
    {
        SignalsBlocked blocked;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(lifelineWrite.get());
            superviseCgroup(lifelineRead.get(), cg, cg.name.c_str());
        }
        if (pid < 0) {
            int err = errno;
            ::unlinkat(cg.parent.get(), cg.name.c_str(), AT_REMOVEDIR);
            return failed("fork", err);
        }
        supervisor.emplace(pid, std::move(lifelineWrite));
    }

    std::optional<SignalRelay> relay;
    pid_t child = 0;
    int forkErr = 0;
    {
        // Until the child is known: a signal meanwhile waits, then goes on to it.
        SignalsBlocked blocked;
        relay.emplace();
        // A PID namespace takes children only: the next one is born in the leader's.
        if (::setns(pidNs.get(), CLONE_NEWPID) != 0) return failed("setns pid", errno);
        std::fflush(nullptr);
        child = ::fork();
        forkErr = errno;
        if (child == 0)
            enterAndExec(ns, treeStat, lifelineRead.get(), lifelineWriter, cg.join.get(), reportWrite.get(),
                         argv.data());
        // Later children of this process are born in its own PID namespace again.
        ::setns(ownPidNs.get(), CLONE_NEWPID);
        if (child > 0) forwardTo.store(child);
    }
    if (child < 0) return failed("fork", forkErr);
    reportWrite.reset();
    lifelineRead.reset();

    EnterFailure f{};
    ssize_t got;
    do {
        got = ::read(reportRead.get(), &f, sizeof f);
    } while (got < 0 && errno == EINTR);
    // Ended, and no longer taking signals before its pid is given back.
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return failed("wait", errno);
    }
    forwardTo.store(0);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return failed("wait", errno);
    }
    relay.reset();
    if (got == sizeof f && f.step == kRootStep) {
        if (f.err != 0) return failed("stat / inside", f.err);
        return {"", fmt::format("enter the namespaces of process {}: / inside is not the container's tree", leader)};
    }
    if (got == sizeof f && f.step == kCgroupStep) return failed("join the command's cgroup", f.err);
    if (got == sizeof f && f.step >= 0 && f.step < 4) return failed(std::string("setns ") + kEntered[f.step].name, f.err);
    return exec::RunResult::fromWaitStatus(status);
}

bool inOwnNamespace(pid_t pid, const char* kind) {
    struct stat theirs {}, ours {};
    if (::stat(fmt::format("/proc/{}/ns/{}", pid, kind).c_str(), &theirs) != 0) return false;
    if (::stat(fmt::format("/proc/self/ns/{}", kind).c_str(), &ours) != 0) return false;
    return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

}  // namespace zaro::unitctl
