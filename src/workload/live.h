#pragma once
// What the host says about workloads: discovery of machines and VM
// directories the registry does not hold, and the live probes of state,
// address, uptime and memory. Nothing here fails or writes.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "workload/registry.h"

namespace zaro::workload {

// Adds running machines, stopped machine directories and VM directories the
// store does not hold yet, in memory; a later save writes them. Returns the
// names of the running machines it found.
std::vector<std::string> discoverWorkloads(WorkloadStore& store);
std::vector<std::string> discoverVMNames();

// The machine of a container workload as the state file has it, else the id.
std::string resolveCurrentMachineName(const std::string& id);

std::string getLiveState(const WorkloadEntry& e);
std::string getContainerState(const std::string& id);
std::string getHybridNativeState(const std::string& id);
std::string getVMState(const std::string& id);

std::string getContainerIP(const std::string& id);
std::string getContainerUptime(const std::string& id);
std::string getVMUptime(const std::string& id);
std::string getHybridNativeUptime(const std::string& id);

using Usage = std::pair<std::string, std::string>;  // CPU text, memory text
Usage getResourceUsage(const std::string& id, const std::string& type);
Usage getVMResourceUsage(const std::string& id);
Usage getContainerResourceUsage(const std::string& id);
Usage getHybridNativeResourceUsage(const std::string& id);

// The dispatchers of the views.
Usage getWorkloadResourceUsage(const WorkloadEntry& e);
std::string getWorkloadUptime(const WorkloadEntry& e);

// The live states of many entries (by id) with few host programs: the
// machines that `machinectl list` reported running in one `machinectl show`
// (whose answers the container uptime and usage probes then reuse), every
// other unit in one `systemctl is-active` run. The entries must come
// from a store loaded from the state file and not changed since.
std::map<std::string, std::string> getLiveStates(const std::vector<const WorkloadEntry*>& entries,
                                                 const std::vector<std::string>& runningMachines);
// The machine-based probes behind the id-based ones.
std::string containerUptimeOf(const std::string& machine);
Usage containerResourceUsageOf(const std::string& machine);
// The uptime and usage of a running entry of such a store.
std::string storedWorkloadUptime(const WorkloadEntry& e);
Usage storedWorkloadResourceUsage(const WorkloadEntry& e);

// Pure parts.
int64_t parseBytes(std::string_view s);
std::string formatMemory(int64_t bytes);
// First field of an Addresses value that begins with a digit, or "".
std::string firstIPv4Like(const std::string& addresses);
// The three layouts of a machine timestamp; none when nothing fits.
std::optional<time::Time> parseMachineTimestamp(std::string_view s);

}  // namespace zaro::workload
