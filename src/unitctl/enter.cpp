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
#include <optional>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/syserror.h"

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

// In the child: every descriptor but 0, 1, 2 and keep closed.
void closeOthers(int keep) {
    auto closeRange = [](unsigned from, unsigned to) {
        if (from > to) return;
        if (::syscall(SYS_close_range, from, to, 0) == 0) return;
        struct rlimit rl {};
        unsigned last = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? unsigned(rl.rlim_cur) : 65536;
        for (unsigned fd = from; fd <= to && fd < last; ++fd) ::close(static_cast<int>(fd));
    };
    closeRange(3, static_cast<unsigned>(keep) - 1);
    closeRange(static_cast<unsigned>(keep) + 1, ~0u);
}

[[noreturn]] void failEntering(int report, int step, int err) {
    EnterFailure f{step, err};
    ssize_t ignored = ::write(report, &f, sizeof f);
    (void)ignored;
    ::_exit(126);
}

// lifeline: the read end of a pipe whose only writer is the parent.
[[noreturn]] void enterAndExec(const UniqueFd (&ns)[4], const struct stat& tree, int lifeline, int lifelineWriter,
                               int report, char* const argv[]) {
    // Dies with the command; a parent already gone has closed the lifeline.
    // (Its pid tells nothing here: the child is born in another PID namespace.)
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) ::_exit(126);
    ::close(lifelineWriter);
    struct pollfd p {lifeline, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) ::_exit(126);
    for (int i = 0; i < 4; ++i) {
        if (::setns(ns[i].get(), kEntered[i].type) != 0) failEntering(report, i, errno);
    }
    struct stat root {};
    if (::stat("/", &root) != 0) failEntering(report, kRootStep, errno);
    if (!sameFile(root, tree)) failEntering(report, kRootStep, 0);
    // As every child of the run helpers starts: default signal handling,
    // nothing blocked, no descriptor but the standard three.
    // Through the system call itself: the C library refuses the real-time
    // signals it keeps for its own use, and a caller may have ignored them.
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        uint64_t mask;
    } dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig <= 64; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    closeOthers(report);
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
            enterAndExec(ns, treeStat, lifelineRead.get(), lifelineWrite.get(), reportWrite.get(), argv.data());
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
