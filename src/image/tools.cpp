#include "image/tools.h"

#include "base/text.h"
#include "base/time.h"
#include "image/store.h"

namespace zaro::image {

exec::RunResult runDebootstrap(const std::string& suite, const std::string& target, const std::string& mirror,
                               std::ostream& out, int heldFd, std::chrono::seconds limit) {
    std::string prog = exec::FindBinary("debootstrap");
    auto args = debootstrapArgs(suite, target, mirror);
    out << "  Running: " << prog << " " << text::join(args, " ") << "\n" << std::flush;
    return runTied(prog, args, limit, heldFd);
}

exec::RunResult runTied(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::seconds limit, int heldFd) {
    auto unshare = exec::LookPath("unshare");
    auto timeout = exec::LookPath("timeout");
    if (!unshare || !timeout)
        return exec::RunResult::failed(exec::RunEnd::NotStarted,
                                       "unshare and timeout are needed to run " + program + " bounded");
    if (limit.count() <= 0)
        return exec::RunResult::failed(exec::RunEnd::TimedOut, "timed out before " + program + " could start");
    // timeout's own status for a run it stopped at the limit.
    constexpr int kStoppedAtLimit = 124;
    // unshare dies with us (the run's parent-death SIGKILL) and takes the
    // namespace's first process, timeout, with it (--kill-child); when that
    // process ends, for any reason, the kernel kills everything left in the
    // namespace, a descendant in a session of its own included.
    std::vector<std::string> argv = {"--pid", "--fork", "--kill-child=KILL", "--", *timeout, "--kill-after=10",
                                     std::to_string(limit.count()), program};
    argv.insert(argv.end(), args.begin(), args.end());
    exec::ExecOptions opts;
    opts.heldFd = heldFd;
    auto r = exec::RunCommandWithOutput(*unshare, argv, opts);
    if (r.exitedWith(kStoppedAtLimit))
        r = exec::RunResult::failed(exec::RunEnd::TimedOut, "timed out after " + time::formatDuration(limit));
    return r;
}

exec::RunResult runInTree(const std::string& root, const std::vector<std::string>& command) {
    std::vector<std::string> args = {"--quiet", "--keep-unit", "--directory=" + root, "--"};
    args.insert(args.end(), command.begin(), command.end());
    return exec::RunCommand(exec::FindBinary("systemd-nspawn"), args);
}

}  // namespace zaro::image
