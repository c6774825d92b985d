#pragma once
// This host's records of a cluster: the member nodes with their capacity and
// allocation, the placement of workloads on them, the scheduler that picks a
// node for a workload, node drains, and the two files under
// /var/lib/zaro/cluster (the state and this node's membership). Nothing here
// talks to other hosts.
//
// The program is single-threaded around these records, so they carry no
// in-process lock; the files are guarded across processes by lockCluster(),
// held by a command from its read to its rename.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/time.h"
#include "base/value.h"

namespace zaro::cluster {

inline constexpr const char* kClusterDir = "/var/lib/zaro/cluster";
inline constexpr const char* kStateFile = "state.json";
inline constexpr const char* kConfigFile = "config.json";

inline constexpr const char* kRoleLeader = "leader";
inline constexpr const char* kRoleFollower = "follower";
inline constexpr const char* kStatusHealthy = "healthy";
inline constexpr const char* kStatusDraining = "draining";

struct NodeResources {
    int64_t CPUCores = 0;
    int64_t MemoryMB = 0;
    int64_t DiskMB = 0;
    int64_t Containers = 0;
    int64_t MaxContainers = 0;
};

struct Node {
    std::string ID;
    std::string Name;
    std::string MeshIP;
    std::string Endpoint;
    std::string Role;    // NodeRole
    std::string Status;  // NodeStatus
    std::map<std::string, std::string> Labels;
    NodeResources Resources;
    NodeResources Allocated;
    time::Time JoinedAt;
    time::Time LastHeartbeat;
    std::string Version;

    int64_t AvailableMemoryMB() const { return Resources.MemoryMB - Allocated.MemoryMB; }
    int64_t AvailableCPU() const { return Resources.CPUCores - Allocated.CPUCores; }
};

struct WorkloadResources {
    int64_t CPUCores = 0;
    int64_t MemoryMB = 0;
    int64_t DiskMB = 0;
};

struct ScheduleConstraints {
    std::map<std::string, std::string> NodeLabels;
    std::map<std::string, std::string> PreferLabels;
    std::vector<std::string> AntiAffinity;
    std::string PinToNode;
    std::string Zone;
};

struct WorkloadAssignment {
    std::string WorkloadID;
    std::string WorkloadName;
    std::string NodeID;
    std::string Status;
    WorkloadResources Resources;
    ScheduleConstraints Constraints;
    time::Time AssignedAt;
    time::Time StartedAt;
};

class ClusterState {
public:
    std::string ClusterID;
    std::string Name;
    time::Time CreatedAt;
    std::map<std::string, Node> Nodes;
    // Change only through AssignWorkload/UnassignWorkload, or call reindex().
    std::map<std::string, WorkloadAssignment> Assignments;
    std::string LeaderID;
    uint64_t Term = 0;
    uint64_t Version = 0;
    // Nodes whose records hold a figure no machine has (negative, or past
    // kMaxFigure) or an id other than their key: set aside when the state is read, so that they neither
    // take placements nor enter sums, and written back as they were.
    std::map<std::string, Node> SetAside;
    // Nodes whose records cannot be read as nodes at all (a figure that is
    // no 64-bit integer, a member of the wrong kind): kept as they stand in
    // the file, set aside the same way, and removable by their names.
    std::map<std::string, Value> Unreadable;
    // What reading the state set aside, one line per node, naming it.
    std::vector<std::string> Warnings;

    void AddNode(Node node);
    void RemoveNode(const std::string& id);
    void UpdateHeartbeat(const std::string& id, const NodeResources& res);
    const Node* GetNode(const std::string& id) const;
    std::vector<Node> ListNodes() const;
    std::vector<Node> HealthyNodes() const;
    // Stores the assignment under its workload id. An earlier placement of
    // the same id is released first, so its node's allocation does not stay
    // counted twice.
    void AssignWorkload(WorkloadAssignment a);
    void UnassignWorkload(const std::string& workloadID);

    // The workload ids placed on a node, in ascending order: what drains and
    // anti-affinity read, without a pass over every assignment.
    const std::set<std::string>& assignedTo(const std::string& nodeID) const;
    // Rebuilds the node index from Assignments (after a decode or a direct edit).
    void reindex();

private:
    void release(const WorkloadAssignment& a);
    std::map<std::string, std::set<std::string>> byNode_;
};

ClusterState NewClusterState(const std::string& id, const std::string& name);

// Far above any machine's cores, megabytes or containers: sums of such
// figures over any number of nodes stay far inside 64 bits.
inline constexpr int64_t kMaxFigure = int64_t{1} << 40;
// Why a node's figures cannot be taken as they stand ("memory_mb -5 is
// negative"), or "" when they can.
std::string figureFault(const Node& n);

// The figures of the usable nodes added up, every sum checked.
struct Totals {
    int64_t Healthy = 0, CPUUsed = 0, CPUTotal = 0, MemoryUsed = 0, MemoryTotal = 0, Running = 0;
};
Totals totals(const ClusterState& s);

class Scheduler {
public:
    explicit Scheduler(const ClusterState& state) : state_(state) {}
    // The chosen node's id; throws Error when no node can take the workload.
    std::string Schedule(const WorkloadAssignment& a) const;
    // The nodes that may take the workload, in node table order.
    std::vector<const Node*> filterCandidates(const WorkloadAssignment& a) const;
    double scoreNode(const Node& n, const WorkloadAssignment& a) const;

private:
    const ClusterState& state_;
};

struct DrainResult {
    std::vector<std::string> moved;  // "<workload> → <node>"
    std::optional<Error> error;      // the first failure; the drain stopped there
};
// Marks the node draining and moves each of its workloads elsewhere. A
// workload that cannot be moved keeps its placement on the drained node.
DrainResult DrainNode(ClusterState& state, const Scheduler& scheduler, const std::string& nodeID);

// The node's capacity as this host's /proc shows it (procDir for tests).
NodeResources DetectResources(const std::string& procDir = "/proc");

// This node's membership record.
struct ClusterConfig {
    std::string ClusterID;
    std::string NodeID;
    std::string NodeName;
    int64_t RaftPort = 7946;
    int64_t RPCPort = 7947;
    std::string LeaderAddr;
    bool MeshEnabled = false;
};

// The files' JSON forms (two-space indentation, no final line feed).
std::string encodeState(const ClusterState& s);
ClusterState decodeState(const std::string& text);
std::string encodeConfig(const ClusterConfig& c);
ClusterConfig decodeConfig(const std::string& text);

// The cross-process lock of the cluster files ("<dir>.lock", beside the
// directory, so `cluster leave` can remove the directory while holding it).
UniqueFd lockCluster(const std::string& dir = kClusterDir);

// Writes state.json (0644) whole: a reader sees the old file or the new one.
void SaveState(const ClusterState& s, const std::string& dir = kClusterDir);
// Reads state.json; a missing file is an error.
ClusterState LoadState(const std::string& dir = kClusterDir);
void SaveConfig(const ClusterConfig& c, const std::string& dir = kClusterDir);
// Reads config.json; a missing file is an error.
ClusterConfig LoadConfig(const std::string& dir = kClusterDir);
// This node's membership: none while config.json is absent. A file that is
// there but cannot be read or decoded throws, naming the file: a damaged
// record must never read as "no cluster".
std::optional<ClusterConfig> loadMembership(const std::string& dir = kClusterDir);
// Whether state.json is there, readable or not: init and join must not
// replace it.
bool stateFileExists(const std::string& dir = kClusterDir);
// Removes state.json (a step of init or join that could not be finished).
void removeStateFile(const std::string& dir = kClusterDir);

}  // namespace zaro::cluster
