
/*
 * Keeps this node's cluster membership record and cluster state file, and registers the `zaro
 * cluster` commands that work on them. Commands that change something take the cluster lock first,
 * read what is on disk, change a ClusterState in memory and write it back near the end, so an
 * error on the way leaves the saved state as it was. init and join start from nothing and write
 * both files; schedule, drain and remove go through loadForChange; leave deletes the whole cluster
 * directory. status reads without the lock.
 */
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/host.h"
#include "base/text.h"
#include "base/tree.h"
#include "cli/output.h"
#include "cluster/cluster.h"
#include "cmd/cluster_mesh.h"
#include "cmd/groups.h"
#include "cmd/root.h"

namespace zaro::cmd {

namespace {

using cluster::ClusterConfig;
using cluster::ClusterState;


// A string of 12 characters or fewer comes back whole. The 32-digit ID from init is cut, while
// join's "pending-sync" is exactly 12 long and stays complete.
std::string first12(const std::string& s) { return s.size() > 12 ? s.substr(0, 12) : s; }

// 16 random bytes become 32 hex digits. init relies on that length when it takes the first 8
// digits for a fallback node ID.
std::string generateClusterID() { return crypto::hexEncode(crypto::randomBytes(16)); }

// What init and join must find before they write: no membership record
// and no state file (a readable one may hold placements; an unreadable one
// is kept for whoever repairs it). A record that cannot be read is an error
// of its own, never taken for "no cluster".
void requireNoCluster(const char* memberError) {
    std::optional<ClusterConfig> cfg;
    try {
        cfg = cluster::loadMembership();
    } catch (const std::exception& e) {
        // The advice to use leave holds for a damaged record too, because leave catches the same
        // load failure and goes on to delete the files.
        throw Error(std::string(e.what()) + "\n  Repair it, or use 'zaro cluster leave' to remove this node's cluster files");
    }
    if (cfg) throw Error(memberError);
    // Reached when there is no record. This tests for the file alone and does not parse it, so a
    // damaged state file blocks init and join just as a good one does.
    if (cluster::stateFileExists()) {
        throw Error(fmt::format("cluster state {} exists without a membership record\n"
                                "  Use 'zaro cluster leave' first to remove it",
                                fs::join(cluster::kClusterDir, cluster::kStateFile)));
    }
}

// Writes the state, then the membership record; a record that cannot be
// written takes the new state file with it, so the next attempt starts clean.
void saveNewMember(const ClusterState& state, const ClusterConfig& cfg) {
    // State goes first because it can be taken back if the record fails. Should the process die
    // between the two writes, a state file without a record is left, which requireNoCluster
    // reports and leave clears away.
    withContext("failed to save state", [&] { cluster::SaveState(state); });
    try {
        cluster::SaveConfig(cfg);
    } catch (const std::exception& e) {
        try {
            // Deleting is acceptable here because both callers ran requireNoCluster under the
            // lock: no state file existed before, so the one removed is the one just written.
            cluster::removeStateFile();
        } catch (const std::exception&) {
            // The record's own failure is the one to report.
        }
        throw Error::wrap("failed to save config", e);
    }
}

// The state for a command that changes it. A missing file means no
// cluster; one that is there but cannot be read says so, naming it.
// The state as read, with what reading set aside told on standard error.
ClusterState told(ClusterState s) {
    // Standard output is flushed first so that text already printed appears ahead of the warnings,
    // which go to a different stream.
    cli::out().flush();
    for (const auto& w : s.Warnings) cli::err() << "Warning: " << cli::terminalText(w) << "\n";
    return s;
}

// Callers hold the cluster lock before they call this and keep it until after SaveState. Loading
// before locking could write back a state that lacks another command's change.
ClusterState loadForChange() {
    try {
        return told(cluster::LoadState());
    } catch (const std::exception& e) {
        // Existence is asked after the load has failed. That splits one failure into two messages:
        // a missing file means no cluster, while a file that is present keeps the loader's own
        // reason.
        if (!cluster::stateFileExists()) throw Error("no cluster configured");
        throw Error::wrap("cluster state is unreadable", e);
    }
}

// Fills in what init and join have in common. The ID may come from a flag, but Name is the host
// name in either case. MeshIP and Endpoint stay unset, for the caller to add when a mesh is found.
cluster::Node localNode(const std::string& id, const std::string& role, const cluster::NodeResources& res) {
    cluster::Node n;
    n.ID = id;
    n.Name = host::name();
    n.Role = role;
    n.Status = cluster::kStatusHealthy;
    n.Resources = res;
    n.Version = Version;
    return n;
}

// Sets up a one-node cluster with this node as leader. Detection and node registration work in
// memory, and the two cluster files are written by saveNewMember, so a failure before that step
// needs no undoing.
void nativeClusterInitRun(cli::Context& ctx) {
    exec::RequireRoot();
    // Taken before the check for an existing cluster. Otherwise two runs could both find nothing
    // and the second would overwrite the first. The descriptor is held until the function returns.
    UniqueFd lock = cluster::lockCluster();
    requireNoCluster("cluster already initialized on this node\n  Use 'zaro cluster leave' first to reinitialize");
    // The flag already defaults to "default"; this also covers an empty name given on purpose.
    std::string name = ctx.str("name").empty() ? "default" : ctx.str("name");
    bool single = ctx.boolean("single");
    std::string id = generateClusterID();
    std::string host = host::name();
    // Without a host name the ID is made from the cluster ID: one starting 3fa94c01 gives
    // "node-3fa94c01". NodeName in the record still gets the empty host name.
    std::string nodeID = host.empty() ? "node-" + id.substr(0, 8) : host;

    cli::out() << cli::Bold("=== Initializing Zaro Cluster ===") << "\n\n"
              << "  [1/4] Detecting node resources...\n";
    cluster::NodeResources res = cluster::DetectResources();
    cli::out() << fmt::format("         CPU: {} cores, Memory: {} MB, Disk: {} MB\n", res.CPUCores, res.MemoryMB,
                             res.DiskMB)
              << "  [2/4] Creating cluster state...\n";
    ClusterState state = cluster::NewClusterState(id, name);
    cluster::Node node = localNode(nodeID, cluster::kRoleLeader, res);
    // The result is used three times: for the node's addresses, for MeshEnabled in the record, and
    // for the address in the join hint. No mesh is a normal case, not an error.
    std::optional<MeshMembership> mesh = localMeshMembership();
    if (!mesh) {
        cli::out() << "         No mesh detected — cluster will use direct addresses\n";
    } else {
        node.MeshIP = mesh->nodeIP;
        node.Endpoint = mesh->endpoint;
        cli::out() << "         Using mesh IP: " << mesh->nodeIP << "\n";
    }
    withContext("failed to register node", [&] { state.AddNode(node); });
    // Must be the same ID the node was just registered under, since status prints it as the leader
    // and the record stores it as this node.
    state.LeaderID = nodeID;

    cli::out() << "  [3/4] Persisting cluster state...\n" << std::flush;
    ClusterConfig cfg;
    cfg.ClusterID = id;
    cfg.NodeID = nodeID;
    cfg.NodeName = host;
    cfg.MeshEnabled = mesh.has_value();
    saveNewMember(state, cfg);

    cli::out() << "  [4/4] Starting health monitor...\n";
    if (single) cli::out() << "         Single-node mode — Raft consensus skipped\n";
    cli::out() << "\n  " << cli::checkMark() << " Cluster initialized.\n\n"
              << "  Cluster ID:   " << cli::Bold(id) << "\n"
              << "  Cluster Name: " << name << "\n"
              << "  Node:         " << cli::Bold(nodeID) << " (" << cli::Green("leader") << ")\n"
              << fmt::format("  Resources:    {} CPU, {} MB RAM\n", res.CPUCores, res.MemoryMB);
    // A single-node setup gets no join hint. Without a mesh there is no address to offer, so a
    // placeholder is printed for the reader to fill in.
    if (!single) {
        std::string join = "zaro cluster join " + (mesh ? mesh->nodeIP : std::string("<this-node-ip>"));
        cli::out() << "\n  Other nodes can join with:\n    " << cli::Cyan(join) << "\n";
    }
}

// Follows the same order as init: lock, check, detect, build in memory, save. The differences are
// the follower role, a node ID that --name can override, and a record that holds the leader's
// address.
void nativeClusterJoinRun(cli::Context& ctx) {
    exec::RequireRoot();
    UniqueFd lock = cluster::lockCluster();
    requireNoCluster("already part of a cluster\n  Use 'zaro cluster leave' first");
    // The command is registered with exactArgs(1), which is what makes index 0 valid here.
    const std::string& leader = ctx.args[0];
    std::string host = host::name();
    std::string nodeID = ctx.str("name").empty() ? host : ctx.str("name");

    cli::out() << cli::Bold("=== Joining Zaro Cluster ===") << "\n\n"
              << "  Leader: " << leader << "\n\n"
              << "  [1/3] Detecting node resources...\n";
    cluster::NodeResources res = cluster::DetectResources();
    cli::out() << "  [2/3] Registering with cluster leader...\n";
    cluster::Node node = localNode(nodeID, cluster::kRoleFollower, res);
    std::optional<MeshMembership> mesh = localMeshMembership();
    if (mesh) {
        node.MeshIP = mesh->nodeIP;
        node.Endpoint = mesh->endpoint;
    }
    // The cluster's real ID and name are not known at this point, so the state holds "pending" for
    // both and the record holds "pending-sync". Until they are replaced, status shows the name as
    // "pending" and the ID as "pending-sync...".
    ClusterState state = cluster::NewClusterState("pending", "pending");
    withContext("failed to create local state", [&] { state.AddNode(node); });

    cli::out() << "  [3/3] Saving cluster configuration...\n" << std::flush;
    ClusterConfig cfg;
    cfg.ClusterID = "pending-sync";
    cfg.NodeID = nodeID;
    cfg.NodeName = host;
    // Stored as typed, without a check here. init leaves this field unset, because there the node
    // is itself the leader.
    cfg.LeaderAddr = leader;
    cfg.MeshEnabled = mesh.has_value();
    saveNewMember(state, cfg);

    cli::out() << "\n  " << cli::checkMark() << " Joined cluster.\n\n"
              << "  Node:     " << cli::Bold(nodeID) << " (" << cli::Green("follower") << ")\n"
              << "  Leader:   " << leader << "\n"
              << fmt::format("  Resources: {} CPU, {} MB RAM\n", res.CPUCores, res.MemoryMB) << "\n"
              << "  State will sync with leader automatically.\n";
}

// Keeps the last 8 characters, so a text ending in 13:07:09 gives "13:07:09", in UTC. The layout
// must end in the time of day and be at least 8 characters long, or the subtraction would wrap and
// substr would throw.
std::string clockOf(const time::Time& t) {
    std::string s = time::format(time::utc(t), time::Layout::DateTimeSeconds);
    return s.substr(s.size() - 8);
}

void nativeClusterStatusRun(cli::Context&) {
    // No record is a normal answer and ends the command without an error. A record that cannot be
    // read is not caught, so the command fails instead of claiming there is no cluster.
    std::optional<ClusterConfig> member = cluster::loadMembership();
    if (!member) {
        cli::out() << "No cluster configured on this node.\n"
                  << "  Initialize with: " << cli::Cyan("zaro cluster init --name <name>") << "\n"
                  << "  Or join with:    " << cli::Cyan("zaro cluster join <leader-ip>") << "\n";
        return;
    }
    const ClusterConfig& cfg = *member;
    ClusterState state = withContext("failed to load cluster state", [] { return told(cluster::LoadState()); });
    // The names bind by position, so they must follow the member order of what totals returns.
    // Swapping two numeric members there would still compile and show wrong figures here.
    const auto [healthy, cpuUsed, cpuTotal, memUsed, memTotal, running] = cluster::totals(state);
    cli::out() << cli::Bold("=== Zaro Cluster Status ===") << "\n\n"
              << "  Cluster:    " << cli::Bold(state.Name) << " (" << cli::Dim(first12(cfg.ClusterID) + "...") << ")\n"
              << "  This Node:  " << cli::Bold(cfg.NodeID) << "\n"
              << "  Leader:     " << cli::Bold(state.LeaderID) << "\n\n"
              << cli::Bold("  Resources:") << "\n"
              << fmt::format("    Nodes:      {} total, ", state.Nodes.size()) << cli::Green(std::to_string(healthy))
              << " healthy\n"
              << fmt::format("    CPU:        {} / {} cores allocated\n", cpuUsed, cpuTotal)
              << fmt::format("    Memory:     {} / {} MB allocated\n", memUsed, memTotal)
              << fmt::format("    Workloads:  {} running\n", running) << "\n";
    if (state.Assignments.empty()) return;
    cli::out() << cli::Bold("  Workload Assignments:") << "\n" << std::flush;
    std::vector<cli::Row> rows;
    rows.reserve(state.Assignments.size());
    for (const auto& [id, a] : state.Assignments) {
        // The cells must keep the order of the headings passed to PrintTable below.
        rows.push_back({a.WorkloadName, a.NodeID, std::to_string(a.Resources.CPUCores),
                        std::to_string(a.Resources.MemoryMB) + "MB", cli::ColorStatus(a.Status),
                        clockOf(a.AssignedAt)});
    }
    cli::PrintTable({"WORKLOAD", "NODE", "CPU", "MEMORY", "STATUS", "ASSIGNED"}, rows);
}

// Removes this node's cluster files even when they are damaged. The record is read just to name
// the cluster being left; reading it is not a condition for the removal.
void nativeClusterLeaveRun(cli::Context&) {
    exec::RequireRoot();
    UniqueFd lock = cluster::lockCluster();
    // Leaving removes every cluster file, so a membership record that cannot
    // be read, or a state file left without one, is removed too, named first.
    std::optional<ClusterConfig> cfg;
    // Doubles as a flag. A readable record leaves it empty, and an unreadable one fills it with
    // the loader's message. With no record at all, the state file decides between "Not part of a
    // cluster" and a warning followed by removal.
    std::string damage;
    try {
        cfg = cluster::loadMembership();
    } catch (const std::exception& e) {
        damage = e.what();
    }
    if (!cfg && damage.empty()) {
        if (!cluster::stateFileExists()) {
            cli::out() << "Not part of a cluster.\n";
            return;
        }
        damage = fmt::format("cluster state {} exists without a membership record",
                             fs::join(cluster::kClusterDir, cluster::kStateFile));
    }
    if (!damage.empty()) cli::out() << "  Warning: " << text::escapeControls(damage) << "\n";
    cli::out() << "Leaving cluster " << (cfg ? first12(cfg->ClusterID) : std::string("(unknown)")) << "...\n"
              << std::flush;
    // A tree that stays would keep this node a member: that is a failure.
    withContext("failed to remove cluster state", [] { fs::removeTree(cluster::kClusterDir); });
    cli::out() << "  " << cli::checkMark() << " Left cluster. Local state removed.\n";
}

// Places one workload on a node the scheduler picks. The request is complete before Schedule sees
// it, and the chosen node is entered into the assignment before the state takes it in.
void nativeClusterScheduleRun(cli::Context& ctx) {
    UniqueFd lock = cluster::lockCluster();
    ClusterState state = loadForChange();
    cluster::WorkloadAssignment a;
    a.WorkloadID = ctx.args[0];
    a.WorkloadName = ctx.args[0];
    a.Status = "pending";
    // Zero passes the flag check and means the default, so `--cpu 0 --memory 0` asks for 1 core
    // and 256 MB, the same as giving neither flag.
    a.Resources.CPUCores = ctx.integer("cpu") == 0 ? 1 : ctx.integer("cpu");
    a.Resources.MemoryMB = ctx.integer("memory") == 0 ? 256 : ctx.integer("memory");
    std::string nodeID = withContext("scheduling failed", [&] { return cluster::Scheduler(state).Schedule(a); });
    a.NodeID = nodeID;
    a.Status = "scheduled";
    withContext("assignment failed", [&] { state.AssignWorkload(a); });
    // Up to here the placement exists in memory alone; the success line waits until the save has
    // worked.
    withContext("failed to save state", [&] { cluster::SaveState(state); });
    cli::print("  {} Scheduled {} on node {} ({} CPU, {} MB)\n", cli::checkMark(), cli::Bold(a.WorkloadID),
               cli::Bold(nodeID), a.Resources.CPUCores, a.Resources.MemoryMB);
}

// Moves a node's workloads elsewhere, all or nothing as far as the file goes: any drain error
// throws before SaveState, so moves already made in memory are dropped.
void nativeClusterNodeDrainRun(cli::Context& ctx) {
    exec::RequireRoot();
    UniqueFd lock = cluster::lockCluster();
    ClusterState state = loadForChange();
    const std::string& nodeID = ctx.args[0];
    cli::out() << "Draining node: " << cli::Bold(nodeID) << "\n\n" << std::flush;
    cluster::Scheduler scheduler(state);
    cluster::DrainResult r = cluster::DrainNode(state, scheduler, nodeID);
    // Checked before the moves are listed, so no "Rescheduled" line is printed for a move that
    // will not be saved.
    if (r.error) throw Error::wrap("drain failed", *r.error);
    for (const std::string& line : r.moved) cli::out() << "  " << cli::checkMark() << " Rescheduled: " << line << "\n";
    if (r.moved.empty()) cli::out() << "  No workloads to drain.\n";
    withContext("failed to save state", [&] { cluster::SaveState(state); });
    cli::out() << "\n  " << cli::checkMark() << " Node " << nodeID << " drained.\n";
}

// Drains as far as possible and then removes the node. Unlike the drain command it goes on after a
// drain error, since the node is to go either way.
void nativeClusterNodeRemoveRun(cli::Context& ctx) {
    exec::RequireRoot();
    UniqueFd lock = cluster::lockCluster();
    ClusterState state = loadForChange();
    const std::string& nodeID = ctx.args[0];
    cluster::Scheduler scheduler(state);
    cluster::DrainResult r = cluster::DrainNode(state, scheduler, nodeID);
    // A warning and not an exception: the moves that did succeed are kept and saved together with
    // the removal.
    if (r.error) cli::out() << "  Warning: drain incomplete: " << r.error->what() << "\n";
    for (const std::string& line : r.moved) cli::out() << "  Rescheduled: " << line << "\n";
    cli::out() << std::flush;
    // Comes after the drain, which needs the node and its placements still in the state.
    withContext("failed to remove node", [&] { state.RemoveNode(nodeID); });
    // Their records stay; name them, so nobody takes them for running elsewhere.
    const std::set<std::string>& left = state.assignedTo(nodeID);
    if (!left.empty()) {
        cli::out() << "  Warning: workloads still placed on removed node " << nodeID << ": "
                  << text::join(std::vector<std::string>(left.begin(), left.end()), ", ") << "\n";
    }
    // Saved even if some workloads are still placed on the removed node; the warning above is then
    // the notice of it.
    withContext("failed to save state", [&] { cluster::SaveState(state); });
    cli::out() << "  " << cli::checkMark() << " Node " << nodeID << " removed from cluster.\n";
}

}  // namespace

// Finds the group or creates it, so callers can ask for it in any order and share one "cluster"
// command. The persistent flags are added just on creation, which keeps a second call from
// registering them twice.
cli::Command& clusterGroup(cli::Command& root) {
    if (cli::Command* c = root.find("cluster")) return *c;
    auto& group = root.add({.use = "cluster", .shortText = "Manage clusters and nodes"});
    group.persistentFlags().String("cluster", 0, "default", "Cluster name");
    group.persistentFlags().String("kubeconfig", 0, "", "Path to kubeconfig");
    return group;
}

// Works like clusterGroup one level down, and creates the parent first if needed.
cli::Command& clusterNodeGroup(cli::Command& root) {
    cli::Command& group = clusterGroup(root);
    if (cli::Command* c = group.find("node")) return *c;
    return group.add({.use = "node", .shortText = "Manage cluster nodes"});
}

// Ties each handler to its command. The flag names given here must match the strings the handlers
// look up, such as "name", "single", "cpu" and "memory"; the compiler does not check that.
void addClusterCommands(cli::Command& root) {
    cli::Command& group = clusterGroup(root);
    auto& init = group.add({.use = "init",
                            .shortText = "Initialize a new cluster on this node",
                            .run = nativeClusterInitRun});
    init.flags().String("name", 0, "default", "Cluster name");
    init.flags().Bool("single", 0, false, "Single-node mode (no Raft consensus)");

    auto& join = group.add({.use = "join <leader-address>",
                            .shortText = "Join an existing cluster",
                            .args = cli::exactArgs(1),
                            .run = nativeClusterJoinRun});
    // The empty default lets the handler tell "not given" apart and use the host name.
    join.flags().String("name", 0, "", "Node name (default: hostname)");

    group.add({.use = "status", .shortText = "Show cluster status overview", .run = nativeClusterStatusRun});
    group.add({.use = "leave", .shortText = "Leave the cluster gracefully", .run = nativeClusterLeaveRun});

    auto& schedule = group.add({.use = "schedule <workload>",
                                .shortText = "Schedule a workload on the cluster",
                                .args = cli::exactArgs(1),
                                .run = nativeClusterScheduleRun});
    // Negative numbers are refused by kNonNegative. Zero gets through, and the handler turns it
    // into the default.
    schedule.flags().Int("memory", 0, 256, "Memory in MB", cli::kNonNegative);
    schedule.flags().Int("cpu", 0, 1, "CPU cores", cli::kNonNegative);
    schedule.flags().StringList("label", 0, {}, "Node label constraints (key=value)");

    // drain and remove belong to `zaro cluster node`, so they are added to that subgroup and not
    // to the cluster group itself.
    cli::Command& node = clusterNodeGroup(root);
    node.add({.use = "drain <node-name>",
              .shortText = "Drain workloads from a node for maintenance",
              .args = cli::exactArgs(1),
              .run = nativeClusterNodeDrainRun});
    node.add({.use = "remove <node-name>",
              .aliases = {"rm"},
              .shortText = "Remove a node from the cluster",
              .args = cli::exactArgs(1),
              .run = nativeClusterNodeRemoveRun});
}

}  // namespace zaro::cmd
