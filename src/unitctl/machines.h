#pragma once
// What the machine manager says about its machines, asked over the system
// bus in this process instead of through machinectl runs: a list or a view
// of many machines then costs no process start. Each answer has the form the
// machinectl run it replaces prints, and each falls back to that run when
// the bus cannot be reached, so a host without a bus answers as before.
// The service manager's unit states are asked the same way.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"

namespace zaro::unitctl {

// Opens the connections the questions below use (the system bus and, for
// root, systemd's own socket) and sends their authentication without waiting
// for its answer: a command that will ask both sets them up side by side
// while it reads its own files, instead of one round trip after another.
void connectEarly();

// `machinectl list --no-pager --no-legend`, the names alone: one line per
// machine, in name order, the host's own entry left out. The result is the
// run's on the fallback (its output only the names' lines when it succeeds).
exec::RunResult listMachines();
// The same listing asked now and read by result(): the caller asks systemd
// meanwhile, so a run waits for the slower of the two, not for both.
class MachineListing {
public:
    exec::RunResult result();

private:
    friend MachineListing startListMachines();
    std::optional<uint32_t> posted_;
};
MachineListing startListMachines();

// Property texts of many machines as `machinectl show -p ... -- NAMES...`
// prints them (Timestamp in the local time zone, numbers in decimal), by
// machine name; a machine the manager does not know is left out.
using MachineProperties = std::map<std::string, std::string>;
std::map<std::string, MachineProperties> showMachines(const std::vector<std::string>& machines,
                                                      const std::vector<std::string>& properties);

// The output of `machinectl show -p <property> -- <machine>`: "Property=value\n"
// when the machine has it, else empty; the run's result on the fallback.
exec::RunResult showMachineProperty(const std::string& machine, const std::string& property);

// Several properties of one machine as showMachineProperty gives each (the
// value's text, by property), asked together: one round trip for all. A
// property the manager did not answer (no such machine) is left out;
// nullopt when the bus cannot be reached, and the caller asks one by one.
std::optional<MachineProperties> machinePropertiesNow(const std::string& machine,
                                                      const std::vector<std::string>& properties);

// `machinectl show -p Leader -- <machine>` as showMachineProperty gives it.
// For root it is read from the machine manager's runtime record of the
// machine (/run/systemd/machines/<machine>, the record sd-login reads too):
// a question over the bus costs more than a command run in the machine. The
// record is machined's own and says so; read defensively, and anything but
// a LEADER line of digits naming a process in the record's unit (SCOPE) is
// asked over the bus instead: a record can outlive its machine.
exec::RunResult machineLeader(const std::string& machine);
// The leader machined's record names, read as machineLeader reads it, when
// the record is of a registration at or after `since` (a start that began
// then); 0 when there is none such, and the manager is to be asked.
pid_t machineLeaderSince(const std::string& machine, std::chrono::steady_clock::time_point since);
// The Leader values of many machines, by name, read as machineLeader reads
// one; the machines without a record readable so are asked in one batch. A
// machine the manager does not know is left out.
std::map<std::string, std::string> machineLeaders(const std::vector<std::string>& machines);

// What `systemctl is-active <unit>` prints for each unit ("active", "failed",
// "activating", and "inactive" for a unit systemd has not loaded), asked of
// systemd in one batch; nullopt when the bus cannot be reached or refuses.
std::optional<std::vector<std::string>> unitActiveStates(const std::vector<std::string>& units);

// One unit of the service manager's ListUnits answer.
struct UnitInfo {
    std::string name, load, active, sub, following, path;
    uint32_t job = 0;
};
// Every unit systemd has loaded; nullopt when the bus cannot be reached or refuses.
std::optional<std::vector<UnitInfo>> loadedUnits();
// The units `systemctl list-units --type=<type> [--state=<state>] [<pattern>]`
// (no --all) prints from that answer (pointing into it), in its order: of the type, matching the
// glob, with state naming their load, active or sub state; without a state,
// none that follows another unit or is inactive without a job.
std::vector<const UnitInfo*> selectUnits(const std::vector<UnitInfo>& units, std::string_view type,
                                         const std::string& pattern, const std::string& state);
// The object path of a unit's name ("/org/freedesktop/systemd1/unit/web_2eservice").
std::string unitPath(std::string_view name);

// Where systemd keeps a system service's cgroup and the current invocation
// of each unit; tests point them at a tree of their own.
struct CgroupPlaces {
    std::string cgroupRoot = "/sys/fs/cgroup";   // the unified hierarchy, or the v1 hierarchies' directory
    std::string unitsDir = "/run/systemd/units"; // its "invocation:<unit>" links
};
// Where the host keeps services' memory figures, learned once for a whole
// listing: none (no memory controller anywhere, so systemd has no figure for
// any unit), the unified hierarchy (memory.current), or the v1 memory
// hierarchy (memory.usage_in_bytes) with systemd's own hierarchy beside it,
// which carries the invocation marks.
struct CgroupMemory {
    enum class Kind { None, Unified, Legacy } kind = Kind::None;
    std::string memoryRoot;  // the hierarchy holding the memory files
    std::string markRoot;    // the hierarchy whose cgroups carry the invocation ids
};
CgroupMemory cgroupMemoryOf(const CgroupPlaces& at = {});
// The MemoryCurrent text `systemctl show` prints for a unit whose cgroup is
// system.slice/<unit> (the default place of a system service), read from
// that cgroup as systemd itself reads it: memory.current (v1:
// memory.usage_in_bytes), or "[not set]" when the cgroup has no memory
// controller. Nullopt (ask systemd) unless the cgroup is marked with the
// unit's current invocation, so a stale or foreign directory of that name is
// never read. It does not know a unit's own MemoryAccounting=no, for which
// systemd shows no figure.
std::optional<std::string> cgroupMemoryCurrent(const std::string& unit, const CgroupMemory& m,
                                               const CgroupPlaces& at = {});

// A unit to show: its name and its object path.
struct UnitRef {
    std::string name, path;
};
// What `systemctl show -p <prop>... <unit>` prints for each unit (asking
// for a unit not loaded loads it, as systemctl does): "Prop=value" lines in
// the order of props. Nullopt when the bus cannot be asked, a unit is gone
// meanwhile or a property is not one of those this knows how systemctl
// prints (MainPID, ActiveState, SubState, ActiveEnterTimestamp,
// MemoryCurrent, CPUUsageNSec, TasksCurrent). MemoryCurrent comes from the
// cgroup where cgroupMemoryCurrent can tell it and systemd accounts memory
// by default, read while systemd answers the rest; else from systemd.
std::optional<std::vector<std::vector<std::string>>> showUnits(const std::vector<UnitRef>& units,
                                                                 const std::vector<std::string>& props);

}  // namespace zaro::unitctl
