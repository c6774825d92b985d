#include "base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <algorithm>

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

std::string statusText(int status) {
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

namespace {

bool isExecutable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

struct Lookup {
    std::string path;
    std::optional<std::string> error;
};

// Go's exec.LookPath: the first executable match in PATH; a match found
// through a relative PATH entry is refused rather than run.
Lookup findOnPath(const std::string& name) {
    const char* env = ::getenv("PATH");
    for (const auto& dir : text::split(env ? env : "", ":")) {
        std::string d = dir.empty() ? "." : dir;
        std::string candidate = d + "/" + name;
        if (!isExecutable(candidate)) continue;
        if (d[0] != '/')
            return {candidate, "exec: " + text::quote(name) + ": cannot run executable found relative to current directory"};
        return {candidate, std::nullopt};
    }
    return {"", "exec: " + text::quote(name) + ": executable file not found in $PATH"};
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

// The spawn settings every child gets: signals unblocked and at their
// defaults. closeRest() comes after the redirections.
struct Spawn {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    explicit Spawn(short extraFlags = 0) {
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
    }
    ~Spawn() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;
    // Nothing but 0, 1 and 2 (and `held` as 3) reaches the child, whoever forgot O_CLOEXEC.
    void closeRest(int held = -1) {
        if (held >= 0) posix_spawn_file_actions_adddup2(&fa, held, 3);
        posix_spawn_file_actions_addclosefrom_np(&fa, held >= 0 ? 4 : 3);
    }
};

// Starts the child with the descriptor set-up in spawn; nothing but 0, 1 and
// 2 reaches it, and it starts with default signal handling and an empty mask.
std::optional<std::string> spawnChild(const std::string& path, const std::string& name,
                                      const std::vector<std::string>& args, const ExecOptions& opts, Spawn& spawn,
                                      pid_t& pid) {
    if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&spawn.fa, opts.cwd.c_str());
    spawn.closeRest(opts.heldFd);
    std::vector<std::string> argStore = argList(name, args);
    std::vector<char*> argv = pointers(argStore);
    bool ownEnv = opts.replaceEnv || !opts.env.empty();
    std::vector<std::string> envStore = opts.replaceEnv ? opts.env : ownEnv ? buildEnv(opts.env) : std::vector<std::string>{};
    std::vector<char*> envp = pointers(envStore);
    int rc = posix_spawn(&pid, path.c_str(), &spawn.fa, &spawn.attr, argv.data(), ownEnv ? envp.data() : environ);
    if (rc != 0) return "fork/exec " + path + ": " + errnoText(rc);
    return std::nullopt;
}

// The program's path: as given when it holds a "/", else the PATH match.
std::optional<std::string> resolveProgram(const std::string& name, std::string& path) {
    path = name;
    if (name.find('/') != std::string::npos) return std::nullopt;
    Lookup found = findOnPath(name);
    if (found.error) return found.error;
    path = found.path;
    return std::nullopt;
}

std::optional<std::string> waitChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return "wait: " + errnoText(errno);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return statusText(status);
}

constexpr std::string_view kTimedOut = "timed out after ";  // the run error's words

// Kills the group a timed child leads and reaps the child.
RunResult killTimedOut(pid_t pid, std::string output, std::chrono::nanoseconds limit) {
    ::kill(-pid, SIGKILL);
    waitChild(pid);
    return {text::trimSpace(output), std::string(kTimedOut) + time::formatDuration(limit)};
}

// Waits for a timed child that closed its output but may not have ended.
std::optional<std::string> waitChildUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, bool& timedOut) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return "wait: " + errnoText(errno);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            return std::nullopt;
        }
        ::usleep(10000);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return statusText(status);
}

RunResult run(const std::string& name, const std::vector<std::string>& args, const ExecOptions& opts, Mode mode) {
    std::string path;
    if (auto err = resolveProgram(name, path)) return {"", err};

    Pipe out, in;
    if (mode != Mode::Terminal) out.open();
    if (opts.stdinData) in.open();

    // A timed child leads its own process group, so that what it started
    // in turn is killed with it.
    const bool timed = opts.timeout.count() > 0 && mode != Mode::Terminal;
    const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    Spawn fa(timed ? POSIX_SPAWN_SETPGROUP : 0);
    if (timed) posix_spawnattr_setpgroup(&fa.attr, 0);
    if (opts.stdinData) posix_spawn_file_actions_adddup2(&fa.fa, in.r.get(), 0);
    else if (mode != Mode::Terminal) posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
    if (mode != Mode::Terminal) {
        posix_spawn_file_actions_adddup2(&fa.fa, out.w.get(), 1);
        if (mode == Mode::Combined) posix_spawn_file_actions_adddup2(&fa.fa, out.w.get(), 2);
        else posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (auto err = spawnChild(path, name, args, opts, fa, pid)) return {"", err};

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
        if (timed) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                out.closeBoth();
                in.closeBoth();
                return killTimedOut(pid, std::move(output), opts.timeout);
            }
            wait = static_cast<int>(std::min<int64_t>(left.count(), 60000));
        }
        int ready = ::poll(fds, n, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        if (outIdx >= 0 && fds[outIdx].revents) {
            ssize_t got = ::read(out.r.get(), buf, sizeof buf);
            if (got > 0) {
                output.append(buf, std::size_t(got));
                // Cut in batches: at most twice the tail (plus a read) is held.
                if (opts.outputTail > 0 && output.size() > 2 * opts.outputTail)
                    output.erase(0, output.size() - opts.outputTail);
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

    if (opts.outputTail > 0 && output.size() > opts.outputTail) output.erase(0, output.size() - opts.outputTail);
    if (timed) {
        bool timedOut = false;
        auto err = waitChildUntil(pid, deadline, timedOut);
        if (timedOut) return killTimedOut(pid, std::move(output), opts.timeout);
        return {text::trimSpace(output), err};
    }
    return {text::trimSpace(output), waitChild(pid)};
}

RunResult runStreams(const std::string& name, const std::vector<std::string>& args, StreamIO& io,
                     const ExecOptions& opts) {
    std::string path;
    if (auto err = resolveProgram(name, path)) return {"", err};

    Pipe in, out, err;
    err.open();
    if (io.stdinFd < 0 && io.input) in.open();
    if (io.stdoutFd < 0 && io.output) out.open();

    Spawn fa;
    if (io.stdinFd >= 0) posix_spawn_file_actions_adddup2(&fa.fa, io.stdinFd, 0);
    else if (in.r.valid()) posix_spawn_file_actions_adddup2(&fa.fa, in.r.get(), 0);
    else posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
    if (io.stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa.fa, io.stdoutFd, 1);
    else if (out.w.valid()) posix_spawn_file_actions_adddup2(&fa.fa, out.w.get(), 1);
    else posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa.fa, err.w.get(), 2);

    pid_t pid = -1;
    if (auto e = spawnChild(path, name, args, opts, fa, pid)) return {"", e};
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
                pending = io.input();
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
            if (::poll(fds, n, -1) < 0) {
                if (errno == EINTR) continue;
                throw sysError("poll", errno);
            }
            if (outIdx >= 0 && fds[outIdx].revents) {
                ssize_t got = ::read(out.r.get(), buf.get(), bufSize);
                if (got > 0) io.output(std::string_view(buf.get(), std::size_t(got)));
                else if (got == 0 || errno != EINTR) out.r.reset();
            }
            if (errIdx >= 0 && fds[errIdx].revents) {
                ssize_t got = ::read(err.r.get(), buf.get(), bufSize);
                if (got > 0) {
                    std::size_t room = StreamIO::kMaxErrText - std::min(io.errText.size(), StreamIO::kMaxErrText);
                    io.errText.append(buf.get(), std::min(room, std::size_t(got)));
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
        ::kill(pid, SIGKILL);
        waitChild(pid);
        throw;
    }
    return {"", waitChild(pid)};
}

}  // namespace

RunResult RunCommand(const std::string& name, const std::vector<std::string>& args, const ExecOptions& opts) {
    return run(name, args, opts, Mode::Combined);
}

RunResult RunCommandSilent(const std::string& name, const std::vector<std::string>& args, const ExecOptions& opts) {
    return run(name, args, opts, Mode::StdoutOnly);
}

RunResult runCommandStreams(const std::string& name, const std::vector<std::string>& args, StreamIO& io,
                            const ExecOptions& opts) {
    return runStreams(name, args, io, opts);
}

RunResult RunCommandWithOutput(const std::string& name, const std::vector<std::string>& args,
                               const ExecOptions& opts) {
    return run(name, args, opts, Mode::Terminal);
}

std::string runOrThrow(const std::string& name, const std::vector<std::string>& args, const ExecOptions& opts) {
    RunResult r = RunCommand(name, args, opts);
    if (r.error) throw Error(*r.error);
    return r.output;
}

int startDetached(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  int outFd) {
    Spawn spawn(POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&spawn.fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&spawn.fa, outFd, 2);
    spawn.closeRest();

    std::vector<std::string> argStore = argList(path, args);
    std::vector<char*> argv = pointers(argStore);
    std::vector<std::string> envStore = env;
    std::vector<char*> envp = pointers(envStore);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &spawn.fa, &spawn.attr, argv.data(), envp.data());
    if (rc != 0) throw Error("fork/exec " + path + ": " + errnoText(rc));
    return pid;
}

std::optional<std::string> lookPath(const std::string& name) {
    Lookup found = findOnPath(name);
    if (found.error) return std::nullopt;
    return found.path;
}

RunResult runEditor(const std::string& path) {
    const char* env = std::getenv("EDITOR");
    return RunCommandWithOutput(env && *env ? env : "vi", {path});
}

std::string FindBinary(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (isExecutable(name)) return name;
    } else {
        Lookup found = findOnPath(name);
        if (!found.error) return found.path;
    }
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/local/sbin"}) {
        std::string candidate = std::string(dir) + "/" + name;
        if (fs::exists(candidate)) return candidate;
    }
    return name;
}

void writeAllToPipe(int fd, std::string_view data, const std::string& what) {
    while (!data.empty()) {
        ssize_t n = writeNoSigpipe(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Error("write " + what + ": " + errnoText(n < 0 ? errno : EIO));
        data.remove_prefix(std::size_t(n));
    }
}

void ignoreBrokenPipes() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

bool timedOut(const RunResult& r) { return r.error && text::startsWith(*r.error, kTimedOut); }

bool IsRoot() { return ::geteuid() == 0; }

void RequireRoot() {
    if (!IsRoot()) throw Error("this command requires root privileges. Run with: sudo zaro ...");
}

}  // namespace zaro::exec
