#include "unitctl/unitctl.h"

#include "base/error.h"

namespace zaro::unitctl {

exec::RunResult unitVerb(const std::string& verb, const std::string& unit) {
    return exec::RunCommand("systemctl", {verb, unit});
}

exec::RunResult daemonReload() { return exec::RunCommand("systemctl", {"daemon-reload"}); }

exec::RunResult resetFailed() { return exec::RunCommand("systemctl", {"reset-failed"}); }

exec::RunResult showValue(const std::string& unit, const std::string& property) {
    return exec::RunCommandSilent("systemctl", {"show", "-p", property, "--value", unit});
}

exec::RunResult showProperty(const std::string& unit, const std::string& property) {
    return exec::RunCommandSilent("systemctl", {"show", "-p", property, unit});
}

exec::RunResult statusAttached(const std::string& unit) {
    return exec::RunCommandWithOutput("systemctl", {"status", unit, "--no-pager"});
}

exec::RunResult catAttached(const std::string& unit) { return exec::RunCommandWithOutput("systemctl", {"cat", unit}); }

exec::RunResult systemctl(const std::vector<std::string>& args) { return exec::RunCommand("systemctl", args); }

exec::RunResult systemctlAttached(const std::vector<std::string>& args) {
    return exec::RunCommandWithOutput("systemctl", args);
}

exec::RunResult journalAttached(const std::string& unit, bool follow, long long tail, const std::string& since) {
    std::vector<std::string> args = {"-u", unit, "--no-pager"};
    if (follow) args.push_back("-f");
    if (tail >= 1) args.insert(args.end(), {"-n", std::to_string(tail)});
    if (!since.empty()) args.insert(args.end(), {"--since", since});
    return exec::RunCommandWithOutput("journalctl", args);
}

void check(const exec::RunResult& r) {
    if (!r.ok()) throw Error(*r.error);
}

bool notActiveStatus(const exec::RunResult& r) { return r.error && *r.error == "exit status 3"; }

exec::RunResult machineShell(const std::string& machine, const std::vector<std::string>& command) {
    std::vector<std::string> args = {"shell", machine};
    args.insert(args.end(), command.begin(), command.end());
    return exec::RunCommandWithOutput("machinectl", args);
}

}  // namespace zaro::unitctl
