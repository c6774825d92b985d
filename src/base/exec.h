#pragma once
// Running host programs: argument lists, never a shell. The child gets an
// empty standard input (unless given data), this process's environment plus
// any additions, and no descriptor beyond 0, 1 and 2 (and 3 when asked).
// Every child dies with the command: it gets SIGKILL as its parent-death
// signal, and (unless attached to the terminal) leads a process group of its
// own, which SIGTERM, SIGINT or SIGHUP to this process kills whole first.
// StartDetached's child alone outlives us.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

struct sock_fprog;

namespace zaro::exec {

// How a failed run ended. A result made by hand (a fake, a caller's own
// refusal) is Failed: its words are all there is to it.
enum class RunEnd {
    Failed,        // judged a failure by whoever made the result
    Exited,        // ended with a non-zero exit status (code)
    Signalled,     // killed by a signal (code)
    TimedOut,      // stopped at its time limit, or not started past the command's deadline
    OutputCapped,  // stopped when its kept output passed ExecOptions::maxOutput
    NotStarted,    // never ran: not found on the path, or could not be spawned
    Lost,          // could not be waited for
};

struct RunResult {
    std::string output;                // trimmed; empty for RunCommandWithOutput
    std::optional<std::string> error;  // made from end and code ("exit status 1", "signal: killed", ...); none on success
    RunEnd end = RunEnd::Failed;       // read only when error is set
    int code = 0;                      // Exited: the exit status; Signalled: the signal number
    bool ok() const { return !error.has_value(); }
    bool exitedWith(int status) const { return error && end == RunEnd::Exited && code == status; }
    // Stopped before its end, or never started: the reason lies with the run, not with what the program said.
    bool stopped() const;
    // A result for a child's wait status (success for exit status 0), with its output.
    static RunResult fromWaitStatus(int status, std::string output = {});
    // A failed result of the given kind, with its words.
    static RunResult failed(RunEnd end, std::string why, std::string output = {});
};

struct ExecOptions {
    std::vector<std::string> env;           // "KEY=value" entries added to (or replacing in) the environment
    std::string cwd;                        // working directory; empty keeps ours
    std::optional<std::string> stdinData;   // fed to standard input instead of /dev/null
    bool replaceEnv = false;                // env is the child's whole environment, nothing inherited
    // Above zero: the child (and the process group it leads) is killed
    // (SIGKILL) when it has not ended and closed its output by then; the
    // error reads "timed out after 5s". Every run helper honours it and the
    // deadline.
    std::chrono::nanoseconds timeout{0};
    // One deadline for all of a command's runs: each ends by it (as at its
    // timeout, which it shortens), and one asked for after it is not started.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // RunCommand and RunCommandSilent keep at most this much output: past
    // it the child's group is killed and the run fails ("output exceeds ...").
    // A caller that needs more streams it (RunCommandStreams).
    std::size_t maxOutput = kMaxOutput;
    static constexpr std::size_t kMaxOutput = 16 << 20;
    // At or above zero: handed on to the child as its descriptor 3. A lock
    // held through it then stays held for as long as any process of the run
    // that inherits it lives on (a grandchild, when this process is killed
    // first: the child itself dies with us).
    int heldFd = -1;
    // Above zero (RunCommand and RunCommandSilent): only the last outputTail
    // bytes of the output are kept (from a line's start, as KeepTail), so a child that writes without end costs
    // no more memory than that.
    std::size_t outputTail = 0;
    // When set: a seccomp filter the child installs (with no_new_privs) just
    // before it runs the program; the program and all it starts keep it.
    const sock_fprog* seccomp = nullptr;
};

// Whether the run was stopped at its time limit (ExecOptions::timeout) or the command's deadline.
bool TimedOut(const RunResult& r);
// What a failed run says, never empty: for a program that could not start,
// or was stopped at its time limit or its output cap, the run's error,
// followed by any output it wrote first; otherwise what it wrote (its
// output, or `said` when given: RunCommandStreams's errText), else the
// error (its exit status, or the caller's own verdict).
std::string RunFailure(const RunResult& r, std::string_view said);
std::string RunFailure(const RunResult& r);
// The reason a failed run of this program itself gave: the last line of its
// standard error on which it reported an error ("Error: <message>", the
// mark dropped, styles before it allowed), never a warning or progress
// before it; of several such lines (a run of its own whose errors it passed
// on), the last is its own. Plain text: styles dropped, other controls
// escaped, at most 512 bytes. Empty when it reported none.
std::string ReportedError(std::string_view errText);

// Standard output and standard error through one pipe (their order kept), trimmed.
RunResult RunCommand(const std::string& name, const std::vector<std::string>& args, const ExecOptions& opts = {});
// Standard output only, trimmed; standard error goes to /dev/null.
RunResult RunCommandSilent(const std::string& name, const std::vector<std::string>& args,
                           const ExecOptions& opts = {});
// The terminal attached: the child shares our standard input, output and error.
RunResult RunCommandWithOutput(const std::string& name, const std::vector<std::string>& args,
                               const ExecOptions& opts = {});
// A child whose standard streams the caller drives, each apart: standard
// input comes from a descriptor or from `input`, standard output goes to a
// descriptor or to `output`, and standard error is collected into errText.
// One poll loop feeds and drains them together, so data of any size moves
// without a deadlock on a full pipe.
struct StreamIO {
    int stdinFd = -1;                                // handed to the child as it is, when >= 0
    std::function<std::string_view()> input;         // else: the next bytes, empty at the end; valid until the next call
    int stdoutFd = -1;                               // handed to the child as it is, when >= 0
    std::function<void(std::string_view)> output;   // else: each chunk as it arrives
    // When set: each chunk of standard error as it arrives, besides errText.
    std::function<void(std::string_view)> errOutput;
    // Standard error's end: its last kMaxErrText bytes, from the start of a
    // line on (KeepTail), so the error a program reports last is there
    // however much it wrote before it.
    std::string errText;
    static constexpr std::size_t kMaxErrText = 64 * 1024;
};
// Appends `more` to `kept`, which holds the end of a stream: once it is
// past twice `tail` bytes (and when `done`), it is cut to its last `tail`
// bytes, from the first line start among them that has text after it, so
// a line cut by the bound is not taken for a whole one. Memory stays within
// twice the tail and a chunk, whatever the stream's size.
void KeepTail(std::string& kept, std::string_view more, std::size_t tail, bool done = false);
// Without input or stdinFd the child reads opts.stdinData, else /dev/null
// (stdinData beside input or stdinFd is refused); without output or
// stdoutFd its output goes to /dev/null. An exception from input, output or errOutput
// kills the child, which is reaped before the exception goes on.
RunResult RunCommandStreams(const std::string& name, const std::vector<std::string>& args, StreamIO& io,
                            const ExecOptions& opts = {});

// A view of a program's output: its standard output handed to `out` as it
// arrives, its standard error (StreamIO::errText) to `err` once it ends. Commands pass the
// output layer's escaping streams, so names the program prints (a bridge,
// a unit's description, a kernel value) cannot drive the terminal. A run
// given neither a timeout nor a deadline ends after kShownLimit.
inline constexpr std::chrono::seconds kShownLimit{30};
RunResult RunCommandShown(const std::string& name, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err, ExecOptions opts = {});

// RunCommand, throwing zaro::Error with the run error's text on failure.
std::string RunCommandOrThrow(const std::string& name, const std::vector<std::string>& args, const ExecOptions& opts = {});

// Starts the program at `path` without waiting for it: in a session of its
// own (so it outlives us and has no terminal), standard input /dev/null,
// standard output and error to `outFd`, and exactly `env` as its environment.
// With `seccomp`, as ExecOptions::seccomp. Returns its process id; throws
// zaro::Error("fork/exec <path>: ...").
int StartDetached(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  int outFd, const sock_fprog* seccomp = nullptr);

// Runs fn(arg) in a child that shares this process's memory, on a stack of
// its own of at least stackBytes (a guard page below), and returns once the
// child has executed a program or ended (CLONE_VM | CLONE_VFORK): no copy of
// this process is made, so neither side takes a copy-on-write fault. Until it executes, the child does
// only what base/child allows (system calls that leave errno alone, plain
// stores to memory the caller set aside), and comes with every signal
// blocked that the caller blocked: call with all blocked, and let the child
// reset its handlers (child::resetSignals) before it unblocks any.
// Returns the child's pid, or -1 with errno set.
pid_t StartSharingChild(int (*fn)(void*), void* arg, std::size_t stackBytes);
// The same, the child born in the cgroup of the directory cgroupDir (no
// migration after it starts, which waits on the kernel's lock of every
// thread group). -1 with errno set when the kernel, or this build, cannot
// do it: the caller then starts the child as above and moves it itself.
pid_t StartSharingChildInCgroup(int cgroupDir, int (*fn)(void*), void* arg, std::size_t stackBytes);

// The program to run for a name: a name holding "/" when it is
// executable; else the first match in the directories child::PathDirs
// names (PATH's absolute entries: no file in the working directory hides
// the system's; the run helpers, and an exec inside a container, search by
// this rule too), else the first executable /usr/sbin, /sbin,
// /usr/local/sbin entry; else nullopt.
std::optional<std::string> LookPath(const std::string& name);
// LookPath's search, each executable match handed to `take`: what it
// returns is the answer, and nullopt passes the match over (the search
// goes on).
std::optional<std::string> LookPath(const std::string& name,
                                    const std::function<std::optional<std::string>(const std::string&)>& take);
// The program at `path` as root may run it: its path with every link
// resolved, when only root can change what that names. The file is a
// regular one, root's and writable by no group or other user, and so is
// every directory from / down to it, but for one with the sticky bit
// (there no one but an entry's owner can move or remove it). Else nullopt.
// The answer holds no link, so running it runs the file judged.
std::optional<std::string> RootControlled(const std::string& path);
// $EDITOR (vi when unset or empty), run as one program name on the path, the terminal attached.
RunResult RunEditor(const std::string& path);

// LookPath's answer, else the name unchanged (a start of it then fails naming it).
std::string FindBinary(const std::string& name);
// For servers: a peer that goes away mid-reply makes a write fail instead
// of ending the process with SIGPIPE. Children still start with the default
// action (every spawn resets signal handling).
void IgnoreBrokenPipes();
// Writes all of data into a pipe whose reader (a child) may have gone: that
// is an error thrown as zaro::Error("write <what>: ..."), never SIGPIPE, and
// the process's signal handling is left as it is.
void WriteAllToPipe(int fd, std::string_view data, const std::string& what);

// A child's wait status as the run helpers report a failure: "exit status 1",
// "signal: killed", ...
std::string StatusText(int status);

// Effective user id is 0.
bool IsRoot();
// Throws zaro::Error("this command requires root privileges. Run with: sudo zaro ...") unless root.
void RequireRoot();

}  // namespace zaro::exec
