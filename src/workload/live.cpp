/*
 * Asks the host which machines and VM directories exist and what state, address, uptime and memory
 * a workload has, and turns the answers into short display texts. Two routes lead to the probes:
 * the id-based functions look up the machine name in the state file on each call, while
 * getLiveStates and the stored* functions work from entries already in hand. getLiveStates also
 * leaves its machine answers in a process-wide snapshot, which machineProp reads before it runs
 * machinectl. Called first, it therefore makes the later uptime and usage probes cheap; without it
 * they still work, with a program run for each machine. A failed machinectl or systemctl query
 * ends in a fallback such as "stopped", "-" or "0M".
 */
#include "workload/live.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "unitctl/machines.h"
#include "vm/vm.h"
#include "workload/paths.h"
#include "workload/probe.h"

namespace zaro::workload {

// A directory that cannot be opened gives an empty list, the same as a host without VMs. The names
// are sorted at the end because readdir promises no order.
std::vector<std::string> discoverVMNames() {
    std::vector<std::string> out;
    UniqueDir d = UniqueDir::open(kVMsDir);
    if (!d) return out;
    while (struct dirent* de = ::readdir(d.get())) {
        std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // The flag 0 makes fstatat follow symbolic links, so a link to a directory counts as a VM
        // directory. An entry that vanished since readdir fails here and is skipped.
        if (::fstatat(::dirfd(d.get()), de->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (!validName(name)) continue;
        out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> discoverWorkloads(WorkloadStore& store) {
    // Taken once, so that all entries added by this run carry the same time.
    const time::Time now = time::nowUTC();
    std::vector<std::string> running = discoverContainerNames();
    // The machines of registered workloads are theirs, not workloads of their own.
    std::set<std::string> owned;
    for (const auto& [id, e] : store.Workloads) {
        if (!e.MachineName.empty()) owned.insert(e.MachineName);
        // The previous machine may still exist on the host; left out here, it could show up as a
        // workload of its own.
        if (!e.PreviousMachineName.empty()) owned.insert(e.PreviousMachineName);
    }
    auto ownedByWorkload = [&](const std::string& name) {
        // For "c-my-app-3" the last dash is at 8, so the id is substr(2, 6), "my-app". Searching
        // from the right keeps dashes inside the id. The shortest name that can match has five
        // characters, such as "c-a-1".
        if (owned.count(name)) return true;
        // "<mode letter>-<id>-<instance>" of a registered id: an older instance.
        if (name.size() < 5 || name[1] != '-' || std::string_view("cnke").find(name[0]) == std::string_view::npos)
            return false;
        auto dash = name.rfind('-');
        // A last dash at 2 or before leaves no id between the dashes, and a dash at the very end
        // leaves no instance number.
        if (dash <= 2 || dash + 1 == name.size()) return false;
        for (size_t i = dash + 1; i < name.size(); ++i)
            if (name[i] < '0' || name[i] > '9') return false;
        return store.get(name.substr(2, dash - 2)) != nullptr;
    };
    auto add = [&](const std::string& name, const std::string& type, const std::string& mode,
                   const std::string& state) {
        // Registered names and machines belonging to registered workloads stay untouched, so a
        // discovered entry cannot replace a stored one.
        if (store.get(name) || ownedByWorkload(name)) return;
        WorkloadEntry e;
        e.ID = name;
        e.Type = type;
        e.Mode = mode;
        e.State = state;
        e.LastStateChange = e.CreatedAt = now;
        // A stopped entry gets no run start, since nothing here tells when it last ran.
        if (state == "running") e.lastRunStart = now;
        store.addDiscovered(std::move(e));
    };
    for (const auto& n : running) add(n, "container", kModeContainer, "running");
    for (const auto& n : discoverStoppedContainerNamesIn(kMachinesDir, running))
        add(n, "container", kModeContainer, "stopped");
    // VMs carry a type but no mode. Their state is asked here one by one, unlike that of the
    // containers, which follows from the list they came from.
    for (const auto& n : discoverVMNames()) add(n, "vm", "", vm::getVMStatus(n) == "active" ? "running" : "stopped");
    return running;
}

// Reads the state file anew on every call, so it sees a machine name saved meanwhile. Code that
// already holds a freshly loaded entry uses storedMachine below and spares the read.
std::string resolveCurrentMachineName(const std::string& id) {
    try {
        auto store = loadWorkloadStore();
        if (const auto* e = store.get(id); e && !e->MachineName.empty()) return e->MachineName;
    } catch (const std::exception&) {
        // No readable state: the id is the machine name.
    }
    return id;
}

// The states in transition are returned as stored, without a probe, because the host would show
// only one side of the change. Otherwise the mode chooses the probe, and the type decides when the
// mode is none of the known ones. The same order is kept in kindOf, so a new mode has to be added
// in both.
std::string getLiveState(const WorkloadEntry& e) {
    if (e.State == "toggling" || e.State == "stopping" || e.State == "starting") return e.State;
    // The id becomes part of unit names further on, so one that is not a valid name is reported as
    // stopped before anything is asked.
    if (!validName(e.ID)) return "stopped";
    std::string m = e.EffectiveMode();
    if (m == kModeContainer) return getContainerState(e.ID);
    if (m == kModeHybridNative) return getHybridNativeState(e.ID);
    if (m == kModeHybridKVM || m == kModeHybridEmulated) return getVMState(e.ID);
    if (e.Type == "vm") return getVMState(e.ID);
    if (e.Type == "container") return getContainerState(e.ID);
    return "stopped";
}

namespace {

// The machine of a container workload, or "" when it cannot name one.
std::string machineOf(const std::string& id) {
    std::string m = resolveCurrentMachineName(id);
    return validName(m) ? m : "";
}

// Properties of many machines asked at once, taken by getLiveStates for
// `workload list`; the probes that follow it in the same run read them here
// instead of asking for each machine again.
std::map<std::string, unitctl::MachineProperties>& shownMachines() {
    // Lives until the process ends and is not refreshed by itself: what it holds is the host's
    // state at the time of the last showMachines call.
    static std::map<std::string, unitctl::MachineProperties> shown;  // made on first use, not at every start
    return shown;
}

// The assignment replaces the whole snapshot, so machines of an earlier call are forgotten.
// Properties that are not in this list, such as Addresses, still cost a machinectl run in
// machineProp.
void showMachines(const std::vector<std::string>& machines) {
    // A machine gone meanwhile is missing from the answer and asked alone later.
    shownMachines() = unitctl::showMachines(machines, {"Name", "State", "Timestamp", "Leader"});
}

// Gives "" both for an empty value and for a failed query; a caller that must tell them apart
// passes ok. A machine or property missing from the snapshot falls through to machinectl.
std::string machineProp(const std::string& machine, const char* prop, bool* ok = nullptr) {
    if (auto m = shownMachines().find(machine); m != shownMachines().end()) {
        if (auto v = m->second.find(prop); v != m->second.end()) {
            if (ok) *ok = true;
            return trimOutput(v->second);
        }
    }
    auto r = exec::RunCommandSilent("machinectl", {"show", machine, "-p", prop, "--value"});
    if (ok) *ok = r.ok();
    return r.ok() ? trimOutput(r.output) : "";
}

}  // namespace

std::string getContainerState(const std::string& id) {
    std::string machine = machineOf(id);
    if (machine.empty()) return "stopped";
    // Asked over the bus where not known already: a start asks this before
    // it starts, and a program run costs more than the start's own work.
    if (shownMachines().count(machine)) {
        // A known machine in another state is not yet taken as stopped: control goes on to its
        // unit below.
        if (machineProp(machine, "State") == "running") return "running";
    } else if (trimOutput(unitctl::showMachineProperty(machine, "State").output) == "State=running") {
        return "running";
    }
    // The machine may not be registered as running although its unit is active, so the unit has
    // the last word. systemctl is run only when unitActiveStates gives no answer.
    std::string unit = "systemd-nspawn@" + machine + ".service";
    if (auto states = unitctl::unitActiveStates({unit})) return states->at(0) == "active" ? "running" : "stopped";
    auto r = exec::RunCommandSilent("systemctl", {"is-active", unit});
    if (r.ok() && trimOutput(r.output) == "active") return "running";
    return "stopped";
}

// Only the exact word "active" counts as running; a unit that is still "activating" is shown as
// stopped.
std::string getHybridNativeState(const std::string& id) {
    auto r = exec::RunCommandSilent("systemctl", {"is-active", "zaro-hybrid@" + id + ".service"});
    return r.ok() && trimOutput(r.output) == "active" ? "running" : "stopped";
}

std::string getVMState(const std::string& id) { return vm::getVMStatus(id) == "active" ? "running" : "stopped"; }

std::string firstIPv4Like(const std::string& addresses) {
    for (const auto& f : splitFields(trimOutput(addresses)))
        if (f[0] >= '0' && f[0] <= '9') return f;
    return "";
}

std::string getContainerIP(const std::string& id) {
    std::string machine = machineOf(id);
    if (machine.empty()) return "";
    bool ok = false;
    std::string out = machineProp(machine, "Addresses", &ok);
    return ok ? firstIPv4Like(out) : "";
}

// The text is tried as it stands, then with a weekday in front, then with a zone behind. Each try
// starts from the original text, so the two additions are never combined.
std::optional<time::Time> parseMachineTimestamp(std::string_view s) {
    std::string t(s);
    if (auto v = parseSystemdTimestamp(t)) return v;
    if (auto v = parseSystemdTimestamp("Mon " + t)) return v;  // no weekday
    if (auto v = parseSystemdTimestamp(t + " UTC")) return v;  // no zone: UTC
    return std::nullopt;
}

std::string getContainerUptime(const std::string& id) { return containerUptimeOf(machineOf(id)); }

// Gives "-" whenever no start time can be had: no machine name, a failed query, an empty value or
// a layout that does not parse.
std::string containerUptimeOf(const std::string& machine) {
    if (machine.empty()) return "-";
    bool ok = false;
    std::string out = machineProp(machine, "Timestamp", &ok);
    if (!ok || out.empty()) return "-";
    auto t = parseMachineTimestamp(out);
    return t ? formatDuration(time::sub(time::nowUTC(), *t)) : "-";
}

namespace {

std::string unitUptime(const std::string& unit) {
    auto r = exec::RunCommandSilent("systemctl", {"show", "-p", "ActiveEnterTimestamp", unit});
    if (!r.ok()) return "-";
    std::string out = trimOutput(r.output);
    // The answer has the form "ActiveEnterTimestamp=<time>". With exactly one '=' the value is all
    // that follows it; any other count is not that form.
    if (std::count(out.begin(), out.end(), '=') != 1) return "-";
    std::string v = trimOutput(out.substr(out.find('=') + 1));
    auto t = parseSystemdTimestamp(v);
    // A time without a zone is read as UTC, as for machine timestamps.
    if (!t) t = parseSystemdTimestamp(v + " UTC");
    return t ? formatDuration(time::sub(time::nowUTC(), *t)) : "-";
}

// A cgroup file's content; nullopt when it cannot be read.
std::optional<std::string> readCgroupFile(const std::string& path) {
    try {
        return fs::readFileCapped(path, fs::kMaxKernelFile);
    } catch (const std::exception&) {
        // A file the kernel does not offer here (no such controller) reads as nothing to show.
        return std::nullopt;
    }
}

}  // namespace

std::string getVMUptime(const std::string& id) { return unitUptime("zaro-vm@" + id + ".service"); }
std::string getHybridNativeUptime(const std::string& id) { return unitUptime("zaro-hybrid@" + id + ".service"); }

// Characters that are not digits are skipped rather than ending the number: "1048576\n" gives
// 1048576, and a text without digits, such as "max", gives 0.
int64_t parseBytes(std::string_view s) {
    int64_t n = 0;
    for (char c : s)
        if (c >= '0' && c <= '9') n = n * 10 + (c - '0');
    return n;
}

// Whole mebibytes are cut off, not rounded: 1572864 gives "1M", and anything below 1048576 gives
// "0M". From 1073741824 on the unit changes, and 1610612736 gives "1.5G".
std::string formatMemory(int64_t bytes) {
    if (bytes <= 0) return "0M";
    if (bytes < 1073741824) return fmt::format("{}M", bytes / 1048576);
    return fmt::format("{:.1f}G", static_cast<double>(bytes) / 1073741824.0);
}

Usage getVMResourceUsage(const std::string& id) {
    try {
        // This is the memory the VM is configured with, not what it uses now, and the CPU share is
        // not measured.
        return {"-", vm::readVMConfig(id).memory};
    } catch (const std::exception&) {
        // A VM whose config cannot be read shows no usage.
        return {"0%", "0M"};
    }
}

Usage getContainerResourceUsage(const std::string& id) { return containerResourceUsageOf(machineOf(id)); }

Usage containerResourceUsageOf(const std::string& machine) {
    if (machine.empty()) return {"0%", "0M"};
    bool ok = false;
    std::string leader = machineProp(machine, "Leader", &ok);
    // No leader process means the machine is not running, which is shown as "0%"; the "-" further
    // down stands for a CPU share that was not measured.
    if (!ok || leader.empty() || leader == "0") return {"0%", "0M"};
    // The machine's memory group depends on how it was started: under its own service unit, or in
    // a scope named after the machine. The second path is tried only when the first cannot be
    // read.
    auto mem = readCgroupFile(fmt::format("{}/systemd-nspawn@{}.service/memory.current", kMachineCgroup, machine));
    if (!mem) mem = readCgroupFile(fmt::format("{}/machine-{}.scope/memory.current", kMachineCgroup, machine));
    if (!mem) return {"-", "0M"};
    return {"-", formatMemory(parseBytes(trimOutput(*mem)))};
}

Usage getHybridNativeResourceUsage(const std::string& id) {
    auto mem = readCgroupFile(fmt::format("{}/zaro-hybrid@{}.service/memory.current", kHybridCgroup, id));
    if (!mem) return {"-", "0M"};
    return {"-", formatMemory(parseBytes(trimOutput(*mem)))};
}

Usage getResourceUsage(const std::string& id, const std::string& type) {
    return type == "vm" ? getVMResourceUsage(id) : getContainerResourceUsage(id);
}

Usage getWorkloadResourceUsage(const WorkloadEntry& e) {
    std::string m = e.EffectiveMode();
    if (m == kModeContainer) return getContainerResourceUsage(e.ID);
    if (m == kModeHybridNative) return getHybridNativeResourceUsage(e.ID);
    if (m == kModeHybridKVM || m == kModeHybridEmulated) return getVMResourceUsage(e.ID);
    // With no known mode the type decides; there, anything but "vm" is read as a container.
    return getResourceUsage(e.ID, e.Type);
}

std::string getWorkloadUptime(const WorkloadEntry& e) {
    std::string m = e.EffectiveMode();
    if (m == kModeContainer) return getContainerUptime(e.ID);
    if (m == kModeHybridKVM || m == kModeHybridEmulated) return getVMUptime(e.ID);
    if (m == kModeHybridNative) return getHybridNativeUptime(e.ID);
    return e.Type == "container" ? getContainerUptime(e.ID) : getVMUptime(e.ID);
}

namespace {

enum class Kind { Container, Hybrid, VM, None };

// Follows the same order as getLiveState, mode first and type second, so that the batch and the
// single probes put an entry in the same class.
Kind kindOf(const WorkloadEntry& e) {
    std::string m = e.EffectiveMode();
    if (m == kModeContainer) return Kind::Container;
    if (m == kModeHybridNative) return Kind::Hybrid;
    if (m == kModeHybridKVM || m == kModeHybridEmulated) return Kind::VM;
    if (e.Type == "vm") return Kind::VM;
    if (e.Type == "container") return Kind::Container;
    return Kind::None;
}

// The machine of a container entry of a freshly loaded store: what the file holds.
std::string storedMachine(const WorkloadEntry& e) {
    // The counterpart of machineOf without reading the state file; an empty machine name falls
    // back to the id in the same way.
    std::string m = e.MachineName.empty() ? e.ID : e.MachineName;
    return validName(m) ? m : "";
}

}  // namespace

// Works in two passes. The first collects the container machines reported as running and asks for
// their properties in one go; the second settles what it can from them and gathers the remaining
// units for a single systemctl run.
std::map<std::string, std::string> getLiveStates(const std::vector<const WorkloadEntry*>& entries,
                                                 const std::vector<std::string>& runningMachines) {
    std::map<std::string, std::string> out;
    std::set<std::string> running(runningMachines.begin(), runningMachines.end());
    std::vector<std::string> units;
    std::vector<std::string> waiting;  // ids whose answer is the unit's
    std::vector<std::string> shown;
    for (const WorkloadEntry* e : entries) {
        if (kindOf(*e) != Kind::Container || !validName(e->ID)) continue;
        // Machines outside the running list are not asked for; their state comes from the unit in
        // the second pass.
        if (std::string m = storedMachine(*e); !m.empty() && running.count(m)) shown.push_back(m);
    }
    showMachines(shown);
    for (const WorkloadEntry* e : entries) {
        if (e->State == "toggling" || e->State == "stopping" || e->State == "starting") {
            out[e->ID] = e->State;
            continue;
        }
        // The default for everything below: an invalid id, an entry without a kind and a unit that
        // is not active all keep it.
        out[e->ID] = "stopped";
        if (!validName(e->ID)) continue;
        std::string unit;
        switch (kindOf(*e)) {
        case Kind::Container: {
            std::string machine = storedMachine(*e);
            if (machine.empty()) continue;
            // The list is checked first, so no machinectl run is spent on a machine that was not
            // in it. One that was listed but is missing from the snapshot is asked alone by
            // machineProp.
            if (running.count(machine) && machineProp(machine, "State") == "running") {
                out[e->ID] = "running";
                continue;
            }
            unit = "systemd-nspawn@" + machine + ".service";
            break;
        }
        case Kind::Hybrid: unit = "zaro-hybrid@" + e->ID + ".service"; break;
        case Kind::VM: unit = "zaro-vm@" + e->ID + ".service"; break;
        case Kind::None: continue;
        }
        // The two vectors grow together: units[i] is the unit that decides for the id in
        // waiting[i].
        units.push_back(unit);
        waiting.push_back(e->ID);
    }
    if (units.empty()) return out;
    std::vector<std::string> args = {"is-active"};
    args.insert(args.end(), units.begin(), units.end());
    // One answer line per unit, also when the run reports some as inactive.
    auto r = exec::RunCommandSilent("systemctl", args);
    std::vector<std::string> answers = splitLines(r.output);
    // Answers are matched to units by position alone, so with one line too many or too few they
    // could be credited to the wrong workload. Then each unit is asked by itself, and a failed
    // query counts as not active.
    if (answers.size() != units.size()) {
        answers.clear();
        for (const auto& u : units) {
            auto one = exec::RunCommandSilent("systemctl", {"is-active", u});
            answers.push_back(one.ok() ? trimOutput(one.output) : "");
        }
    }
    for (std::size_t i = 0; i < units.size(); ++i)
        if (answers[i] == "active") out[waiting[i]] = "running";
    return out;
}

// Takes the machine name from the entry instead of reading the state file again, and can use the
// Timestamp already in the snapshot. Other modes go through the id-based dispatcher.
std::string storedWorkloadUptime(const WorkloadEntry& e) {
    if (kindOf(e) == Kind::Container && e.EffectiveMode() == kModeContainer) return containerUptimeOf(storedMachine(e));
    return getWorkloadUptime(e);
}

// Same shortcut for memory: the Leader comes from the snapshot where it is known, while the memory
// figure is read fresh from the cgroup file.
Usage storedWorkloadResourceUsage(const WorkloadEntry& e) {
    if (e.EffectiveMode() == kModeContainer) return containerResourceUsageOf(storedMachine(e));
    return getWorkloadResourceUsage(e);
}

}  // namespace zaro::workload
