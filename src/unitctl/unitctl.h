#pragma once
// The service and machine manager operations that commands ask for by name
// (start, stop, reload, status, a shell in a machine). Commands call these and
// print; no command file runs systemctl or machinectl itself. Results keep the
// run helpers' form: combined output and the run error.
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/exec.h"

namespace zaro::unitctl {

// `systemctl <verb> <unit>` (start, stop, restart, disable, is-active, ...).
exec::RunResult unitVerb(const std::string& verb, const std::string& unit);
exec::RunResult daemonReload();
// `systemctl reset-failed <unit>`, then `systemctl start <unit>`: a unit that
// earlier failures or a quick run of restarts put over its start limit is
// started afresh. A refused start throws zaro::Error with the run error and
// systemd's reason ("exit status 1 (Start request repeated too quickly)").
// Both runs end by the deadline when one is given.
void startAfresh(const std::string& unit,
                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
// systemd's word for why a start of a unit failed: from its Result
// property ("Start request repeated too quickly" for a start limit, else
// "result: <Result>"), or else from the "Job for ... failed because ..."
// line of the start's output; "" when neither says.
std::string failureReason(const std::string& unit, const std::string& startOutput);
exec::RunResult resetFailed();
// `systemctl show -p <property> --value <unit>`: the value alone, standard output only.
exec::RunResult showValue(const std::string& unit, const std::string& property);
// `systemctl show -p <property> <unit>`: "Property=value", standard output only.
exec::RunResult showProperty(const std::string& unit, const std::string& property);
// With the terminal attached: `systemctl status <unit> --no-pager`, `systemctl cat <unit>`.
exec::RunResult statusAttached(const std::string& unit);
exec::RunResult catAttached(const std::string& unit);
// `systemctl <args...>`, captured, and with the terminal attached.
exec::RunResult systemctl(const std::vector<std::string>& args);
// Captured, with run options (a time limit).
exec::RunResult systemctl(const std::vector<std::string>& args, const exec::ExecOptions& opts);
exec::RunResult systemctlAttached(const std::vector<std::string>& args);
// `systemctl <args...>`, standard output only.
exec::RunResult systemctlSilent(const std::vector<std::string>& args);
// `systemctl <args...>` shown through out and err (exec::RunCommandShown): a
// listing whose descriptions come from unit files.
exec::RunResult systemctlShown(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// With the terminal attached: `journalctl -u <unit> --no-pager`, then "-f"
// when following, "-n <tail>" when tail is 1 or more, "--since <since>" when set.
exec::RunResult journalAttached(const std::string& unit, bool follow, long long tail, const std::string& since = "");
// `journalctl <args...>` with the terminal attached.
exec::RunResult journalctlAttached(const std::vector<std::string>& args);
// journalctl attached to the terminal; its run error is thrown.
void runJournal(const std::vector<std::string>& args);
// Throws zaro::Error with the run error unchanged ("exit status 4") on failure:
// an attached tool has already told the user why.
void check(const exec::RunResult& r);
// Status 3 of `systemctl status` (the unit is not active): an answer, not a failure.
bool notActiveStatus(const exec::RunResult& r);
// A unit's state as the service manager holds it.
struct UnitNow {
    std::string active, sub, invocation;
    long restarts = -1;  // -1 for a unit that is no service
};
// Reads a unit's state over the system bus (systemd's own socket for root)
// and waits for its changes there: each wait ends on the unit's own change
// signal, not on a timer. Without a bus it asks `systemctl show` instead,
// every 100 ms. A read that fails throws zaro::Error with the bus's or
// systemctl's own error.
class UnitWatch {
public:
    explicit UnitWatch(std::string unit);
    ~UnitWatch();
    UnitWatch(const UnitWatch&) = delete;
    UnitWatch& operator=(const UnitWatch&) = delete;
    UnitNow now();
    // The unit's control group as its manager names it ("" for none).
    std::string controlGroup();
    // Returns once the unit has changed since the last now() or wait (true),
    // or at `until`, or once one of `others` is readable (false).
    bool awaitChange(std::chrono::steady_clock::time_point until, std::span<const int> others = {});

private:
    struct Bus;
    std::string unit_;
    std::unique_ptr<Bus> bus_;
};
// A started unit counts as up only when it stays so: it must be active
// within `within`, and then stay active over `settle` with the same
// InvocationID and NRestarts (a unit that dies and is restarted meanwhile
// was not started). The wait ends at once when the unit changes. Throws
// zaro::Error naming the state it saw. Returns the state it confirmed, for
// stillSettled.
inline constexpr std::chrono::milliseconds kSettleWindow{3000};
UnitNow confirmSettled(const std::string& unit, std::chrono::milliseconds settle = kSettleWindow,
                       std::chrono::milliseconds within = std::chrono::milliseconds(10000));
// A unit that runs a machine (systemd-nspawn) counts as started once the
// machine has registered, runs its own program (its leader, or under
// --as-pid2 a child of it, runs another program than systemd-nspawn) and
// that program lives on over a short window: long enough to see one that
// cannot load or ends at once, and longer on a loaded host, where the start
// took longer too. Made before the unit is started, so that the program's
// exec, which the kernel reports as an event on the file system of the
// machine's tree, is never missed; every wait ends on an event (that exec,
// the unit's change signal, the program or the leader ending), with a look
// on a timer only where the kernel cannot report execs here.
class MachineStart {
public:
    // `tree`: the machine's root directory.
    MachineStart(std::string unit, std::string machine, const std::string& tree);
    ~MachineStart();
    MachineStart(const MachineStart&) = delete;
    MachineStart& operator=(const MachineStart&) = delete;
    // After the unit's start: throws zaro::Error naming the unit and what it saw.
    void confirm();

private:
    struct Execs;
    std::string unit_, machine_;
    std::chrono::steady_clock::time_point began_;
    std::unique_ptr<Execs> execs_;
};
// Throws zaro::Error unless the unit is still active on the same invocation
// with the same restart count as `settled`: it died or was restarted since.
void stillSettled(const std::string& unit, const UnitNow& settled);
// `systemctl stop <unit>` within `limit`: a start that ran out of time is
// cancelled (its job with it), so the unit does not come up later with no
// one watching. Throws zaro::Error with the run error.
void cancelStart(const std::string& unit, std::chrono::milliseconds limit);
// With the terminal attached: `machinectl shell <machine> <command...>`.
exec::RunResult machineShell(const std::string& machine, const std::vector<std::string>& command);

}  // namespace zaro::unitctl
