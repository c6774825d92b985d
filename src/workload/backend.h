#pragma once
// The per-mode actions (start, stop, freeze, thaw), the preparation of a
// mode's unit and directories, and the root filesystem place of each mode.
// None of them changes the registry; callers record the new state.
#include <string>

#include "base/exec.h"

#include "workload/registry.h"

namespace zaro::workload {

void startContainer(const std::string& id);
void stopContainer(const std::string& id);
void freezeContainer(const std::string& id);
void thawContainer(const std::string& id);
void startHybridNative(const std::string& id);
void stopHybridNative(const std::string& id);
void freezeHybridNative(const std::string& id);
void thawHybridNative(const std::string& id);
void startVM(const std::string& id);
void stopVM(const std::string& id);
void freezeVM(const std::string& id);
void thawVM(const std::string& id);

// `systemctl stop <unit>`, which cancels a start under way or waits for a
// stop under way; a unit our stop leaves failed (its process ended by the
// stop signal) is reset, one that had failed before is left as it was.
// stopUnit throws "systemctl stop <unit>: <output>" when the stop fails.
exec::RunResult stopUnitOnly(const std::string& unit);
void stopUnit(const std::string& unit);
// The state of the unit that runs the workload in its mode when it is
// between states ("activating", "reloading", "deactivating"); "" when it is
// settled (active, inactive, failed) or the mode has no unit. A workload
// whose unit is activating probes as stopped but is about to run.
std::string unitInTransition(const WorkloadEntry& e);

// What a start asks first: unitInTransition and getLiveState of the entry,
// for a container asked of the managers together.
struct StartLook {
    std::string moving, live;
};
StartLook lookBeforeStart(const WorkloadEntry& e);

enum class Action { Start, Stop, Freeze, Thaw };
// The action of the entry's effective mode (type "container"/"vm" for other
// modes); throws "unknown workload mode: %s" when there is none.
void runModeAction(const WorkloadEntry& e, Action a);
// Whether runModeAction has an action for the entry.
bool hasModeActions(const WorkloadEntry& e);

// The directories the workload trees live in (/var/lib/machines and the
// hybrid one), root's alone: a tree keeps the set-id programs its image or
// its guest put there, which no host user may reach.
void makeTreeRoots();
void ensureContainerBackend(const std::string& id);
void ensureHybridNativeBackend(WorkloadEntry& e);
void ensureHybridKVMBackend(const WorkloadEntry& e);
void removeHybridUnit(const std::string& id);

// The unit texts; both throw, writing nothing, when a value cannot stay one
// literal word of the unit. Creation checks them before registering.
std::string hybridUnitText(const WorkloadEntry& e, const std::string& machine);
std::string kvmUnitText(const WorkloadEntry& e);

std::string getWorkloadRootfsForMode(const std::string& id, const std::string& mode);
std::string getWorkloadRootfs(const WorkloadEntry& e);

}  // namespace zaro::workload
