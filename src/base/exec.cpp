#include "base/exec.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <algorithm>

#include "base/child.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/time.h"

extern char** environ;

namespace zaro::exec {

namespace {

enum class Mode { Combined, StdoutOnly, Terminal };

// Go's names for signals, so messages read "signal: killed".
std::string signalName(int sig) {
    static const char* names[] = {
        nullptr, "hangup", "interrupt", "quit", "illegal instruction", "trace/breakpoint trap", "aborted",
        "bus error", "floating point exception", "killed", "user defined signal 1", "segmentation fault",
        "user defined signal 2", "broken pipe", "alarm clock", "terminated", "stack fault", "child exited",
        "continued", "stopped (signal)", "stopped", "stopped (tty input)", "stopped (tty output)",
        "urgent I/O condition", "CPU time limit exceeded", "file size limit exceeded", "virtual timer expired",
        "profiling timer expired", "window changed", "I/O possible", "power failure", "bad system call"};
    if (sig > 0 && sig < int(sizeof names / sizeof names[0])) return names[sig];
    return "signal " + std::to_string(sig);
}

}  // namespace

std::string StatusText(int status) {
    std::string res;
    if (WIFEXITED(status)) {
        res = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        res = "signal: " + signalName(WTERMSIG(status));
        if (WCOREDUMP(status)) res += " (core dumped)";
    } else {
        res = "status " + std::to_string(status);
    }
    return res;
}

RunResult RunResult::fromWaitStatus(int status, std::string output) {
    RunResult r;
    r.output = std::move(output);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return r;
    r.error = StatusText(status);
    if (WIFEXITED(status)) {
        r.end = RunEnd::Exited;
        r.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.end = RunEnd::Signalled;
        r.code = WTERMSIG(status);
    }
    return r;
}

RunResult RunResult::failed(RunEnd end, std::string why, std::string output) {
    RunResult r;
    r.output = std::move(output);
    r.error = std::move(why);
    r.end = end;
    return r;
}

bool RunResult::stopped() const {
    if (!error) return false;
    switch (end) {
        case RunEnd::TimedOut:
        case RunEnd::OutputCapped:
        case RunEnd::NotStarted:
        case RunEnd::Lost: return true;
        case RunEnd::Failed:
        case RunEnd::Exited:
        case RunEnd::Signalled: return false;
    }
    return false;
}

namespace {

bool isExecutable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

using Take = std::function<std::optional<std::string>(const std::string&)>;

// What `take` makes of the first executable match in PATH that it takes,
// by the rule an exec's search inside a container keeps too
// (child::PathDirs); without `take`, the match itself.
std::optional<std::string> findOnPath(const std::string& name, const Take& take = nullptr) {
    child::PathDirs dirs(::getenv("PATH"));
    const char* dir = nullptr;
    std::size_t len = 0;
    while (dirs.next(dir, len)) {
        std::string candidate = std::string(dir, len) + "/" + name;
        if (!isExecutable(candidate)) continue;
        if (!take) return candidate;
        if (auto taken = take(candidate)) return taken;
    }
    return std::nullopt;
}

// Root's, and writable by no group or other user; a directory with the
// sticky bit may be, as no one but an entry's owner can move or remove it.
bool onlyRootChanges(const struct stat& st) {
    if (st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX));
}

std::vector<std::string> buildEnv(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; e++) env.emplace_back(*e);
    for (const auto& add : extra) {
        std::string key = add.substr(0, add.find('='));
        bool replaced = false;
        for (auto& cur : env) {
            if (cur.size() > key.size() && cur.compare(0, key.size(), key) == 0 && cur[key.size()] == '=') {
                cur = add;
                replaced = true;
                break;
            }
        }
        if (!replaced) env.push_back(add);
    }
    return env;
}

struct Pipe {
    UniqueFd r, w;
    void open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw sysError("pipe", errno);
        r.reset(fds[0]);
        w.reset(fds[1]);
    }
    void closeBoth() {
        r.reset();
        w.reset();
    }
};

// Writes to a pipe without letting SIGPIPE kill us when the child stops reading.
ssize_t writeNoSigpipe(int fd, const char* data, std::size_t len) {
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t n = ::write(fd, data, len);
    int err = errno;
    if (n < 0 && err == EPIPE && !wasPending) {
        struct timespec zero {};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

std::vector<std::string> argList(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size() + 1);
    out.push_back(name);
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// A NULL-terminated pointer array over strings that outlive it.
std::vector<char*> pointers(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& item : items) out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

// What a child does between its birth and its program: the descriptor
// set-up in order, then the rest. Plain arrays and raw system calls only,
// since the child runs in our memory (a vfork) until it executes.
struct ChildAction {
    int fd;            // the descriptor made in the child
    int from;          // duplicated from this one, or
    const char* path;  // opened from this path when set
    int flags;
};

struct Spawn {
    std::vector<ChildAction> actions;
    const char* cwd = nullptr;
    int held = -1;               // becomes descriptor 3
    bool ownGroup = true;        // leads a process group of its own
    bool ownSession = false;     // a session of its own (outlives us)
    bool dieWithParent = true;   // SIGKILL when our thread ends
    const sock_fprog* seccomp = nullptr;  // installed last, before the program runs
    // Set at the start, read by the child.
    pid_t parent = 0;
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    ChildAction* steps = nullptr;
    std::size_t stepCount = 0;
    int err = 0;  // the errno of the step that failed, written by the child

    void open(int fd, const char* p, int flags) { actions.push_back({fd, -1, p, flags}); }
    void dup(int from, int fd) { actions.push_back({fd, from, nullptr, 0}); }
};

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void childFailed(Spawn* s, long rc) {
    s->err = static_cast<int>(-rc);
    child::end(127);
}

// Runs in the child on a stack of its own while we wait (CLONE_VFORK),
// through base/child only.
__attribute__((no_sanitize("address", "undefined"))) int childMain(void* arg) {
    Spawn* s = static_cast<Spawn*>(arg);
    long rc = 0;
    // A child of a command dies with it, even when the command is killed
    // outright (the parent is checked once the signal is set).
    if (s->dieWithParent && (rc = child::dieWithParent(s->parent)) != 0) childFailed(s, rc);
    if (s->ownSession) {
        if ((rc = child::sys(SYS_setsid)) < 0) childFailed(s, rc);
    } else if (s->ownGroup) {
        if ((rc = child::sys(SYS_setpgid, 0, 0)) != 0) childFailed(s, rc);
    }
    child::resetSignals(SIG_DFL);
    // A source among the descriptors being set (0 to 3) could be overwritten
    // by an earlier step (a parent that runs with 0-2 closed gets its pipes
    // there): every such source moves above them first.
    for (std::size_t i = 0; i < s->stepCount; ++i) {
        ChildAction& a = s->steps[i];
        if (a.path || a.from > 3) continue;
        long moved = child::sys(SYS_fcntl, a.from, F_DUPFD_CLOEXEC, 4);
        if (moved < 0) childFailed(s, moved);
        a.from = static_cast<int>(moved);
    }
    if (s->held >= 0 && s->held < 3) {
        long moved = child::sys(SYS_fcntl, s->held, F_DUPFD_CLOEXEC, 4);
        if (moved < 0) childFailed(s, moved);
        s->held = static_cast<int>(moved);
    }
    for (std::size_t i = 0; i < s->stepCount; ++i) {
        const ChildAction& a = s->steps[i];
        long from = a.from;
        if (a.path) {
            from = child::sys(SYS_openat, AT_FDCWD, a.path, a.flags | O_CLOEXEC, 0);
            if (from < 0) childFailed(s, from);
        }
        if (from == a.fd) rc = child::sys(SYS_fcntl, a.fd, F_SETFD, 0);
        else rc = child::sys(SYS_dup3, from, a.fd, 0);
        if (rc < 0) childFailed(s, rc);
    }
    if (s->held >= 0) {
        if (s->held == 3) rc = child::sys(SYS_fcntl, 3, F_SETFD, 0);
        else rc = child::sys(SYS_dup3, s->held, 3, 0);
        if (rc < 0) childFailed(s, rc);
    }
    // Nothing but 0, 1 and 2 (and the held descriptor as 3) reaches the child, whoever forgot O_CLOEXEC.
    if ((rc = child::closeAllBut({s->held >= 0 ? 3 : -1})) != 0) childFailed(s, rc);
    if (s->cwd && (rc = child::sys(SYS_chdir, s->cwd)) != 0) childFailed(s, rc);
    if (s->seccomp) {
        if ((rc = child::sys(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)) != 0) childFailed(s, rc);
        if ((rc = child::sys(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, s->seccomp)) != 0) childFailed(s, rc);
    }
    childFailed(s, child::sys(SYS_execve, s->path, s->argv, s->envp));
}

// Children that lead a process group, by group id: a termination signal to
// this process ends their whole groups before it ends us (the parent-death
// signal reaches only the children themselves). Process-wide by nature: a
// signal handler can reach nothing else.
constexpr int kGroupSlots = 256;
std::atomic<pid_t> groupSlots[kGroupSlots];

void endChildGroupsAndDie(int sig) {
    int saved = errno;
    for (auto& slot : groupSlots) {
        pid_t g = slot.load();
        if (g > 0) ::kill(-g, SIGKILL);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    errno = saved;
}

// Once, before the first child: the signals that end a command by default
// end its children's groups first. A signal the caller ignores stays ignored.
void watchTerminationSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction cur {};
            if (::sigaction(sig, nullptr, &cur) != 0 || cur.sa_handler != SIG_DFL) continue;
            struct sigaction sa {};
            sa.sa_handler = endChildGroupsAndDie;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            ::sigaction(sig, &sa, nullptr);
        }
    });
}

void registerGroup(pid_t pid) {
    for (auto& slot : groupSlots) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, pid)) return;
    }
    // All taken: this child still dies with us, its own children may not.
}

void unregisterGroup(pid_t pid) {
    for (auto& slot : groupSlots) {
        pid_t mine = pid;
        if (slot.compare_exchange_strong(mine, 0)) return;
    }
}

}  // namespace

namespace {

#if defined(__x86_64__)
// clone3 for a child on a stack of the caller's: the kernel starts the child
// on that stack, where it calls fn(arg) and exits with what it returns (the
// C library offers no clone3 of its own). Returns the child's pid to the
// parent, or a negative errno.
extern "C" long clone3OnStack(void* args, std::size_t size, int (*fn)(void*), void* arg);
asm(R"(
    .pushsection .text.clone3OnStack,"ax",@progbits
    .globl clone3OnStack
    .hidden clone3OnStack
    .type clone3OnStack, @function
clone3OnStack:
    .cfi_startproc
    mov %rdx, %r8
    mov %rcx, %r9
    mov $435, %eax
    syscall
    test %rax, %rax
    jz 1f
    ret
1:
    .cfi_undefined %rip
    xor %ebp, %ebp
    mov %r9, %rdi
    call *%r8
    mov %eax, %edi
    mov $60, %eax
    syscall
    hlt
    .cfi_endproc
    .size clone3OnStack, .-clone3OnStack
    .popsection
)");
#endif

// The kernel's clone_args, as far as the cgroup (its second version).
struct CloneArgs {
    uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid, setTidSize, cgroup;
};
constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;

}  // namespace

pid_t StartSharingChild(int (*fn)(void*), void* arg, std::size_t stackBytes) {
    child::Stack stack(stackBytes);
    if (!stack.ok()) return -1;
    return ::clone(fn, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
}

pid_t StartSharingChildInCgroup(int cgroupDir, int (*fn)(void*), void* arg, std::size_t stackBytes) {
#if defined(__x86_64__)
    child::Stack stack(stackBytes);
    if (!stack.ok()) return -1;
    CloneArgs args{};
    args.flags = CLONE_VM | CLONE_VFORK | kCloneIntoCgroup;
    args.exitSignal = SIGCHLD;
    args.stack = reinterpret_cast<uintptr_t>(stack.usable());
    args.stackSize = stack.usableSize();
    args.cgroup = static_cast<uint64_t>(cgroupDir);
    long rc = clone3OnStack(&args, sizeof args, fn, arg);
    if (rc < 0) {
        errno = static_cast<int>(-rc);
        return -1;
    }
    return static_cast<pid_t>(rc);
#else
    (void)cgroupDir, (void)fn, (void)arg, (void)stackBytes;
    errno = ENOSYS;
    return -1;
#endif
}

namespace {

// Starts `path` as set up in `spawn`. Returns the errno of what failed, 0 on success.
int startChild(Spawn& s, const std::string& path, char* const* argv, char* const* envp, pid_t& pid) {
    watchTerminationSignals();
    s.parent = ::getpid();
    s.path = path.c_str();
    s.argv = argv;
    s.envp = envp;
    s.steps = s.actions.data();
    s.stepCount = s.actions.size();
    s.err = 0;
    int err = 0;
    {
        // Blocked until the child has reset its handlers: none of ours may
        // run in the child on our memory, and a termination signal meanwhile
        // finds the group registered.
        child::SignalsBlocked blocked;
        pid = StartSharingChild(childMain, &s, 256 * 1024);
        err = pid < 0 ? errno : 0;
        if (pid > 0 && s.err == 0 && s.ownGroup && !s.ownSession) registerGroup(pid);
    }
    if (err != 0) return err;
    if (s.err != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return s.err;
    }
    return 0;
}

// Starts the child set up in `spawn` with the run's options.
std::optional<std::string> spawnChild(const std::string& path, const std::string& name,
                                      const std::vector<std::string>& args, const ExecOptions& opts, Spawn& spawn,
                                      pid_t& pid) {
    if (!opts.cwd.empty()) spawn.cwd = opts.cwd.c_str();
    spawn.held = opts.heldFd;
    spawn.seccomp = opts.seccomp;
    std::vector<std::string> argStore = argList(name, args);
    std::vector<char*> argv = pointers(argStore);
    bool ownEnv = opts.replaceEnv || !opts.env.empty();
    std::vector<std::string> envStore = opts.replaceEnv ? opts.env : ownEnv ? buildEnv(opts.env) : std::vector<std::string>{};
    std::vector<char*> envp = pointers(envStore);
    int rc = startChild(spawn, path, argv.data(), ownEnv ? envp.data() : environ, pid);
    if (rc != 0) return "fork/exec " + path + ": " + errnoText(rc);
    return std::nullopt;
}

// The program's path: as given when it holds a "/", else the PATH match
// (LookPath's rule, without its sbin fallback: a run finds what PATH names).
std::optional<std::string> resolveProgram(const std::string& name, std::string& path) {
    path = name;
    if (name.find('/') != std::string::npos) return std::nullopt;
    auto found = findOnPath(name);
    if (!found) return "exec: " + text::quote(name) + ": executable file not found in $PATH";
    path = *found;
    return std::nullopt;
}

// Reaps the child, blocking or not: 1 reaped (status set), 0 still
// running, -1 failed (errno). Its group leaves the register while the child
// is still a zombie, so the id cannot have been taken by another process.
int reapChild(pid_t pid, bool block, int& status) {
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0) {
        if (errno != EINTR) return -1;
    }
    if (info.si_pid == 0) return 0;
    unregisterGroup(pid);
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return 1;
}

RunResult waitChild(pid_t pid, std::string output = {}) {
    int status = 0;
    if (reapChild(pid, true, status) < 0) return RunResult::failed(RunEnd::Lost, "wait: " + errnoText(errno), std::move(output));
    return RunResult::fromWaitStatus(status, std::move(output));
}

// Ends a child and whatever it started (its group), and reaps it.
void killChild(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    waitChild(pid);
}

std::string outputTooLarge(std::size_t cap) {
    return "output exceeds " + std::to_string(cap) + " bytes; the program was stopped";
}

constexpr std::string_view kTimedOut = "timed out after ";  // the run error's words

// Kills the group a timed child leads and reaps the child.
RunResult killTimedOut(pid_t pid, std::string output, std::chrono::nanoseconds limit) {
    killChild(pid);
    return RunResult::failed(RunEnd::TimedOut, std::string(kTimedOut) + time::formatDuration(limit),
                             std::string(text::trimSpace(output)));
}

// Waits for a timed child that closed its output but may not have ended;
// nullopt when the deadline came first and the child still runs.
std::optional<RunResult> waitChildUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, std::string& output) {
    int status = 0;
    for (;;) {
        int r = reapChild(pid, false, status);
        if (r < 0) return RunResult::failed(RunEnd::Lost, "wait: " + errnoText(errno), std::move(output));
        if (r == 1) break;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        ::usleep(10000);
    }
    return RunResult::fromWaitStatus(status, std::move(output));
}

// The run's own limit (zero: none), cut short by the command's deadline;
// the error when that deadline has passed already.
std::optional<RunResult> runLimit(const ExecOptions& opts, std::chrono::nanoseconds& limit) {
    limit = opts.timeout;
    if (!opts.deadline) return std::nullopt;
    auto left = *opts.deadline - std::chrono::steady_clock::now();
    if (left.count() <= 0) return RunResult::failed(RunEnd::TimedOut, std::string(kTimedOut) + "the command's time limit");
    if (limit.count() <= 0 || left < limit) limit = std::chrono::ceil<std::chrono::milliseconds>(left);
    return std::nullopt;
}

// Milliseconds for poll until the deadline (-1 for none); false once it has passed.
bool pollWait(bool timed, std::chrono::steady_clock::time_point deadline, int& wait) {
    wait = -1;
    if (!timed) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    wait = static_cast<int>(std::min<int64_t>(left.count(), 60000));
    return true;
}

RunResult run(const std::string& name, const std::vector<std::string>& args, const ExecOptions& opts, Mode mode) {
    std::string path;
    if (auto err = resolveProgram(name, path)) return RunResult::failed(RunEnd::NotStarted, *err);

    Pipe out, in;
    if (mode != Mode::Terminal) out.open();
    if (opts.stdinData) in.open();

    std::chrono::nanoseconds limit{0};
    if (auto late = runLimit(opts, limit)) return *late;
    const bool timed = limit.count() > 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Spawn fa;
    // One attached to the terminal stays in our group, where the terminal's signals reach it.
    fa.ownGroup = mode != Mode::Terminal;
    if (opts.stdinData) fa.dup(in.r.get(), 0);
    else if (mode != Mode::Terminal) fa.open(0, "/dev/null", O_RDONLY);
    if (mode != Mode::Terminal) {
        fa.dup(out.w.get(), 1);
        if (mode == Mode::Combined) fa.dup(out.w.get(), 2);
        else fa.open(2, "/dev/null", O_WRONLY);
    }
    pid_t pid = -1;
    if (auto err = spawnChild(path, name, args, opts, fa, pid)) return RunResult::failed(RunEnd::NotStarted, *err);

    out.w.reset();
    in.r.reset();

    std::string output;
    std::string_view pendingIn = opts.stdinData ? std::string_view(*opts.stdinData) : std::string_view();
    if (in.w.valid() && pendingIn.empty()) in.w.reset();
    if (in.w.valid()) ::fcntl(in.w.get(), F_SETFL, ::fcntl(in.w.get(), F_GETFL) | O_NONBLOCK);
    char buf[65536];
    while (out.r.valid() || in.w.valid()) {
        struct pollfd fds[2];
        nfds_t n = 0;
        int outIdx = -1, inIdx = -1;
        if (out.r.valid()) outIdx = int(n), fds[n++] = {out.r.get(), POLLIN, 0};
        if (in.w.valid()) inIdx = int(n), fds[n++] = {in.w.get(), POLLOUT, 0};
        int wait = -1;
        if (!pollWait(timed, deadline, wait)) {
            out.closeBoth();
            in.closeBoth();
            return killTimedOut(pid, std::move(output), limit);
        }
        int ready = ::poll(fds, n, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        if (outIdx >= 0 && fds[outIdx].revents) {
            ssize_t got = ::read(out.r.get(), buf, sizeof buf);
            if (got > 0 && opts.outputTail == 0 && output.size() + std::size_t(got) > opts.maxOutput) {
                // Kept output stays bounded whatever the child writes.
                output.append(buf, opts.maxOutput - output.size());
                out.closeBoth();
                in.closeBoth();
                killChild(pid);
                return RunResult::failed(RunEnd::OutputCapped, outputTooLarge(opts.maxOutput),
                                         std::string(text::trimSpace(output)));
            }
            if (got > 0 && opts.outputTail > 0) {
                KeepTail(output, std::string_view(buf, std::size_t(got)), opts.outputTail);
            } else if (got > 0) {
                output.append(buf, std::size_t(got));
            } else if (got == 0 || errno != EINTR) {
                out.r.reset();
            }
        }
        if (inIdx >= 0 && fds[inIdx].revents) {
            ssize_t put = writeNoSigpipe(in.w.get(), pendingIn.data(), pendingIn.size());
            if (put > 0) pendingIn.remove_prefix(std::size_t(put));
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || pendingIn.empty()) in.w.reset();
        }
    }

    if (opts.outputTail > 0) KeepTail(output, {}, opts.outputTail, true);
    output = std::string(text::trimSpace(output));
    if (timed) {
        if (auto ended = waitChildUntil(pid, deadline, output)) return *ended;
        return killTimedOut(pid, std::move(output), limit);
    }
    return waitChild(pid, std::move(output));
}

RunResult runStreams(const std::string& name, const std::vector<std::string>& args, StreamIO& io,
                     const ExecOptions& opts) {
    std::string path;
    if (auto err = resolveProgram(name, path)) return RunResult::failed(RunEnd::NotStarted, *err);
    if (opts.stdinData && (io.stdinFd >= 0 || io.input)) throw Error("run " + name + ": standard input given twice");
    std::chrono::nanoseconds limit{0};
    if (auto late = runLimit(opts, limit)) return *late;
    const bool timed = limit.count() > 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // stdinData is fed as one piece of input.
    bool dataGiven = false;
    std::function<std::string_view()> input = io.input;
    if (opts.stdinData) input = [&]() -> std::string_view {
        if (dataGiven) return {};
        dataGiven = true;
        return *opts.stdinData;
    };

    Pipe in, out, err;
    err.open();
    if (io.stdinFd < 0 && input) in.open();
    if (io.stdoutFd < 0 && io.output) out.open();

    Spawn fa;
    if (io.stdinFd >= 0) fa.dup(io.stdinFd, 0);
    else if (in.r.valid()) fa.dup(in.r.get(), 0);
    else fa.open(0, "/dev/null", O_RDONLY);
    if (io.stdoutFd >= 0) fa.dup(io.stdoutFd, 1);
    else if (out.w.valid()) fa.dup(out.w.get(), 1);
    else fa.open(1, "/dev/null", O_WRONLY);
    fa.dup(err.w.get(), 2);

    pid_t pid = -1;
    if (auto e = spawnChild(path, name, args, opts, fa, pid)) return RunResult::failed(RunEnd::NotStarted, *e);
    in.r.reset();
    out.w.reset();
    err.w.reset();

    try {
        if (in.w.valid()) ::fcntl(in.w.get(), F_SETFL, ::fcntl(in.w.get(), F_GETFL) | O_NONBLOCK);
        std::string_view pending;
        bool inputDone = !in.w.valid();
        std::unique_ptr<char[]> buf(new char[1 << 17]);
        const std::size_t bufSize = 1 << 17;
        while (out.r.valid() || err.r.valid() || in.w.valid()) {
            if (in.w.valid() && pending.empty() && !inputDone) {
                pending = input();
                if (pending.empty()) inputDone = true;
            }
            if (in.w.valid() && inputDone) {
                in.w.reset();
                continue;
            }
            struct pollfd fds[3];
            nfds_t n = 0;
            int outIdx = -1, errIdx = -1, inIdx = -1;
            if (out.r.valid()) outIdx = int(n), fds[n++] = {out.r.get(), POLLIN, 0};
            if (err.r.valid()) errIdx = int(n), fds[n++] = {err.r.get(), POLLIN, 0};
            if (in.w.valid()) inIdx = int(n), fds[n++] = {in.w.get(), POLLOUT, 0};
            int wait = -1;
            if (!pollWait(timed, deadline, wait)) {
                in.closeBoth();
                out.closeBoth();
                err.closeBoth();
                KeepTail(io.errText, {}, StreamIO::kMaxErrText, true);
                return killTimedOut(pid, "", limit);
            }
            int ready = ::poll(fds, n, wait);
            if (ready < 0) {
                if (errno == EINTR) continue;
                throw sysError("poll", errno);
            }
            if (ready == 0) continue;
            if (outIdx >= 0 && fds[outIdx].revents) {
                ssize_t got = ::read(out.r.get(), buf.get(), bufSize);
                if (got > 0) io.output(std::string_view(buf.get(), std::size_t(got)));
                else if (got == 0 || errno != EINTR) out.r.reset();
            }
            if (errIdx >= 0 && fds[errIdx].revents) {
                ssize_t got = ::read(err.r.get(), buf.get(), bufSize);
                if (got > 0) {
                    std::string_view chunk(buf.get(), std::size_t(got));
                    if (io.errOutput) io.errOutput(chunk);
                    // The end is kept: a program reports its error last.
                    KeepTail(io.errText, chunk, StreamIO::kMaxErrText);
                } else if (got == 0 || errno != EINTR) {
                    err.r.reset();
                }
            }
            if (inIdx >= 0 && fds[inIdx].revents) {
                ssize_t put = writeNoSigpipe(in.w.get(), pending.data(), pending.size());
                if (put > 0) pending.remove_prefix(std::size_t(put));
                // The child stopped reading: its exit status tells why.
                if (put < 0 && errno != EAGAIN && errno != EINTR) in.w.reset();
            }
        }
    } catch (...) {
        killChild(pid);
        throw;
    }
    KeepTail(io.errText, {}, StreamIO::kMaxErrText, true);
    if (timed) {
        std::string none;
        if (auto ended = waitChildUntil(pid, deadline, none)) return *ended;
        return killTimedOut(pid, "", limit);
    }
    return waitChild(pid);
}

}  // namespace

void KeepTail(std::string& kept, std::string_view more, std::size_t tail, bool done) {
    kept.append(more);
    // Cut in batches, so each byte is moved a bounded number of times.
    if (kept.size() <= (done ? tail : 2 * tail)) return;
    std::size_t cut = kept.size() - tail;
    if (kept[cut - 1] != '\n') {
        std::size_t nl = kept.find('\n', cut);
        if (nl != std::string::npos && nl + 1 < kept.size()) cut = nl + 1;
    }
    kept.erase(0, cut);
}

RunResult RunCommand(const std::string& name, const std::vector<std::string>& args, const ExecOptions& opts) {
    return run(name, args, opts, Mode::Combined);
}

RunResult RunCommandSilent(const std::string& name, const std::vector<std::string>& args, const ExecOptions& opts) {
    return run(name, args, opts, Mode::StdoutOnly);
}

RunResult RunCommandStreams(const std::string& name, const std::vector<std::string>& args, StreamIO& io,
                            const ExecOptions& opts) {
    return runStreams(name, args, io, opts);
}

RunResult RunCommandWithOutput(const std::string& name, const std::vector<std::string>& args,
                               const ExecOptions& opts) {
    return run(name, args, opts, Mode::Terminal);
}

RunResult RunCommandShown(const std::string& name, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err, ExecOptions opts) {
    if (opts.timeout.count() == 0 && !opts.deadline) opts.timeout = kShownLimit;
    StreamIO io;
    io.output = [&out](std::string_view chunk) { out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())); };
    RunResult r = RunCommandStreams(name, args, io, opts);
    out.flush();
    err << io.errText;
    err.flush();
    return r;
}

std::string RunCommandOrThrow(const std::string& name, const std::vector<std::string>& args, const ExecOptions& opts) {
    RunResult r = RunCommand(name, args, opts);
    if (r.error) throw Error(*r.error);
    return r.output;
}

int StartDetached(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  int outFd, const sock_fprog* seccomp) {
    Spawn spawn;
    spawn.ownSession = true;
    spawn.seccomp = seccomp;
    spawn.dieWithParent = false;
    spawn.open(0, "/dev/null", O_RDONLY);
    spawn.dup(outFd, 1);
    spawn.dup(outFd, 2);

    std::vector<std::string> argStore = argList(path, args);
    std::vector<char*> argv = pointers(argStore);
    std::vector<std::string> envStore = env;
    std::vector<char*> envp = pointers(envStore);
    pid_t pid = -1;
    int rc = startChild(spawn, path, argv.data(), envp.data(), pid);
    if (rc != 0) throw Error("fork/exec " + path + ": " + errnoText(rc));
    return pid;
}

std::optional<std::string> LookPath(const std::string& name, const Take& take) {
    if (name.find('/') != std::string::npos) {
        if (isExecutable(name)) return take(name);
        return std::nullopt;
    }
    if (auto found = findOnPath(name, take)) return found;
    // Administrative programs live in the sbin directories, which an
    // ordinary user's PATH (or a service's) often leaves out.
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/local/sbin"}) {
        std::string candidate = std::string(dir) + "/" + name;
        if (!isExecutable(candidate)) continue;
        if (auto taken = take(candidate)) return taken;
    }
    return std::nullopt;
}

std::optional<std::string> LookPath(const std::string& name) {
    return LookPath(name, [](const std::string& path) -> std::optional<std::string> { return path; });
}

std::optional<std::string> RootControlled(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    if (!real) return std::nullopt;
    std::string resolved = real.get();
    // Judged through descriptors from / down, each entry opened beneath the
    // last without following a link: one that turns up was put there since
    // the path was resolved, and is refused.
    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!at || ::fstat(at.get(), &st) != 0 || !onlyRootChanges(st)) return std::nullopt;
    auto parts = text::split(resolved, "/");
    parts.erase(std::remove(parts.begin(), parts.end(), std::string()), parts.end());
    if (parts.empty()) return std::nullopt;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        UniqueFd next(::openat(at.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next || ::fstat(next.get(), &st) != 0 || !onlyRootChanges(st)) return std::nullopt;
        if (i + 1 == parts.size() ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return std::nullopt;
        at = std::move(next);
    }
    return resolved;
}

RunResult RunEditor(const std::string& path) {
    const char* env = std::getenv("EDITOR");
    return RunCommandWithOutput(env && *env ? env : "vi", {path});
}

std::string FindBinary(const std::string& name) { return LookPath(name).value_or(name); }

void WriteAllToPipe(int fd, std::string_view data, const std::string& what) {
    while (!data.empty()) {
        ssize_t n = writeNoSigpipe(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Error("write " + what + ": " + errnoText(n < 0 ? errno : EIO));
        data.remove_prefix(std::size_t(n));
    }
}

void IgnoreBrokenPipes() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

bool TimedOut(const RunResult& r) { return r.error && r.end == RunEnd::TimedOut; }

std::string RunFailure(const RunResult& r, std::string_view said) {
    std::string words(text::trimSpace(said));
    if (!r.error) return words.empty() ? "exit status 0" : words;
    // A program that did not start, or was stopped before its end: that is
    // the reason, whatever it wrote first. Otherwise (an exit status, or a
    // caller's verdict on what it wrote) what the program said is.
    const std::string& err = *r.error;
    if (!r.stopped()) return words.empty() ? err : words;
    return words.empty() ? err : err + ": " + words;
}

std::string RunFailure(const RunResult& r) { return RunFailure(r, r.output); }

std::string ReportedError(std::string_view errText) {
    constexpr std::string_view kMark = "Error: ";
    std::string found;
    for (const auto& line : text::lines(errText)) {
        // A styled report ("\x1b[31mError:\x1b[0m ...") is a report too.
        std::string plain = text::withoutStyles(line);
        if (text::startsWith(plain, kMark)) found = plain.substr(kMark.size());
    }
    std::string plain = text::escapeControls(text::trimSpace(found));
    return text::ellipsis(plain, 512, 509);
}

bool IsRoot() { return ::geteuid() == 0; }

void RequireRoot() {
    if (!IsRoot()) throw Error("this command requires root privileges. Run with: sudo zaro ...");
}

}  // namespace zaro::exec
