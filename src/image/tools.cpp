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
    auto setpriv = exec::lookPath("setpriv");
    auto timeout = exec::lookPath("timeout");
    if (!setpriv || !timeout) return {"", "setpriv and timeout are needed to run " + program + " bounded"};
    // timeout's own status for a run it stopped at the limit.
    constexpr const char* kStoppedAtLimit = "exit status 124";
    std::vector<std::string> argv = {"--pdeathsig", "TERM",       "--", *timeout, "--kill-after=10",
                                     std::to_string(limit.count()), program};
    argv.insert(argv.end(), args.begin(), args.end());
    exec::ExecOptions opts;
    opts.heldFd = heldFd;
    auto r = exec::RunCommandWithOutput(*setpriv, argv, opts);
    if (r.error == kStoppedAtLimit) r.error = "timed out after " + time::formatDuration(limit);
    return r;
}

exec::RunResult runInTree(const std::string& root, const std::vector<std::string>& command) {
    std::vector<std::string> args = {"--quiet", "--keep-unit", "--directory=" + root, "--"};
    args.insert(args.end(), command.begin(), command.end());
    return exec::RunCommand(exec::FindBinary("systemd-nspawn"), args);
}

}  // namespace zaro::image
