#pragma once
// A command run inside a container's namespaces as `nsenter -t <pid> -m -u
// -i -n -p -- <command>` runs it, without starting nsenter: this process
// holds the namespaces of the container's leader, and a child of it enters
// them and executes the command with the terminal attached.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/exec.h"

namespace zaro::unitctl {

// Runs command (its first word looked up on PATH inside the container) in
// the mount, UTS, IPC, network and PID namespaces of process `leader`, with
// the terminal attached, and waits for it. Once the namespaces are held,
// stillLeader is asked whether `leader` is still the process meant (a pid
// can be taken by another process meanwhile); when it is not, nothing runs.
// Namespaces alone cannot tell the container from any sandboxed unit: the
// leader's root directory must be `tree` (an open directory, compared by
// device and inode), and so must `/` in the child once it has entered.
// The command runs in a cgroup of its own inside the leader's, so it still
// sees the container's processes and the container's limits and stop reach
// all it starts. When the command ends, or this process dies however it
// dies (SIGKILL included), a process of its own session kills whatever is
// left in that cgroup and removes it; a normal return comes once it has.
// The child dies with this process (parent-death signal), and SIGTERM,
// SIGINT or SIGHUP sent to this process while it waits are passed on to it
// (those the terminal sends reach it directly). The result reads as the run
// helpers' ("exit status 3"); a command that cannot be executed ends with
// status 127 (not found) or 126, as under nsenter.
exec::RunResult runInNamespaces(pid_t leader, int tree, const std::vector<std::string>& command,
                                const std::function<bool()>& stillLeader);

// Whether process pid shares this process's namespace of that kind ("mnt",
// "pid", "net"): a container's leader that does would have the command run
// on the host. False when either cannot be looked at (the entering then
// says why).
bool inOwnNamespace(pid_t pid, const char* kind);

}  // namespace zaro::unitctl
