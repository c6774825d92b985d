#pragma once
// Running host programs: argument lists, never a shell. The child gets an
// empty standard input (unless given data), this process's environment plus
// any additions, and no descriptor beyond 0, 1 and 2.
#include <optional>
#include <string>
#include <vector>

namespace zaro::exec {

struct RunResult {
    std::string output;                // trimmed; empty for RunCommandWithOutput
    std::optional<std::string> error;  // "exit status 1", "signal: killed", ...; none on success
    bool ok() const { return !error.has_value(); }
};

struct ExecOptions {
    std::vector<std::string> env;           // "KEY=value" entries added to (or replacing in) the environment
    std::string cwd;                        // working directory; empty keeps ours
    std::optional<std::string> stdinData;   // fed to standard input instead of /dev/null
    bool replaceEnv = false;                // env is the child's whole environment, nothing inherited
};

// Standard output and standard error through one pipe (their order kept), trimmed.
RunResult RunCommand(const std::string& name, const std::vector<std::string>& args, const ExecOptions& opts = {});
// Standard output only, trimmed; standard error goes to /dev/null.
RunResult RunCommandSilent(const std::string& name, const std::vector<std::string>& args,
                           const ExecOptions& opts = {});
// The terminal attached: the child shares our standard input, output and error.
RunResult RunCommandWithOutput(const std::string& name, const std::vector<std::string>& args,
                               const ExecOptions& opts = {});
// RunCommand, throwing zaro::Error with the run error's text on failure.
std::string runOrThrow(const std::string& name, const std::vector<std::string>& args, const ExecOptions& opts = {});

// Starts the program at `path` without waiting for it: in a session of its
// own (so it outlives us and has no terminal), standard input /dev/null,
// standard output and error to `outFd`, and exactly `env` as its environment.
// Returns its process id; throws zaro::Error("fork/exec <path>: ...").
int StartDetached(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  int outFd);

// $EDITOR (vi when unset or empty), run as one program name on the path, the terminal attached.
RunResult RunEditor(const std::string& path);

// The PATH match, else the first existing /usr/sbin, /sbin, /usr/local/sbin entry, else name.
std::string FindBinary(const std::string& name);
// Effective user id is 0.
bool IsRoot();
// Throws zaro::Error("this command requires root privileges. Run with: sudo zaro ...") unless root.
void RequireRoot();

}  // namespace zaro::exec
