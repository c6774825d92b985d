#pragma once
// The workload registry: one entry per workload, kept by id in the state file
// /var/lib/zaro/workload-state.json, and the machine names of workloads.
//
// Every change goes through one locked step: the lock file beside the state
// file is held from reading the file afresh to renaming the new one into
// place, and the store's own pending changes are laid over what the file
// holds then. Parallel commands that change different workloads therefore
// lose nothing of each other.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/value.h"

namespace zaro::workload {

inline constexpr const char* kModeContainer = "container";
inline constexpr const char* kModeHybridNative = "hybrid-native";
inline constexpr const char* kModeHybridKVM = "hybrid-kvm";
inline constexpr const char* kModeHybridEmulated = "hybrid-emulated";

// The four modes, in their listing order.
const std::vector<std::string>& validModes();
bool IsValidMode(const std::string& mode);

struct KernelInfo {
    std::string Version;
    std::string Path;
    std::vector<std::string> Modules;
    std::string Cmdline;
};

struct IsolationInfo {
    std::string LandlockProfile;
    std::string SeccompProfile;
    std::vector<std::string> Capabilities;
};

struct ResourceInfo {
    std::string MemoryLimit;
    int64_t CPUWeight = 0;
    std::string CPUSet;
    int64_t IOWeight = 0;
    int64_t PidsMax = 0;
};

struct WorkloadEntry {
    std::string ID;
    std::string Type;
    std::string Mode;
    std::string State;
    std::string Domain;
    std::string BackendAddr;
    std::vector<std::string> CASRefs;
    std::string ManifestPath;
    time::Time LastStateChange;
    double TotalRuntimeSeconds = 0;
    int64_t WakeCount = 0;
    int64_t SleepCount = 0;
    int64_t ToggleCount = 0;
    time::Time CreatedAt;
    std::optional<KernelInfo> Kernel;
    std::optional<IsolationInfo> Isolation;
    std::optional<ResourceInfo> Resources;
    std::string MachineName;
    std::string PreviousMode;
    std::string PreviousMachineName;
    time::Time lastRunStart;  // in memory only

    std::string EffectiveMode() const;
    std::string ModeLabel() const { return EffectiveMode(); }
    std::string BackendLabel() const;
};

// The JSON forms of the records as the state file writes them (empty members left out).
Value kernelValue(const KernelInfo& k);
Value isolationValue(const IsolationInfo& i);
Value resourceValue(const ResourceInfo& r);
Value entryValue(const WorkloadEntry& e);
// The state file's bytes for a map of entries.
std::string encodeState(const std::map<std::string, WorkloadEntry>& workloads);
// Throws Error("failed to parse workload state: ...") on malformed text.
std::map<std::string, WorkloadEntry> decodeState(const std::string& text);

// The state file's place; tests point it elsewhere. The lock file is "<path>.lock".
const std::string& stateFilePath();
void setStateFilePath(const std::string& path);

class WorkloadStore {
public:
    std::map<std::string, WorkloadEntry> Workloads;

    // Writes the store: the file as it is now, with this store's changes laid over it.
    void save();
    const WorkloadEntry* get(const std::string& id) const;
    // The entry to change in place; the change is written by the next save.
    WorkloadEntry* edit(const std::string& id);
    void put(WorkloadEntry entry);
    void remove(const std::string& id);
    // Entries added by discovery: written by a later save unless the file has the id then.
    void addDiscovered(WorkloadEntry entry);

    void transitionState(const std::string& id, const std::string& newState);
    void transitionToggle(const std::string& id, const std::string& targetMode);
    void completeToggle(const std::string& id, const std::string& newMode, const std::string& newState);
    void rollbackToggle(const std::string& id);
    void registerWorkloadWithMode(const std::string& id, const std::string& mode, const std::string& domain);

private:
    template <typename Fn>
    void update(Fn&& change);
    std::set<std::string> changed_;
    std::set<std::string> removed_;
    std::set<std::string> discovered_;
};

WorkloadStore loadWorkloadStore();

// The pure state rules, applied to one entry at the instant `now`.
void applyTransition(WorkloadEntry& e, const std::string& newState, time::Time now);

// Machine names.
std::string ModePrefix(const std::string& mode);
std::string MachineName(const std::string& id, const std::string& mode, int64_t n);
// The largest instance among the names that carry the prefix of (id, mode), plus 1.
int64_t nextInstanceAmong(const std::string& id, const std::string& mode, const std::vector<std::string>& names);
int64_t NextMachineInstance(const std::string& id, const std::string& mode);
std::string ResolveMachineName(const WorkloadEntry& e);
std::string AssignMachineName(WorkloadEntry& e);

// Host listings. Names that are not valid workload names are never returned.
std::vector<std::string> discoverContainerNames();
std::vector<std::string> discoverStoppedContainerNames();
std::vector<std::string> discoverStoppedContainerNamesIn(const std::string& machinesDir,
                                                         const std::vector<std::string>& running);
// First fields of `machinectl list` output lines.
std::vector<std::string> machineNamesFromList(const std::string& output);

// Text helpers.
std::string trimOutput(std::string_view s);
std::vector<std::string> splitLines(std::string_view s);
std::vector<std::string> splitFields(std::string_view s);

// True when the name may become a path component, unit instance or machine name.
bool validName(const std::string& name);
// Throws the naming rule's error.
void checkName(const std::string& name);
// Throws unless systemd takes `machine` (derived from the id) as a machine name.
void checkMachineNameOf(const std::string& id, const std::string& machine);

}  // namespace zaro::workload
