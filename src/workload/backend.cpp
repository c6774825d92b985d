#include "workload/backend.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "unitctl/machines.h"
#include "unitctl/unitctl.h"
#include "unitfile/unitfile.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"
#include "vm/vm.h"
#include "workload/live.h"
#include "workload/paths.h"

namespace zaro::workload {

namespace {

// Runs a host program; throws "<what>: <output>" when it fails.
void run(const std::string& what, const std::string& prog, const std::vector<std::string>& args) {
    auto r = exec::RunCommand(prog, args);
    if (!r.ok()) throw Error(fmt::format("{}: {}", what, exec::RunFailure(r)));
}

std::string hybridUnit(const std::string& id) { return "zaro-hybrid@" + id + ".service"; }
std::string vmUnit(const std::string& id) { return "zaro-vm@" + id + ".service"; }

// The machine of a container workload, checked before it reaches a unit or program.
std::string containerMachine(const std::string& id) {
    checkName(id);
    std::string machine = resolveCurrentMachineName(id);
    checkName(machine);
    return machine;
}

// The unit the manager reported for a machine ("" when it reported none)
// where it is one a machine runs in, else the fallback as machineUnit takes it.
std::string unitOrFallback(const std::string& reported, const std::string& machine, const std::string& fallback) {
    if (unitfile::validUnitName(reported) && (text::endsWith(reported, ".service") || text::endsWith(reported, ".scope")))
        return reported;
    return fallback.empty() ? "systemd-nspawn@" + machine + ".service" : fallback;
}

// The unit that runs a machine: as the machine manager reports it, else
// (a machine not registered yet, or gone) `fallback`, by default the host
// template's.
std::string machineUnit(const std::string& machine, std::string fallback = "") {
    // Asked over the bus: a start asks this first, and a program run costs more than the start's own work.
    auto r = unitctl::showMachineProperty(machine, "Unit");
    std::string unit = trimOutput(r.output);
    unit = r.ok() && text::startsWith(unit, "Unit=") ? unit.substr(5) : "";
    return unitOrFallback(unit, machine, fallback);
}

// machinectl freeze/thaw, or the same cgroup freezer through systemctl when this
// machinectl does not know the verb.
void freezeOrThaw(const std::string& verb, const std::string& machine) {
    auto r = exec::RunCommand("machinectl", {verb, machine});
    if (r.ok()) return;
    if (!text::contains(r.output, "Unknown command verb") && !text::contains(r.output, "Unknown operation")) {
        throw Error(fmt::format("machinectl {} {}: {}", verb, machine, exec::RunFailure(r)));
    }
    std::string unit = machineUnit(machine);
    run(fmt::format("systemctl {} {}", verb, unit), "systemctl", {verb, unit});
}

void writeCgroupFreeze(const std::string& id, const char* value, const char* what) {
    checkName(id);
    std::string path = fmt::format("{}/{}/cgroup.freeze", kHybridCgroup, hybridUnit(id));
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    int err = errno;
    if (fd && ::write(fd.get(), value, 1) == 1) return;
    if (fd) err = errno;
    throw Error::wrap(fmt::format("cgroup {} {}", what, id), pathError("write", path, err));
}

void startUnit(const std::string& unit) {
    run("systemctl start " + unit, "systemctl", {"start", unit});
    // systemctl start returns once the unit reports ready, which a container
    // or VM may do before it dies.
    unitctl::confirmSettled(unit);
}

void daemonReload() { exec::RunCommand("systemctl", {"daemon-reload"}); }

void writeUnit(const std::string& path, const std::string& textOfUnit, const char* what) {
    withContext(what, [&] { unitfile::writeUnitFile(path, textOfUnit); });
}

// The unit that runs a container workload's machine. Only a machine named
// after the workload itself is a container of the container commands.
std::string containerUnit(const std::string& id) {
    std::string machine = containerMachine(id);
    return machineUnit(machine, machine == id ? "zaro-container@" + id + ".service" : "");
}

std::string activeState(const std::string& unit) {
    if (auto states = unitctl::unitActiveStates({unit})) return states->at(0);
    return trimOutput(unitctl::showValue(unit, "ActiveState").output);
}

}  // namespace

exec::RunResult stopUnitOnly(const std::string& unit) {
    // A unit that had failed before is left as it is: its failure is not ours to clear.
    bool failedBefore = activeState(unit) == "failed";
    auto r = unitctl::unitVerb("stop", unit);
    // The service manager marks a unit whose main process ends by the stop
    // signal or with a status as failed; that is our stop, not a failure.
    if (r.ok() && !failedBefore && activeState(unit) == "failed") unitctl::unitVerb("reset-failed", unit);
    return r;
}

void stopUnit(const std::string& unit) {
    auto r = stopUnitOnly(unit);
    if (!r.ok()) throw Error(fmt::format("systemctl stop {}: {}", unit, exec::RunFailure(r)));
}

void startContainer(const std::string& id) {
    std::string machine = containerMachine(id);
    std::string unit = "systemd-nspawn@" + machine + ".service";
    // Up once the machine's init runs and lives on; watched from before the start.
    unitctl::MachineStart start(unit, machine, fmt::format("{}/{}", kMachinesDir, machine));
    run("systemctl start " + unit, "systemctl", {"start", unit});
    start.confirm();
}

void stopContainer(const std::string& id) { stopUnit(containerUnit(id)); }

void freezeContainer(const std::string& id) { freezeOrThaw("freeze", containerMachine(id)); }
void thawContainer(const std::string& id) { freezeOrThaw("thaw", containerMachine(id)); }

void startHybridNative(const std::string& id) {
    checkName(id);
    startUnit(hybridUnit(id));
}
void stopHybridNative(const std::string& id) {
    checkName(id);
    stopUnit(hybridUnit(id));
}
void freezeHybridNative(const std::string& id) { writeCgroupFreeze(id, "1", "freeze"); }
void thawHybridNative(const std::string& id) { writeCgroupFreeze(id, "0", "thaw"); }

void startVM(const std::string& id) {
    checkName(id);
    startUnit(vmUnit(id));
}
void stopVM(const std::string& id) {
    checkName(id);
    stopUnit(vmUnit(id));
}
void freezeVM(const std::string& id) {
    checkName(id);
    run("systemctl kill --signal=SIGSTOP " + vmUnit(id), "systemctl", {"kill", "--signal=SIGSTOP", vmUnit(id)});
}
void thawVM(const std::string& id) {
    checkName(id);
    run("systemctl kill --signal=SIGCONT " + vmUnit(id), "systemctl", {"kill", "--signal=SIGCONT", vmUnit(id)});
}

namespace {

enum class Family { Container, Hybrid, VM, None };

Family familyOf(const WorkloadEntry& e) {
    std::string m = e.EffectiveMode();
    if (m == kModeContainer) return Family::Container;
    if (m == kModeHybridNative) return Family::Hybrid;
    if (m == kModeHybridKVM || m == kModeHybridEmulated) return Family::VM;
    if (e.Type == "container") return Family::Container;
    if (e.Type == "vm") return Family::VM;
    return Family::None;
}

}  // namespace

bool hasModeActions(const WorkloadEntry& e) { return familyOf(e) != Family::None; }

namespace {

// A unit's active state when it is between states, else "".
std::string transitionOf(const std::string& state) {
    return state == "activating" || state == "reloading" || state == "deactivating" ? state : "";
}

}  // namespace

std::string unitInTransition(const WorkloadEntry& e) {
    if (!validName(e.ID)) return "";
    std::string unit;
    switch (familyOf(e)) {
    case Family::Container: unit = containerUnit(e.ID); break;
    case Family::Hybrid: unit = hybridUnit(e.ID); break;
    case Family::VM: unit = vmUnit(e.ID); break;
    case Family::None: return "";
    }
    return transitionOf(activeState(unit));
}

StartLook lookBeforeStart(const WorkloadEntry& e) {
    bool settledRecord = e.State != "toggling" && e.State != "stopping" && e.State != "starting";
    if (familyOf(e) != Family::Container || !validName(e.ID) || !settledRecord)
        return {unitInTransition(e), getLiveState(e)};
    // The questions unitInTransition and getLiveState ask of a container,
    // asked together: the machine's unit and state in one round trip, then
    // both units' states in one more.
    std::string machine = containerMachine(e.ID);
    auto props = unitctl::machinePropertiesNow(machine, {"Unit", "State"});
    if (!props) return {unitInTransition(e), getLiveState(e)};
    std::string unit = unitOrFallback((*props)["Unit"], machine, machine == e.ID ? "zaro-container@" + e.ID + ".service" : "");
    std::string own = "systemd-nspawn@" + machine + ".service";
    bool running = (*props)["State"] == "running";
    std::vector<std::string> units = {unit};
    if (!running && own != unit) units.push_back(own);
    auto states = unitctl::unitActiveStates(units);
    if (!states) return {unitInTransition(e), getLiveState(e)};
    StartLook look;
    look.moving = transitionOf(states->at(0));
    look.live = running || states->back() == "active" ? "running" : "stopped";
    return look;
}

void runModeAction(const WorkloadEntry& e, Action a) {
    using Fn = void (*)(const std::string&);
    static const Fn kTable[3][4] = {
        {startContainer, stopContainer, freezeContainer, thawContainer},
        {startHybridNative, stopHybridNative, freezeHybridNative, thawHybridNative},
        {startVM, stopVM, freezeVM, thawVM},
    };
    Family f = familyOf(e);
    if (f == Family::None) throw Error("unknown workload mode: " + e.EffectiveMode());
    kTable[static_cast<int>(f)][static_cast<int>(a)](e.ID);
}

// ---- unit values ----

// ---- preparation ----

void makeTreeRoots() {
    fs::mkdirPrivate(kMachinesDir);
    fs::mkdirPrivate(kHybridDir);
}

void ensureContainerBackend(const std::string& id) {
    checkName(id);
    std::string machine = id;
    try {
        auto store = loadWorkloadStore();
        if (const auto* e = store.get(id)) machine = ResolveMachineName(*e);
    } catch (const std::exception&) {
        // No readable state: the default machine name is used.
    }
    checkName(machine);
    if (fs::exists(fmt::format("{}/systemd-nspawn@{}.service", kUnitDir, machine))) return;
    auto r = exec::RunCommandSilent("systemctl", {"cat", "systemd-nspawn@" + machine + ".service"});
    if (r.ok() && !r.output.empty()) return;
    std::string dir = fmt::format("{}/{}", kMachinesDir, machine);
    if (!fs::isDir(dir)) {
        withContext([&] { return fmt::format("failed to create container rootfs at {}", dir); }, [&] {
            makeTreeRoots();
            fs::mkdirAll(dir, 0755);
        });
    }
    daemonReload();
}

std::string hybridUnitText(const WorkloadEntry& e, const std::string& machine) {
    checkName(e.ID);
    checkName(machine);
    std::string rootfs = getWorkloadRootfsForMode(e.ID, kModeHybridNative);
    std::string profile = "default";
    if (e.Isolation && !e.Isolation->LandlockProfile.empty()) profile = e.Isolation->LandlockProfile;
    unitfile::checkWord("landlock profile", profile);
    std::string memory, weight, tasks = "4096";
    if (e.Resources) {
        memory = e.Resources->MemoryLimit;
        if (e.Resources->CPUWeight > 0) weight = std::to_string(e.Resources->CPUWeight);
        if (e.Resources->PidsMax > 0) tasks = std::to_string(e.Resources->PidsMax);
    }
    unitfile::checkWord("memory limit", memory);
    unitfile::UnitText out;
    out.section("Unit")
        .text("Description", "Zaro Hybrid-Native Workload " + e.ID)
        .set("Documentation", "https://docs.zaro.dev/workloads/hybrid-native")
        .set("After", "network.target")
        .set("Requires", "network.target")
        .section("Service")
        .set("Type", "notify")
        .set("NotifyAccess", "all")
        .set("ExecStart",
             fmt::format("/usr/bin/systemd-nspawn --quiet --keep-unit --boot --machine={} --directory={} "
                         "--private-users=pick --property=Delegate=yes --property=TasksMax=4096 "
                         "--setenv=ZARO_CONTAINER={} --setenv=ZARO_RUNTIME=hybrid --setenv=ZARO_LANDLOCK={}",
                         unitfile::execLiteral(machine), unitfile::execLiteral(rootfs), unitfile::execLiteral(e.ID),
                         unitfile::execLiteral(profile)))
        .set("KillMode", "mixed")
        .set("Restart", "on-failure")
        .set("RestartSec", "5s")
        .set("WatchdogSec", "3min")
        .set("TimeoutStartSec", "90s")
        .group("cgroups v2 Resource Limits")
        .set("Slice", "zaro-hybrid.slice");
    if (!memory.empty()) out.text("MemoryMax", memory);
    if (!weight.empty()) out.set("CPUWeight", weight);
    out.set("TasksMax", tasks);
    out.section("Install").set("WantedBy", "machines.target");
    return out.str();
}

void ensureHybridNativeBackend(WorkloadEntry& e) {
    checkName(e.ID);
    std::string unitPath = fmt::format("{}/{}", kUnitDir, hybridUnit(e.ID));
    std::string rootfs = getWorkloadRootfsForMode(e.ID, kModeHybridNative);
    withContext([&] { return fmt::format("failed to create hybrid rootfs at {}", rootfs); }, [&] {
        makeTreeRoots();
        fs::mkdirAll(rootfs, 0755);
    });
    std::string machine = ResolveMachineName(e);
    if (machine.empty() || machine == e.ID) machine = AssignMachineName(e);
    writeUnit(unitPath, hybridUnitText(e, machine), "failed to write hybrid unit");
    daemonReload();
}

std::string kvmUnitText(const WorkloadEntry& e) {
    checkName(e.ID);
    std::string kernel = "kernel-server";
    if (e.Kernel && !e.Kernel->Path.empty()) kernel = e.Kernel->Path;
    std::string memory = "256M";
    if (e.Resources && !e.Resources->MemoryLimit.empty()) memory = e.Resources->MemoryLimit;
    return vm::generateSystemDUnit(e.ID, "zaro/server", kernel, memory, 1);
}

void ensureHybridKVMBackend(const WorkloadEntry& e) {
    checkName(e.ID);
    std::string text = kvmUnitText(e);
    withContext("failed to create VM directory", [&] { fs::mkdirAll(fmt::format("{}/{}", kVMsDir, e.ID), 0755); });
    writeUnit(fmt::format("{}/{}", kUnitDir, vmUnit(e.ID)), text, "failed to write VM unit");
    daemonReload();
}

void removeHybridUnit(const std::string& id) {
    if (validName(id)) ::unlink(fmt::format("{}/{}", kUnitDir, hybridUnit(id)).c_str());
    daemonReload();
}

std::string getWorkloadRootfsForMode(const std::string& id, const std::string& mode) {
    // The id and the stored machine name come from the state file: outside
    // input, checked before they become a path.
    checkName(id);
    if (mode == kModeContainer) return fmt::format("{}/{}", kMachinesDir, containerMachine(id));
    if (mode == kModeHybridNative) return fmt::format("{}/{}/rootfs", kHybridDir, id);
    if (mode == kModeHybridKVM || mode == kModeHybridEmulated) return fmt::format("{}/{}", kVMsDir, id);
    return "";
}

std::string getWorkloadRootfs(const WorkloadEntry& e) { return getWorkloadRootfsForMode(e.ID, e.EffectiveMode()); }

}  // namespace zaro::workload
