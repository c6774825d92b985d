#pragma once
// The live views of the host's containers, VMs and services: the `ps` listing
// and its actions, the `top` snapshot and the journalctl argument lists of
// `logs` and `events`. Nothing is stored: every run asks machinectl and
// systemctl afresh, through a Host so tests can answer in their place.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/time.h"
#include "base/value.h"

namespace zaro::procview {

struct UnitLine {
    std::string name;
    std::string sub;
};
// What `systemctl is-active` prints for each of the units, one text per
// unit; nullopt when systemd cannot be asked.
using UnitStates = std::function<std::optional<std::vector<std::string>>(const std::vector<std::string>&)>;

// How the views reach the host. The defaults run the real programs.
struct Host {
    using Runner = std::function<exec::RunResult(const std::string&, const std::vector<std::string>&)>;
    Runner runSilent;  // standard output only, trimmed
    Runner run;        // both streams joined, trimmed
    std::string vmsDir = "/var/lib/zaro/vms";
    std::function<time::Time()> now;
    std::string meminfoPath = "/proc/meminfo";
    // Set by defaultHost: the same answers asked of systemd and machined over
    // the system bus, so a listing starts no program. Unset (as in tests), or
    // answering nullopt when the bus cannot be asked, the programs above run.
    struct Bus {
        // The units of `systemctl list-units --type=service --no-legend
        // --no-pager --plain [--state=<state>] [<pattern>]`.
        std::function<std::optional<std::vector<UnitLine>>(const std::string& pattern, const std::string& state)>
            listUnits;
        // The blocks of `systemctl show -p <props>... -- <units>...`, for units that listing gave.
        std::function<std::optional<std::vector<std::vector<std::string>>>(const std::vector<std::string>& props,
                                                                             const std::vector<std::string>& units)>
            showUnits;
        // `machinectl list --no-legend --no-pager`.
        std::function<exec::RunResult()> listMachines;
        // `machinectl show -p Leader` of many machines: the value by machine,
        // a machine the manager does not know left out.
        std::function<std::map<std::string, std::string>(const std::vector<std::string>&)> leaders;
        UnitStates activeStates;
    } bus;
};
Host defaultHost();

// "vm", "container", "service" or "" for the filter words of ps, top and logs.
std::string normalizeFilter(const std::string& word);
// The filter word of a command argument, normalized; throws
// "unknown filter: ..." for a word that names no class.
std::string filterOf(const std::string& word);
// The status shown for a systemd SUB or active state word.
std::string mapState(const std::string& word);

// One row of the ps listing.
struct Workload {
    std::string Name, Type, Status, CPU, Mem, PID, Uptime;
};
Value workloadsValue(const std::vector<Workload>& rows);

// Lines of `systemctl list-units --plain --no-legend` with at least minFields fields.
std::vector<UnitLine> parseUnitList(const std::string& out, std::size_t minFields = 4);

std::vector<Workload> getContainerWorkloads(const Host& h, bool all);
std::vector<Workload> getVMWorkloads(const Host& h, bool all);
std::vector<Workload> getVMWorkloadsFromSystemd(const Host& h, bool all);
std::vector<Workload> getServiceWorkloads(const Host& h, bool all);

// "container", "vm", "service" or "" for a name given to a ps action.
std::string resolveWorkloadType(const Host& h, const std::string& name);
// Refuses a name that would reach machinectl or systemctl as an option or a
// unit pattern, or the VM directory as more than one component.
void checkActionName(const std::string& name);

// One program run of a ps action: the line printed first, the program and
// its arguments, and whether its failure is ignored.
struct ActionStep {
    std::string message;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::pair<std::string, std::vector<std::string>>> fallback;  // run when the first fails
    bool ignoreError = false;
};
// The step for an action ("kill", "stop", "start", "restart", "inspect") on a
// classified workload. Throws zaro::Error for an unknown class.
ActionStep planAction(const std::string& type, const std::string& name, const std::string& action,
                      const std::string& signal);
// Runs the step's program with the terminal attached, then its fallback when
// the first run failed; the last run's result.
exec::RunResult runAction(const ActionStep& step);

// One row of the top snapshot.
struct TopEntry {
    std::string Name, Type;
    std::string CPU = "-";
    std::uint64_t CPURaw = 0;
    std::string Mem = "-";
    std::int64_t MemRaw = 0;
    std::string PIDs = "-";
    std::int64_t PIDsRaw = 0;
};
// The CPU text of a CPUUsageNSec count.
std::string formatCPU(std::uint64_t nsec);
// A row from the `systemctl show -p CPUUsageNSec -p MemoryCurrent -p TasksCurrent` lines of one unit.
TopEntry topEntryFromShow(const std::string& name, const std::string& type, const std::string& show);
TopEntry collectUnitTop(const Host& h, const std::string& name, const std::string& type, const std::string& unit);
std::vector<TopEntry> getTopContainers(const Host& h);
std::vector<TopEntry> getTopVMs(const Host& h);
std::vector<TopEntry> getTopComposeServices(const Host& h);
void sortTopEntries(std::vector<TopEntry>& rows, const std::string& key);
std::int64_t getTotalMemory(const Host& h);
// "25.0%", or "-" when either number is not above 0.
std::string memPercent(std::int64_t mem, std::int64_t total);

// journalctl arguments of `logs` and `events`.
struct LogsOptions {
    bool follow = false;
    std::int64_t tail = 0;
    std::string since, until, type, priority;
    bool all = false;
    bool json = false;  // --json or -o json
};
// The unit whose journal is the workload's. A type word that names a kind
// gives its unit; otherwise the first candidate systemd reports: the
// container unit in any state but inactive, then the VM unit alike, then the
// name as a service unit whenever systemd answers at all, and the name itself
// when it cannot be asked (states gives nullopt). Refuses a name that is not
// one name (the rule of checkActionName).
std::string detectWorkloadUnit(const std::string& name, const std::string& type, const UnitStates& states);
std::vector<std::string> logsArgs(const std::vector<std::string>& units, const LogsOptions& o);
// Throws "unknown event type: ..." for a type word not in the table.
std::vector<std::string> eventsArgs(const std::string& type, const std::string& since, bool follow);
// Whether any unit in the journal matches the "-u" patterns of args:
// journalctl refuses a filter that matches none ("Failed to add filter for
// units: No data available"), which on a fresh host means no entries yet,
// not an error. Any other failure counts as a match, for journalctl to report.
bool journalUnitsMatch(const Host& h, const std::vector<std::string>& args);

}  // namespace zaro::procview
