/*
 * Keeps the tables of a cluster's nodes and of the workloads placed on them, picks a node for each
 * new workload, and stores the state and this host's cluster config as JSON files. Placement takes
 * two steps: Schedule only reads the state and names a node, then AssignWorkload records the
 * choice and raises that node's allocation. The assignments, the nodes' allocated figures and the
 * by-node index describe the same placements, so a change to one has to reach the others. Loading
 * decodes node by node, moves records it cannot use out of the scheduler's sight, and rebuilds the
 * index, which is not stored. Saving writes those records back beside the good ones. Load and save
 * take no lock of their own; lockCluster is a separate call.
 */
#include "cluster/cluster.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::cluster {

namespace {

// One empty set that lives as long as the program, so assignedTo can return a reference even for a
// node the index does not hold.
const std::set<std::string>& noWorkloads() {
    static const std::set<std::string> kEmpty;
    return kEmpty;
}

Error nodeNotFound(const std::string& id) { return Error(fmt::format("node {} not found", text::quote(id))); }

// figure += amount, refused when the sum leaves 64 bits.
void addChecked(int64_t& figure, int64_t amount, const char* what) {
    // The builtin stores the wrapped sum in figure even when it reports overflow, so after a throw
    // the figure is spoiled. Pass a copy, or a total that is dropped on failure.
    if (__builtin_add_overflow(figure, amount, &figure))
        throw Error(fmt::format("{} out of range: the sum leaves 64 bits", what));
}

// Stops at zero: taking 512 from 300 leaves 0. Allocated figures come from the state file and need
// not match the assignments, and a negative allocation would read as extra free capacity.
void subtractClamped(int64_t& figure, int64_t amount) {
    figure -= amount;
    if (figure < 0) figure = 0;
}

}  // namespace

// ---- the node and assignment tables ----

ClusterState NewClusterState(const std::string& id, const std::string& name) {
    ClusterState s;
    s.ClusterID = id;
    s.Name = name;
    s.CreatedAt = time::nowUTC();
    return s;
}

// Joins a node as healthy, with both times set to the same instant; whatever the caller put in
// those three fields is overwritten.
void ClusterState::AddNode(Node node) {
    // All three tables are checked because encodeState writes them into the one "nodes" member,
    // where an id can stand only once. A node that was skipped on load therefore still holds its
    // id until it is removed.
    if (Nodes.count(node.ID) || SetAside.count(node.ID) || Unreadable.count(node.ID))
        throw Error(fmt::format("node {} already exists", text::quote(node.ID)));
    time::Time now = time::nowUTC();
    node.JoinedAt = now;
    node.LastHeartbeat = now;
    node.Status = kStatusHealthy;
    // The key is copied out first, since the node it comes from is moved away in the same call.
    std::string id = node.ID;
    Nodes.emplace(std::move(id), std::move(node));
    Version++;
}

// Also the way to get rid of a record that was skipped on load. The erases stop at the first table
// that held the id. Assignments naming the node are left as they are; release copes with a node
// that is gone.
void ClusterState::RemoveNode(const std::string& id) {
    if (!Nodes.erase(id) && !SetAside.erase(id) && !Unreadable.erase(id)) throw nodeNotFound(id);
    Version++;
}

// Replaces the node's capacity as a whole but leaves Allocated alone, which only placements
// change. Version is not raised, so it does not count heartbeats.
void ClusterState::UpdateHeartbeat(const std::string& id, const NodeResources& res) {
    auto it = Nodes.find(id);
    if (it == Nodes.end()) throw nodeNotFound(id);
    it->second.LastHeartbeat = time::nowUTC();
    it->second.Resources = res;
    it->second.Status = kStatusHealthy;
}

// Null for an unknown id and also for a node in SetAside or Unreadable. The pointer leads into the
// table itself, so it must not be used after that node is removed.
const Node* ClusterState::GetNode(const std::string& id) const {
    auto it = Nodes.find(id);
    return it == Nodes.end() ? nullptr : &it->second;
}

std::vector<Node> ClusterState::ListNodes() const {
    std::vector<Node> out;
    out.reserve(Nodes.size());
    for (const auto& [id, n] : Nodes) out.push_back(n);
    return out;
}

std::vector<Node> ClusterState::HealthyNodes() const {
    std::vector<Node> out;
    for (const auto& [id, n] : Nodes) {
        if (n.Status == kStatusHealthy) out.push_back(n);
    }
    return out;
}

// Undoes what a placement added to its node and to the index. It does not touch Assignments, which
// the callers handle, and it uses a.WorkloadID to find the index entry, so callers first set that
// to the table's key. A node that no longer exists is passed over, and the index is still put
// right.
void ClusterState::release(const WorkloadAssignment& a) {
    auto n = Nodes.find(a.NodeID);
    if (n != Nodes.end()) {
        subtractClamped(n->second.Allocated.CPUCores, a.Resources.CPUCores);
        subtractClamped(n->second.Allocated.MemoryMB, a.Resources.MemoryMB);
        subtractClamped(n->second.Allocated.Containers, 1);
    }
    auto idx = byNode_.find(a.NodeID);
    if (idx != byNode_.end()) {
        idx->second.erase(a.WorkloadID);
        // An emptied set is dropped, so the index holds only nodes with at least one workload.
        // References handed out by assignedTo end here.
        if (idx->second.empty()) byNode_.erase(idx);
    }
}

// Places a workload, or moves it if it is already placed. It checks that the node exists and that
// the sums fit, not that the node is healthy or has room; that is Schedule's part.
void ClusterState::AssignWorkload(WorkloadAssignment a) {
    auto n = Nodes.find(a.NodeID);
    if (n == Nodes.end()) throw nodeNotFound(a.NodeID);
    // Checked before anything changes; releasing an earlier placement only lowers the figures.
    NodeResources allocated = n->second.Allocated;
    // Run on the copy, so a refusal leaves the node's real figures untouched. For a workload
    // placed again on the same node, the old share is still counted at this point.
    addChecked(allocated.CPUCores, a.Resources.CPUCores, "allocated CPU cores");
    addChecked(allocated.MemoryMB, a.Resources.MemoryMB, "allocated memory");
    addChecked(allocated.Containers, 1, "allocated containers");
    auto earlier = Assignments.find(a.WorkloadID);
    if (earlier != Assignments.end()) {
        WorkloadAssignment old = earlier->second;
        // The stored record's own id may differ from its key in an edited file; the index is built
        // from keys, so the key is what release needs.
        old.WorkloadID = earlier->first;
        release(old);
    }
    n->second.Allocated.CPUCores += a.Resources.CPUCores;
    n->second.Allocated.MemoryMB += a.Resources.MemoryMB;
    n->second.Allocated.Containers += 1;
    a.AssignedAt = time::nowUTC();
    // Must come before the record is moved into the table below, which empties these strings.
    byNode_[a.NodeID].insert(a.WorkloadID);
    std::string id = a.WorkloadID;
    Assignments.insert_or_assign(std::move(id), std::move(a));
    Version++;
}

void ClusterState::UnassignWorkload(const std::string& workloadID) {
    auto it = Assignments.find(workloadID);
    if (it == Assignments.end()) throw Error(fmt::format("workload {} not assigned", text::quote(workloadID)));
    // The record is taken out before its entry is erased, because release still needs the node and
    // the amounts.
    WorkloadAssignment a = std::move(it->second);
    a.WorkloadID = workloadID;
    Assignments.erase(it);
    release(a);
    Version++;
}

// Returns the live index entry, not a copy. Unassigning changes that set and may destroy it, so a
// caller that does so while looping must copy the ids first, as DrainNode does.
const std::set<std::string>& ClusterState::assignedTo(const std::string& nodeID) const {
    auto it = byNode_.find(nodeID);
    return it == byNode_.end() ? noWorkloads() : it->second;
}

// Needed whenever Assignments was filled by something other than AssignWorkload, as decodeState
// does; until then assignedTo finds nothing for those workloads.
void ClusterState::reindex() {
    byNode_.clear();
    // The table's key is the workload's id, whatever an edited record says.
    for (const auto& [id, a] : Assignments) byNode_[a.NodeID].insert(id);
}

// ---- the scheduler ----

std::vector<const Node*> Scheduler::filterCandidates(const WorkloadAssignment& a) const {
    const ScheduleConstraints& c = a.Constraints;
    // The nodes holding a workload this one must not share a node with: one
    // lookup per named workload, not a pass over every assignment per node.
    std::set<std::string> shunned;
    // A named workload that is not placed anywhere rules out no node. The check runs one way: only
    // the list of the workload being placed is read, not the lists of those already there.
    for (const std::string& other : c.AntiAffinity) {
        auto it = state_.Assignments.find(other);
        if (it != state_.Assignments.end()) shunned.insert(it->second.NodeID);
    }
    std::vector<const Node*> out;
    for (const auto& [id, n] : state_.Nodes) {
        if (n.Status != kStatusHealthy) continue;
        // An exact fit passes: with 8192 MB in total and 6144 allocated, 2048 are free, and a
        // request for 2048 is accepted while 2049 is not.
        if (n.Resources.MemoryMB - n.Allocated.MemoryMB < a.Resources.MemoryMB) continue;
        if (n.Resources.CPUCores - n.Allocated.CPUCores < a.Resources.CPUCores) continue;
        bool labelsOK = true;
        // Every required label must be present with the same value; one miss rules the node out.
        for (const auto& [k, v] : c.NodeLabels) {
            auto l = n.Labels.find(k);
            if (l == n.Labels.end() || l->second != v) {
                labelsOK = false;
                break;
            }
        }
        if (!labelsOK) continue;
        if (!shunned.empty() && shunned.count(id)) continue;
        if (!c.Zone.empty()) {
            // Only a different zone label rules a node out; a node with no zone label stays a
            // candidate.
            auto z = n.Labels.find("zone");
            if (z != n.Labels.end() && z->second != c.Zone) continue;
        }
        out.push_back(&n);
    }
    return out;
}

// Rates how full the node would be with the workload on it, so the fuller node wins and workloads
// are packed together. Take 2048 of 8192 MB and 2 of 8 cores in use, and a request for 2048 MB and
// 2 cores: memory gives 0.5 * 0.6 = 0.3, cores give 0.5 * 0.3 = 0.15, in all 0.45.
double Scheduler::scoreNode(const Node& n, const WorkloadAssignment& a) const {
    // Guards the division by total memory below. Such a node can still be chosen for a request of
    // 0 MB, with the lowest score.
    if (n.Resources.MemoryMB == 0) return 0;
    double cpuShare = 0;
    // Without a core to divide by, the CPU part counts as 0 and memory alone decides.
    if (n.Resources.CPUCores >= 1) {
        cpuShare = double(n.Allocated.CPUCores + a.Resources.CPUCores) / double(n.Resources.CPUCores);
    }
    double score =
        double(n.Allocated.MemoryMB + a.Resources.MemoryMB) / double(n.Resources.MemoryMB) * 0.6 + 0.3 * cpuShare;
    const auto& prefer = a.Constraints.PreferLabels;
    if (!prefer.empty()) {
        // Preferred labels add at most 0.1, shared evenly: one match out of two adds 0.05. They
        // tip the choice between nodes of similar load but never rule one out.
        int matched = 0;
        for (const auto& [k, v] : prefer) {
            auto l = n.Labels.find(k);
            if (l != n.Labels.end() && l->second == v) matched++;
        }
        score = double(matched) * 0.1 / double(prefer.size()) + score;
    }
    return score;
}

// Returns the id of the chosen node and changes nothing; the capacity is not reserved until the
// caller passes the result to AssignWorkload. Throws when no node will do.
std::string Scheduler::Schedule(const WorkloadAssignment& a) const {
    // A negative request would pass every capacity check and, once assigned,
    // lower the node's allocation: capacity that does not exist.
    auto refuseNegative = [&a](const char* what, int64_t amount) {
        if (amount < 0) {
            throw Error(fmt::format("invalid request for workload {}: {} must not be negative (got {})",
                                    text::quote(a.WorkloadID), what, amount));
        }
    };
    refuseNegative("CPU cores", a.Resources.CPUCores);
    refuseNegative("memory", a.Resources.MemoryMB);
    const std::string& pin = a.Constraints.PinToNode;
    if (!pin.empty()) {
        // A pin goes ahead of the candidate filter: the node must exist and be healthy, but
        // capacity, labels, zone and anti-affinity are not looked at.
        const Node* n = state_.GetNode(pin);
        if (!n) throw Error(fmt::format("pinned node {} not found", text::quote(pin)));
        if (n->Status != kStatusHealthy) throw Error(fmt::format("pinned node {} is {}", text::quote(pin), n->Status));
        return pin;
    }
    std::vector<const Node*> candidates = filterCandidates(a);
    if (candidates.empty()) {
        throw Error(fmt::format("no eligible nodes found for workload {} (need {}MB RAM, {} CPU)",
                                text::quote(a.WorkloadID), a.Resources.MemoryMB, a.Resources.CPUCores));
    }
    // Ties keep the first in node table order (ascending id).
    const Node* best = nullptr;
    // Below the lowest score of an ordinary node, so a candidate that scores 0 can still be
    // chosen.
    double bestScore = -1;
    for (const Node* n : candidates) {
        double s = scoreNode(*n, a);
        if (s > bestScore) {
            bestScore = s;
            best = n;
        }
    }
    if (!best) throw Error("no suitable node found");
    return best->ID;
}

// Moves workloads off a node one by one and reports failure in the result instead of throwing for
// a failed move. It stops at the first one that cannot move: those listed in moved stay on their
// new nodes, the rest stay here, and the node remains draining. A workload pinned to this node
// stops the drain, since Schedule refuses a pin to a node that is not healthy.
DrainResult DrainNode(ClusterState& state, const Scheduler& scheduler, const std::string& nodeID) {
    DrainResult r;
    auto n = state.Nodes.find(nodeID);
    if (n == state.Nodes.end()) {
        r.error = nodeNotFound(nodeID);
        return r;
    }
    // Set before the first Schedule call, so a scheduler that reads this same state cannot pick
    // the node being emptied.
    n->second.Status = kStatusDraining;
    const std::set<std::string>& placed = state.assignedTo(nodeID);
    // A copy of the ids, because each unassignment below erases from the set that placed refers
    // to.
    std::vector<std::string> ids(placed.begin(), placed.end());
    for (const std::string& id : ids) {
        WorkloadAssignment a = state.Assignments.at(id);
        // Keeps the old node and time for the way back, as a.NodeID is overwritten with the
        // target.
        const WorkloadAssignment before = a;
        try {
            state.UnassignWorkload(id);
        } catch (const std::exception& e) {
            r.error = Error::wrap("failed to unassign " + id, e);
            return r;
        }
        std::optional<Error> failure;
        std::string target;
        try {
            target = scheduler.Schedule(a);
        } catch (const std::exception& e) {
            failure = Error::wrap("failed to reschedule " + id, e);
        }
        if (!failure) {
            a.NodeID = target;
            try {
                state.AssignWorkload(a);
            } catch (const std::exception& e) {
                failure = Error::wrap(fmt::format("failed to assign {} to {}", id, target), e);
            }
        }
        if (failure) {
            // Put the workload back where it was rather than leave it placed
            // nowhere: its node still exists (it is only draining).
            state.AssignWorkload(before);
            // AssignWorkload stamps the current time; the workload never really moved, so its
            // earlier time is restored. Version still rises by two, once for the removal and once
            // for the return.
            state.Assignments.at(id).AssignedAt = before.AssignedAt;
            r.error = std::move(failure);
            return r;
        }
        r.moved.push_back(id + " → " + target);
    }
    return r;
}

// ---- this host's capacity ----

NodeResources DetectResources(const std::string& procDir) {
    NodeResources r;
    r.CPUCores = 0;
    try {
        std::string cpuinfo = fs::readFileCapped(fs::join(procDir, "cpuinfo"), fs::kMaxKernelFile);
        for (std::string_view line : text::split(cpuinfo, "\n")) {
            // Counts one core for each line that begins with "processor", which is nine letters;
            // the length test asks for something after them.
            if (line.size() > 9 && line.starts_with("processor")) r.CPUCores++;
        }
    } catch (const std::exception&) {
        // No readable cpuinfo: one core is assumed below.
    }
    // Also covers a file that was read but has no such line, so the count is at least 1.
    if (r.CPUCores == 0) r.CPUCores = 1;

    // Stands when meminfo cannot be read or has no MemTotal line.
    r.MemoryMB = 512;
    try {
        std::string meminfo = fs::readFileCapped(fs::join(procDir, "meminfo"), fs::kMaxKernelFile);
        for (std::string_view line : text::split(meminfo, "\n")) {
            if (line.size() <= 8 || !line.starts_with("MemTotal")) continue;
            // "MemTotal: %d kB", a run of blanks wherever the pattern has one.
            int64_t kb = 0;
            std::string_view rest = line.substr(8);
            if (rest.starts_with(":")) {
                rest.remove_prefix(1);
                while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
                bool negative = false;
                if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
                    negative = rest[0] == '-';
                    rest.remove_prefix(1);
                }
                std::size_t digits = 0;
                // Stopping at 18 digits keeps the number below 10^18, well within 64 bits, however
                // long the run of digits is.
                while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 18) {
                    kb = kb * 10 + (rest[digits] - '0');
                    digits++;
                }
                if (digits == 0) kb = 0;
                if (negative) kb = -kb;
            }
            // From kB to MB, rounded down: "MemTotal: 16384000 kB" gives 16000. A MemTotal line
            // without a number gives 0 here, not the 512 assumed above.
            r.MemoryMB = kb / 1024;
            break;
        }
    } catch (const std::exception&) {
        // No readable meminfo: the 512 MB assumed above stand.
    }
    // Disk and the container limit are fixed figures, not measured on this host.
    r.DiskMB = 10240;
    r.Containers = 0;
    r.MaxContainers = 500;
    return r;
}

// ---- JSON ----

namespace {

using json::Empty;

// Used for both a node's capacity and its allocation. Being constinit, the records are initialised
// before any code runs at start-up, so one table can refer to another without depending on order.
constinit const json::Record<NodeResources> kClusterNodeResources([] {
    return json::Record<NodeResources>::table({
        {"cpu_cores", &NodeResources::CPUCores},
        {"memory_mb", &NodeResources::MemoryMB},
        {"disk_mb", &NodeResources::DiskMB},
        {"containers", &NodeResources::Containers},
        {"max_containers", &NodeResources::MaxContainers, Empty::Omit},
    });
});

constinit const json::Record<Node> kClusterNode("node", [] {
    return json::Record<Node>::table({
        {"id", &Node::ID},
        {"name", &Node::Name},
        {"mesh_ip", &Node::MeshIP},
        {"endpoint", &Node::Endpoint},
        {"role", &Node::Role},
        {"status", &Node::Status},
        {"labels", &Node::Labels, Empty::Omit},
        {"resources", &Node::Resources, kClusterNodeResources},
        {"allocated", &Node::Allocated, kClusterNodeResources},
        {"joined_at", &Node::JoinedAt, json::utcTime},
        {"last_heartbeat", &Node::LastHeartbeat, json::utcTime},
        {"version", &Node::Version, Empty::Omit},
    });
});

// The nodes member: each node read on its own, so one whose record cannot
// be read is set aside by name (kept as it stands, with a warning) and the
// others are read; written back with the others, in name order.
void addClusterNode(ClusterState& s, const std::string& name, const nlohmann::json& e) {
    // Decoding comes first, so a record that throws has changed neither table yet.
    try {
        Node n = kClusterNode.decode(e);
        // Keeps a name in just one of the two tables. If the file repeats a name, its last entry
        // counts, readable or not.
        s.Unreadable.erase(name);
        s.Nodes.insert_or_assign(name, std::move(n));
    } catch (const std::exception& err) {
        s.Warnings.push_back(fmt::format("node {} skipped: {}", text::quote(name), err.what()));
        s.Nodes.erase(name);
        // The raw value is kept so that the next save writes it back instead of losing the node.
        s.Unreadable.insert_or_assign(name, Value::fromJson(e));
    }
}

// In name order, as a map of the two would be.
template <typename Readable, typename Kept>
void eachClusterNode(const ClusterState& s, const Readable& readable, const Kept& kept) {
    // Merges two sorted tables by always taking the smaller name: nodes a and c with an unreadable
    // b come out as a, b, c. When one table runs out, the rest of the other follows.
    auto n = s.Nodes.begin();
    auto u = s.Unreadable.begin();
    while (n != s.Nodes.end() || u != s.Unreadable.end()) {
        if (u == s.Unreadable.end() || (n != s.Nodes.end() && n->first < u->first)) {
            readable(n->first, n->second);
            ++n;
        } else {
            kept(u->first, u->second);
            ++u;
        }
    }
}

// Starts from the ordinary map field and replaces its hooks, so that both ways of reading go
// through addClusterNode and both ways of writing go through eachClusterNode. A change to how
// nodes are stored has to be made in both members of each pair.
json::Field<ClusterState> clusterNodesField() {
    using F = json::Field<ClusterState>;
    F f("nodes", &ClusterState::Nodes, kClusterNode);
    f.addEntry = [](const F&, ClusterState& s, const std::string& name, const nlohmann::json& e) {
        addClusterNode(s, name, e);
    };
    f.read = [](const F&, ClusterState& s, const nlohmann::json& o) {
        // What a streaming parse took out already stands there as discarded.
        if (const nlohmann::json* d = json::Reader::object(o, "nodes"))
            for (const auto& [name, e] : d->items())
                if (!e.is_discarded()) addClusterNode(s, name, e);
    };
    // Unreadable nodes count too: a state that has nothing else still has nodes to write.
    f.isEmpty = [](const F&, const ClusterState& s) { return s.Nodes.empty() && s.Unreadable.empty(); };
    f.write = [](const F&, const ClusterState& s) {
        Value v = Value::object();
        eachClusterNode(
            s, [&v](const std::string& name, const Node& n) { v.append(name, kClusterNode.encode(n)); },
            [&v](const std::string& name, const Value& raw) { v.append(name, raw); });
        return v;
    };
    // The text form of write, put straight into out without building a Value for the whole table.
    // Entries sit one level inside the block, hence depth + 1.
    f.append = [](const F&, std::string& out, const ClusterState& s, int indent, int depth) {
        json::BlockWriter block(out, indent, depth, '{');
        eachClusterNode(
            s,
            [&](const std::string& name, const Node& n) {
                block.key(name);
                kClusterNode.append(out, n, indent, depth + 1);
            },
            [&](const std::string& name, const Value& raw) {
                block.key(name);
                json::appendDump(out, raw, indent, depth + 1);
            });
        block.close();
    };
    return f;
}

constinit const json::Record<WorkloadResources> kClusterWorkloadResources([] {
    return json::Record<WorkloadResources>::table({
        {"cpu_cores", &WorkloadResources::CPUCores},
        {"memory_mb", &WorkloadResources::MemoryMB},
        {"disk_mb", &WorkloadResources::DiskMB, Empty::Omit},
    });
});

constinit const json::Record<ScheduleConstraints> kClusterConstraints([] {
    return json::Record<ScheduleConstraints>::table({
        {"node_labels", &ScheduleConstraints::NodeLabels, Empty::Omit},
        {"prefer_labels", &ScheduleConstraints::PreferLabels, Empty::Omit},
        {"anti_affinity", &ScheduleConstraints::AntiAffinity, Empty::Omit},
        {"pin_to_node", &ScheduleConstraints::PinToNode, Empty::Omit},
        {"zone", &ScheduleConstraints::Zone, Empty::Omit},
    });
});

constinit const json::Record<WorkloadAssignment> kClusterAssignment("assignment", [] {
    return json::Record<WorkloadAssignment>::table({
        {"workload_id", &WorkloadAssignment::WorkloadID},
        {"workload_name", &WorkloadAssignment::WorkloadName},
        {"node_id", &WorkloadAssignment::NodeID},
        {"status", &WorkloadAssignment::Status},
        {"resources", &WorkloadAssignment::Resources, kClusterWorkloadResources},
        {"constraints", &WorkloadAssignment::Constraints, kClusterConstraints},
        {"assigned_at", &WorkloadAssignment::AssignedAt, json::utcTime},
        {"started_at", &WorkloadAssignment::StartedAt, json::utcTime},
    });
});

// Nodes and assignments are written and read one record at a time (see
// json::Record::append and parse): a state as large as its file never
// stands in memory a second time as a tree of values.
constinit const json::Record<ClusterState> kClusterState("cluster state", [] {
    return json::Record<ClusterState>::table({
        {"cluster_id", &ClusterState::ClusterID},
        {"name", &ClusterState::Name},
        {"created_at", &ClusterState::CreatedAt, json::utcTime},
        clusterNodesField(),
        {"assignments", &ClusterState::Assignments, kClusterAssignment},
        {"leader_id", &ClusterState::LeaderID},
        {"term", &ClusterState::Term},
        {"version", &ClusterState::Version},
    });
});

constinit const json::Record<ClusterConfig> kClusterConfig("cluster config", [] {
    return json::Record<ClusterConfig>::table({
        {"cluster_id", &ClusterConfig::ClusterID},
        {"node_id", &ClusterConfig::NodeID},
        {"node_name", &ClusterConfig::NodeName},
        {"raft_port", &ClusterConfig::RaftPort},
        {"rpc_port", &ClusterConfig::RPCPort},
        {"leader_addr", &ClusterConfig::LeaderAddr, Empty::Omit},
        {"mesh_enabled", &ClusterConfig::MeshEnabled},
    });
});

std::string statePath(const std::string& dir) { return fs::join(dir, kStateFile); }
std::string configPath(const std::string& dir) { return fs::join(dir, kConfigFile); }

// Far above any real cluster (100,000 assignments take about 50 MB).
constexpr std::size_t kMaxStateBytes = 512u << 20;
// 1 MiB, the limit for both ways of loading the config.
constexpr std::size_t kMaxConfigBytes = 1u << 20;

}  // namespace

// Puts the nodes decodeState set aside back among the others, so a load followed by a save does
// not drop them. The whole state is copied only when there are such nodes; the caller's state
// keeps them apart.
std::string encodeState(const ClusterState& s) {
    if (s.SetAside.empty()) return kClusterState.dump(s);
    ClusterState whole = s;
    whole.Nodes.insert(s.SetAside.begin(), s.SetAside.end());
    return kClusterState.dump(whole);
}

// Describes the first figure that is out of bounds, such as "allocated.cpu_cores -1 is negative",
// or returns empty text when all are within 0 to kMaxFigure. The scheduler counts on this: with
// both sides non-negative, total minus allocated cannot overflow.
std::string figureFault(const Node& n) {
    const std::pair<const char*, const NodeResources*> sides[] = {{"", &n.Resources}, {"allocated.", &n.Allocated}};
    for (const auto& [prefix, r] : sides) {
        const std::pair<const char*, int64_t> figures[] = {{"cpu_cores", r->CPUCores},
                                                           {"memory_mb", r->MemoryMB},
                                                           {"disk_mb", r->DiskMB},
                                                           {"containers", r->Containers},
                                                           {"max_containers", r->MaxContainers}};
        for (const auto& [key, v] : figures) {
            if (v < 0) return fmt::format("{}{} {} is negative", prefix, key, v);
            if (v > kMaxFigure) return fmt::format("{}{} {} is out of range", prefix, key, v);
        }
    }
    return "";
}

// Two kinds of bad node come out of this: those that did not decode are already in Unreadable as
// raw values, and those that decoded but cannot be used go to SetAside here. Each leaves a warning
// and the load goes on; a fault elsewhere in the state can still throw.
ClusterState decodeState(const std::string& text) {
    ClusterState s = kClusterState.parse(text);
    for (auto it = s.Nodes.begin(); it != s.Nodes.end();) {
        // The scheduler names a node by its id and the table finds it by its
        // key: a record whose two differ would be chosen and then not found.
        std::string why = it->second.ID != it->first
                                  ? fmt::format("its id {} differs from its key", text::quote(it->second.ID))
                                  : figureFault(it->second);
        if (why.empty()) {
            ++it;
            continue;
        }
        s.Warnings.push_back(fmt::format("node {} skipped: {}", text::quote(it->first), why));
        // The iterator is stepped on before its old entry is taken out, which would otherwise
        // leave the loop on a removed element. The warning above needs the entry's key, so it is
        // built first.
        s.SetAside.insert(s.Nodes.extract(it++));
    }
    // The index is not in the file. It also covers assignments whose node was set aside, so these
    // can still be looked up and unassigned.
    s.reindex();
    return s;
}

// Sums cover every node in the table, healthy or not, while only healthy ones are counted in
// Healthy. Nodes set aside or unreadable are left out. Throws if a sum leaves 64 bits.
Totals totals(const ClusterState& s) {
    Totals t;
    for (const auto& [id, n] : s.Nodes) {
        if (n.Status == kStatusHealthy) t.Healthy++;
        addChecked(t.CPUUsed, n.Allocated.CPUCores, "allocated CPU cores");
        addChecked(t.CPUTotal, n.Resources.CPUCores, "CPU cores");
        addChecked(t.MemoryUsed, n.Allocated.MemoryMB, "allocated memory");
        addChecked(t.MemoryTotal, n.Resources.MemoryMB, "memory");
        addChecked(t.Running, n.Allocated.Containers, "containers");
    }
    return t;
}

std::string encodeConfig(const ClusterConfig& c) { return kClusterConfig.dump(c); }

ClusterConfig decodeConfig(const std::string& text) { return kClusterConfig.parse(text); }

// The lock file stands beside the directory, not in it: "/a/cluster" is locked by
// "/a/cluster.lock". It can thus be taken before the directory exists, so only the parent is
// created. The caller must keep the returned descriptor for as long as it needs the lock.
UniqueFd lockCluster(const std::string& dir) {
    // Without this a trailing slash would put the lock inside the directory, as
    // "/a/cluster/.lock", and two spellings of one path would use two locks.
    std::string clean = fs::clean(dir);
    fs::mkdirAll(fs::clean(clean + "/.."), 0755);
    return fs::lockFile(clean + ".lock");
}

void SaveState(const ClusterState& s, const std::string& dir) {
    fs::mkdirAll(dir, 0755);
    // The text is built in full before the write begins, so a failure to encode leaves the stored
    // file as it was.
    fs::writeFileAtomic(statePath(dir), encodeState(s), 0644);
}

namespace {

// Decodes a file's text; a decode error names the file.
template <typename Decode>
auto decodeFile(const std::string& path, const std::string& text, Decode decode) {
    return withContext(path, [&] { return decode(text); });
}

}  // namespace

// Nodes that had to be skipped do not make this throw; the caller finds them in the state's
// Warnings.
ClusterState LoadState(const std::string& dir) {
    std::string path = statePath(dir);
    return decodeFile(path, fs::readFileCapped(path, kMaxStateBytes), decodeState);
}

bool stateFileExists(const std::string& dir) { return fs::lexists(statePath(dir)); }

void removeStateFile(const std::string& dir) {
    std::string path = statePath(dir);
    // A file that is already gone counts as removed, so calling this twice does no harm.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw pathError("remove", path, errno);
}

void SaveConfig(const ClusterConfig& c, const std::string& dir) {
    fs::mkdirAll(dir, 0755);
    // Whole or not at all: a half-written file would read as no membership.
    fs::writeFileAtomic(configPath(dir), encodeConfig(c), 0644);
}

ClusterConfig LoadConfig(const std::string& dir) {
    std::string path = configPath(dir);
    return decodeFile(path, fs::readFileCapped(path, kMaxConfigBytes), decodeConfig);
}

// Tells a host that has no config file, which gives nullopt, from one whose file cannot be read or
// decoded, which throws. A caller must not take the second for "not a member".
std::optional<ClusterConfig> loadMembership(const std::string& dir) {
    std::string path = configPath(dir);
    return withContext("cluster membership record is unreadable", [&]() -> std::optional<ClusterConfig> {
        std::optional<std::string> text = fs::readFileCappedIfExists(path, kMaxConfigBytes);
        if (!text) return std::nullopt;
        return decodeFile(path, *text, decodeConfig);
    });
}

}  // namespace zaro::cluster
