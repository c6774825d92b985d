#include "image/tools.h"

#include "base/text.h"
#include "image/store.h"

namespace zaro::image {

exec::RunResult runDebootstrap(const std::string& suite, const std::string& target, const std::string& mirror,
                               std::ostream& out) {
    std::string prog = exec::FindBinary("debootstrap");
    auto args = debootstrapArgs(suite, target, mirror);
    out << "  Running: " << prog << " " << text::join(args, " ") << "\n" << std::flush;
    return exec::RunCommandWithOutput(prog, args);
}

exec::RunResult runInTree(const std::string& root, const std::vector<std::string>& command) {
    std::vector<std::string> args = {"--quiet", "--keep-unit", "--directory=" + root, "--"};
    args.insert(args.end(), command.begin(), command.end());
    return exec::RunCommand(exec::FindBinary("systemd-nspawn"), args);
}

exec::RunResult unpackTarball(const std::string& tarball, const std::string& target) {
    return exec::RunCommand("tar", {"xzf", tarball, "-C", target});
}

}  // namespace zaro::image
