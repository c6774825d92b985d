#pragma once
// What the host says about workloads: discovery of machines and VM
// directories the registry does not hold, and the live probes of state,
// address, uptime and memory. Nothing here fails or writes.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "workload/registry.h"

namespace zaro::workload {

// Adds running machines, stopped machine directories and VM directories the
// store does not hold yet, in memory; a later save writes them.
void discoverWorkloads(WorkloadStore& store);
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

// Pure parts.
int64_t parseBytes(std::string_view s);
std::string formatMemory(int64_t bytes);
// First field of an Addresses value that begins with a digit, or "".
std::string firstIPv4Like(const std::string& addresses);
// The three layouts of a machine timestamp; none when nothing fits.
std::optional<time::Time> parseMachineTimestamp(std::string_view s);

}  // namespace zaro::workload
