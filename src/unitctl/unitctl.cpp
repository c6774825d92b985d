#include "unitctl/unitctl.h"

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

exec::RunResult machineShell(const std::string& machine, const std::vector<std::string>& command) {
    std::vector<std::string> args = {"shell", machine};
    args.insert(args.end(), command.begin(), command.end());
    return exec::RunCommandWithOutput("machinectl", args);
}

}  // namespace zaro::unitctl
