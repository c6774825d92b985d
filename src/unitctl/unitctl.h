#pragma once
// The service and machine manager operations that commands ask for by name
// (start, stop, reload, status, a shell in a machine). Commands call these and
// print; no command file runs systemctl or machinectl itself. Results keep the
// run helpers' form: combined output and the run error.
#include <string>
#include <vector>

#include "base/exec.h"

namespace zaro::unitctl {

// `systemctl <verb> <unit>` (start, stop, restart, disable, is-active, ...).
exec::RunResult unitVerb(const std::string& verb, const std::string& unit);
exec::RunResult daemonReload();
exec::RunResult resetFailed();
// `systemctl show -p <property> --value <unit>`: the value alone, standard output only.
exec::RunResult showValue(const std::string& unit, const std::string& property);
// `systemctl show -p <property> <unit>`: "Property=value", standard output only.
exec::RunResult showProperty(const std::string& unit, const std::string& property);
// With the terminal attached: `systemctl status <unit> --no-pager`, `systemctl cat <unit>`.
exec::RunResult statusAttached(const std::string& unit);
exec::RunResult catAttached(const std::string& unit);
// With the terminal attached: `machinectl shell <machine> <command...>`.
exec::RunResult machineShell(const std::string& machine, const std::vector<std::string>& command);

}  // namespace zaro::unitctl
