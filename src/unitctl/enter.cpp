#include "unitctl/enter.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/child.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/terminal.h"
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

// What the command's child leaves when it cannot enter or execute: the step
// and errno (step -1: none failed).
struct EnterFailure {
    int step = -1;
    int err = 0;
};
// The step reported when `/` after entering is not the container's tree.
constexpr int kRootStep = 4;
// The step reported when the child cannot join the command's cgroup.
constexpr int kCgroupStep = 5;
// The step reported when the command cannot be executed.
constexpr int kExecStep = 6;

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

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

// The cgroup a command runs in: a child of the leader's, so the container's
// limits and its stop reach everything the command starts, while the
// command still sees the container's processes; one write to its
// cgroup.kill ends all of it. Its descriptors are opened before any fork:
// the processes that use them run no allocation.
struct CommandCgroup {
    UniqueFd parent;  // the leader's cgroup
    std::string name;
    UniqueFd dir;     // the command's cgroup itself, for a child born in it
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
    cg.dir.reset(::openat(cg.parent.get(), cg.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!cg.dir) return fail("", errno);
    const int dir = cg.dir.get();
    cg.join.reset(::openat(dir, "cgroup.procs", O_WRONLY | O_CLOEXEC));
    if (!cg.join) return fail("cgroup.procs", errno);
    cg.procs.reset(::openat(dir, "cgroup.procs", O_RDONLY | O_CLOEXEC));
    if (!cg.procs) return fail("cgroup.procs", errno);
    cg.events.reset(::openat(dir, "cgroup.events", O_RDONLY | O_CLOEXEC));
    if (!cg.events) return fail("cgroup.events", errno);
    cg.kill.reset(::openat(dir, "cgroup.kill", O_WRONLY | O_CLOEXEC));
    if (!cg.kill && errno != ENOENT) return fail("cgroup.kill", errno);
    return std::nullopt;
}

// Whether processes are left in the cgroup (false once it is gone).
__attribute__((no_sanitize("address", "undefined"))) bool populated(int events) {
    char buf[256];
    long n = child::sys(SYS_pread64, events, buf, sizeof buf - 1, 0);
    if (n <= 0) return false;
    buf[n] = 0;
    return std::strstr(buf, "populated 1") != nullptr;
}

// SIGKILL to each process listed in cgroup.procs (kernels without cgroup.kill).
__attribute__((no_sanitize("address", "undefined"))) void killListed(int procs) {
    char buf[4096];
    long pid = 0;
    bool digits = false;
    long at = 0;
    long n;
    while ((n = child::sys(SYS_pread64, procs, buf, sizeof buf, at)) > 0) {
        at += n;
        for (long i = 0; i < n; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                pid = pid * 10 + (buf[i] - '0');
                digits = true;
            } else {
                if (digits && pid > 0) child::sys(SYS_kill, pid, SIGKILL);
                pid = 0;
                digits = false;
            }
        }
    }
    if (digits && pid > 0) child::sys(SYS_kill, pid, SIGKILL);
}

// The process that ends the command's cgroup: it outlives this one (a
// session of its own, every signal ignored) and, once the lifeline closes
// (the command ended, or this process died, even by SIGKILL), kills
// everything left in the cgroup, waits until it is empty (ten seconds at
// most) and removes it. It runs beside this process on its memory, so its
// calls go through base/child, which leaves errno (ours too) alone.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void superviseCgroup(int lifeline,
                                                                          const CommandCgroup& cg,
                                                                          const char* name) {
    child::sys(SYS_setsid);
    child::resetSignals(SIG_IGN);
    child::closeAllBut({lifeline, cg.parent.get(), cg.procs.get(), cg.kill.get(), cg.events.get()});
    // Holds none of the command's streams: a reader of its output is not kept waiting.
    long null = child::sys(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC, 0);
    for (long fd = 0; fd < 3 && null >= 0; ++fd) {
        if (fd != null) child::sys(SYS_dup3, null, fd, 0);
    }
    struct pollfd p {lifeline, POLLIN, 0};
    while (child::sys(SYS_ppoll, &p, 1, nullptr, nullptr, 0) == -EINTR) {
    }
    if (cg.kill) child::sys(SYS_write, cg.kill.get(), "1", 1);
    for (int i = 0; i < 1000 && populated(cg.events.get()); ++i) {
        if (!cg.kill) killListed(cg.procs.get());
        struct timespec pause {0, 10 * 1000 * 1000};
        child::sys(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &pause, nullptr);
    }
    child::sys(SYS_unlinkat, cg.parent.get(), name, AT_REMOVEDIR);
    child::end(0);
}

// What the supervisor is handed: it shares this process's memory, and this
// holds it until the supervisor has ended (or this process is gone).
struct SupervisorPlan {
    int lifeline;
    int lifelineWriter;  // closed in the supervisor
    const CommandCgroup* cg;
};

__attribute__((no_sanitize("address", "undefined"))) int superviseCgroupChild(void* arg) {
    const auto* plan = static_cast<const SupervisorPlan*>(arg);
    child::sys(SYS_close, plan->lifelineWriter);
    superviseCgroup(plan->lifeline, *plan->cg, plan->cg->name.c_str());
}

// The supervisor of a command's cgroup, told to finish and waited for when
// this goes: the command's programs are all gone once it has. It is started
// sharing this process's memory, so that no copy of this process is made,
// as every such child is (base/child): on a stack of the kit's, a guard page
// below, with every signal blocked. It makes system calls only, on
// descriptors and a name this process keeps until it has ended, and writes
// nothing but its stack.
// A kernel before 5.16 ends every process that shares the memory of one
// that dumps core: there it is a copy (fork), as it must outlive us.
class CgroupSupervisor {
public:
    CgroupSupervisor() = default;
    ~CgroupSupervisor() {
        if (pid_ > 0) {
            lifeline_.reset();
            // Its stack is unmapped only once it is gone, whatever a wait
            // meets: only ECHILD (none left) ends it.
            while (::waitpid(pid_, nullptr, 0) != pid_ && errno != ECHILD) {
            }
        }
    }
    CgroupSupervisor(const CgroupSupervisor&) = delete;
    CgroupSupervisor& operator=(const CgroupSupervisor&) = delete;

    // Starts it, every signal blocked until it has set its own; on failure, errno.
    bool start(const CommandCgroup& cg, int lifeline, UniqueFd lifelineWrite) {
        plan_ = {lifeline, lifelineWrite.get(), &cg};
        pid_t pid;
        child::SignalsBlocked blocked;
        if (coreDumpSparesSharers()) {
            stack_.emplace(kStack);
            if (!stack_->ok()) return false;
            pid = ::clone(superviseCgroupChild, stack_->top(), CLONE_VM | SIGCHLD, &plan_);
        } else {
            pid = ::fork();
            if (pid == 0) superviseCgroupChild(&plan_);
        }
        if (pid < 0) return false;
        pid_ = pid;
        lifeline_ = std::move(lifelineWrite);
        return true;
    }

private:
    static constexpr std::size_t kStack = 64 * 1024;

    static bool coreDumpSparesSharers() {
        struct utsname u {};
        int major = 0, minor = 0;
        if (::uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
        return major > 5 || (major == 5 && minor >= 16);
    }

    SupervisorPlan plan_{};
    pid_t pid_ = 0;
    std::optional<child::Stack> stack_;  // unmapped after the destructor's wait
    UniqueFd lifeline_;
};

// What the command's child is handed, all of it made before the child
// starts, and what it leaves when it fails.
struct EnterPlan {
    int ns[4];
    unsigned treeMajor, treeMinor;  // the device and inode of the container's tree
    uint64_t treeIno;
    int lifeline;        // the read end of a pipe whose only writer is the parent
    int lifelineWriter;  // that writer, closed in the child
    int join;            // the command's cgroup.procs
    bool bornInCgroup;   // started in the command's cgroup: nothing to join
    char* const* argv;
    const char* path;    // where the command is looked for: our PATH
    EnterFailure failure;
};

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void failEntering(EnterPlan& plan, int step, int err,
                                                                       int status = 126) {
    plan.failure = {step, err};
    child::end(status);
}

// The command's child. It shares this process's memory until it executes
// the command, with this process suspended meanwhile: it does only what
// base/child allows and leaves a failure in the plan.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void enterAndExec(EnterPlan& plan) {
    // Dies with the command; a parent already gone has closed the lifeline.
    // (Its pid tells nothing here: the child is born in another PID namespace.)
    if (child::dieWithParent(0) != 0) child::end(126);
    child::sys(SYS_close, plan.lifelineWriter);
    struct pollfd p {plan.lifeline, POLLIN, 0};
    struct timespec now {};
    if (child::sys(SYS_ppoll, &p, 1, &now, nullptr, 0) != 0) child::end(126);
    // Into the command's cgroup before anything runs: all it starts is there.
    if (!plan.bornInCgroup) {
        long rc = child::sys(SYS_write, plan.join, "0", 1);
        if (rc != 1) failEntering(plan, kCgroupStep, rc < 0 ? int(-rc) : EIO);
    }
    for (int i = 0; i < 4; ++i) {
        if (long rc = child::sys(SYS_setns, plan.ns[i], kEntered[i].type); rc != 0) failEntering(plan, i, int(-rc));
    }
    struct statx root {};
    if (long rc = child::sys(SYS_statx, AT_FDCWD, "/", 0, STATX_INO, &root); rc != 0)
        failEntering(plan, kRootStep, int(-rc));
    if (root.stx_dev_major != plan.treeMajor || root.stx_dev_minor != plan.treeMinor || root.stx_ino != plan.treeIno)
        failEntering(plan, kRootStep, 0);
    // As every child of the run helpers starts: default signal handling,
    // nothing blocked, no descriptor but the standard three.
    child::resetSignals(SIG_DFL);
    if (long rc = child::closeAllBut({}); rc != 0) failEntering(plan, kExecStep, int(-rc));
    int err = -child::execSearch(plan.argv[0], plan.argv, environ, plan.path);
    // nsenter's statuses for a command that cannot run; the parent says why.
    failEntering(plan, kExecStep, err, err == ENOENT ? 127 : 126);
}

__attribute__((no_sanitize("address", "undefined"))) int enterAndExecChild(void* plan) {
    enterAndExec(*static_cast<EnterPlan*>(plan));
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
    UniqueFd lifelineRead(pipeFds[0]), lifelineWrite(pipeFds[1]);
    const int lifelineWriter = lifelineWrite.get();

    // Everything the command starts ends with it, and with this process
    // however it ends: its own cgroup, watched by a process that outlives us.
    CommandCgroup cg;
    if (auto err = makeCommandCgroup(leaderCgroup, cg))
        return {"", fmt::format("make a cgroup for the command in the container's: {}", *err)};
    CgroupSupervisor supervisor;
    if (!supervisor.start(cg, lifelineRead.get(), std::move(lifelineWrite))) {
        int err = errno;
        ::unlinkat(cg.parent.get(), cg.name.c_str(), AT_REMOVEDIR);
        return failed("start the cgroup's supervisor", err);
    }

    // Everything the child needs, made before it starts: it shares this
    // process's memory until it executes the command.
    EnterPlan plan{};
    for (int i = 0; i < 4; ++i) plan.ns[i] = ns[i].get();
    plan.treeMajor = major(treeStat.st_dev);
    plan.treeMinor = minor(treeStat.st_dev);
    plan.treeIno = treeStat.st_ino;
    plan.lifeline = lifelineRead.get();
    plan.lifelineWriter = lifelineWriter;
    plan.join = cg.join.get();
    plan.argv = argv.data();
    plan.path = ::getenv("PATH");

    std::optional<SignalRelay> relay;
    pid_t child = 0;
    int cloneErr = 0;
    {
        // Until the child is known: a signal meanwhile waits, then goes on to
        // it; none of our handlers runs in the child on our memory.
        child::SignalsBlocked blocked;
        relay.emplace();
        // A PID namespace takes children only: the next one is born in the leader's.
        if (::setns(pidNs.get(), CLONE_NEWPID) != 0) return failed("setns pid", errno);
        // The C library's search of PATH copies the arguments on the stack for a script.
        // Born in the command's cgroup where the kernel can do it; else it
        // moves itself there before anything runs.
        const std::size_t stack = 256 * 1024 + argv.size() * sizeof(char*);
        plan.bornInCgroup = true;
        child = exec::StartSharingChildInCgroup(cg.dir.get(), enterAndExecChild, &plan, stack);
        if (child < 0) {
            plan.bornInCgroup = false;
            child = exec::StartSharingChild(enterAndExecChild, &plan, stack);
        }
        cloneErr = errno;
        // Later children of this process are born in its own PID namespace again.
        ::setns(ownPidNs.get(), CLONE_NEWPID);
        if (child > 0) forwardTo.store(child);
    }
    if (child < 0) return failed("clone", cloneErr);
    lifelineRead.reset();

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
    const EnterFailure& f = plan.failure;
    if (f.step == kRootStep) {
        if (f.err != 0) return failed("stat / inside", f.err);
        return {"", fmt::format("enter the namespaces of process {}: / inside is not the container's tree", leader)};
    }
    if (f.step == kCgroupStep) return failed("join the command's cgroup", f.err);
    if (f.step >= 0 && f.step < 4) return failed(std::string("setns ") + kEntered[f.step].name, f.err);
    // nsenter's words for a command that cannot run.
    if (f.step == kExecStep) terminal::printErr("zaro: failed to execute {}: {}\n", command[0], std::strerror(f.err));
    return exec::RunResult::fromWaitStatus(status);
}

bool inOwnNamespace(pid_t pid, const char* kind) {
    struct stat theirs {}, ours {};
    if (::stat(fmt::format("/proc/{}/ns/{}", pid, kind).c_str(), &theirs) != 0) return false;
    if (::stat(fmt::format("/proc/self/ns/{}", kind).c_str(), &ours) != 0) return false;
    return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

}  // namespace zaro::unitctl
