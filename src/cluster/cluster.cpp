#include "cluster/cluster.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/value.h"

namespace zaro::cluster {

namespace {

const std::set<std::string>& noWorkloads() {
    static const std::set<std::string> kEmpty;
    return kEmpty;
}

Error nodeNotFound(const std::string& id) { return Error(fmt::format("node {} not found", text::quote(id))); }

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

void ClusterState::AddNode(Node node) {
    if (Nodes.count(node.ID)) throw Error(fmt::format("node {} already exists", text::quote(node.ID)));
    time::Time now = time::nowUTC();
    node.JoinedAt = now;
    node.LastHeartbeat = now;
    node.Status = kStatusHealthy;
    std::string id = node.ID;
    Nodes.emplace(std::move(id), std::move(node));
    Version++;
}

void ClusterState::RemoveNode(const std::string& id) {
    if (!Nodes.erase(id)) throw nodeNotFound(id);
    Version++;
}

void ClusterState::UpdateHeartbeat(const std::string& id, const NodeResources& res) {
    auto it = Nodes.find(id);
    if (it == Nodes.end()) throw nodeNotFound(id);
    it->second.LastHeartbeat = time::nowUTC();
    it->second.Resources = res;
    it->second.Status = kStatusHealthy;
}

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
        if (idx->second.empty()) byNode_.erase(idx);
    }
}

void ClusterState::AssignWorkload(WorkloadAssignment a) {
    auto n = Nodes.find(a.NodeID);
    if (n == Nodes.end()) throw nodeNotFound(a.NodeID);
    auto earlier = Assignments.find(a.WorkloadID);
    if (earlier != Assignments.end()) {
        WorkloadAssignment old = earlier->second;
        old.WorkloadID = earlier->first;
        release(old);
    }
    n->second.Allocated.CPUCores += a.Resources.CPUCores;
    n->second.Allocated.MemoryMB += a.Resources.MemoryMB;
    n->second.Allocated.Containers += 1;
    a.AssignedAt = time::nowUTC();
    byNode_[a.NodeID].insert(a.WorkloadID);
    std::string id = a.WorkloadID;
    Assignments.insert_or_assign(std::move(id), std::move(a));
    Version++;
}

void ClusterState::UnassignWorkload(const std::string& workloadID) {
    auto it = Assignments.find(workloadID);
    if (it == Assignments.end()) throw Error(fmt::format("workload {} not assigned", text::quote(workloadID)));
    WorkloadAssignment a = std::move(it->second);
    a.WorkloadID = workloadID;
    Assignments.erase(it);
    release(a);
    Version++;
}

const std::set<std::string>& ClusterState::assignedTo(const std::string& nodeID) const {
    auto it = byNode_.find(nodeID);
    return it == byNode_.end() ? noWorkloads() : it->second;
}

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
    for (const std::string& other : c.AntiAffinity) {
        auto it = state_.Assignments.find(other);
        if (it != state_.Assignments.end()) shunned.insert(it->second.NodeID);
    }
    std::vector<const Node*> out;
    for (const auto& [id, n] : state_.Nodes) {
        if (n.Status != kStatusHealthy) continue;
        if (n.Resources.MemoryMB - n.Allocated.MemoryMB < a.Resources.MemoryMB) continue;
        if (n.Resources.CPUCores - n.Allocated.CPUCores < a.Resources.CPUCores) continue;
        bool labelsOK = true;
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
            auto z = n.Labels.find("zone");
            if (z != n.Labels.end() && z->second != c.Zone) continue;
        }
        out.push_back(&n);
    }
    return out;
}

double Scheduler::scoreNode(const Node& n, const WorkloadAssignment& a) const {
    if (n.Resources.MemoryMB == 0) return 0;
    double cpuShare = 0;
    if (n.Resources.CPUCores >= 1) {
        cpuShare = double(n.Allocated.CPUCores + a.Resources.CPUCores) / double(n.Resources.CPUCores);
    }
    double score =
        double(n.Allocated.MemoryMB + a.Resources.MemoryMB) / double(n.Resources.MemoryMB) * 0.6 + 0.3 * cpuShare;
    const auto& prefer = a.Constraints.PreferLabels;
    if (!prefer.empty()) {
        int matched = 0;
        for (const auto& [k, v] : prefer) {
            auto l = n.Labels.find(k);
            if (l != n.Labels.end() && l->second == v) matched++;
        }
        score = double(matched) * 0.1 / double(prefer.size()) + score;
    }
    return score;
}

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

DrainResult DrainNode(ClusterState& state, const Scheduler& scheduler, const std::string& nodeID) {
    DrainResult r;
    auto n = state.Nodes.find(nodeID);
    if (n == state.Nodes.end()) {
        r.error = nodeNotFound(nodeID);
        return r;
    }
    n->second.Status = kStatusDraining;
    const std::set<std::string>& placed = state.assignedTo(nodeID);
    std::vector<std::string> ids(placed.begin(), placed.end());
    for (const std::string& id : ids) {
        WorkloadAssignment a = state.Assignments.at(id);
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
        std::string cpuinfo = fs::readFile(fs::join(procDir, "cpuinfo"));
        for (std::string_view line : text::split(cpuinfo, "\n")) {
            if (line.size() > 9 && line.starts_with("processor")) r.CPUCores++;
        }
    } catch (const std::exception&) {
    }
    if (r.CPUCores == 0) r.CPUCores = 1;

    r.MemoryMB = 512;
    try {
        std::string meminfo = fs::readFile(fs::join(procDir, "meminfo"));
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
                while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 18) {
                    kb = kb * 10 + (rest[digits] - '0');
                    digits++;
                }
                if (digits == 0) kb = 0;
                if (negative) kb = -kb;
            }
            r.MemoryMB = kb / 1024;
            break;
        }
    } catch (const std::exception&) {
    }
    r.DiskMB = 10240;
    r.Containers = 0;
    r.MaxContainers = 500;
    return r;
}

// ---- JSON ----

namespace {

Value stamp(const time::Time& t) { return time::formatRFC3339(time::utc(t)); }

Value resourcesValue(const NodeResources& r) {
    Value v = Value::object();
    v.append("cpu_cores", r.CPUCores);
    v.append("memory_mb", r.MemoryMB);
    v.append("disk_mb", r.DiskMB);
    v.append("containers", r.Containers);
    if (r.MaxContainers != 0) v.append("max_containers", r.MaxContainers);
    return v;
}

Value nodeValue(const Node& n) {
    Value v = Value::object();
    v.append("id", n.ID);
    v.append("name", n.Name);
    v.append("mesh_ip", n.MeshIP);
    v.append("endpoint", n.Endpoint);
    v.append("role", n.Role);
    v.append("status", n.Status);
    if (!n.Labels.empty()) v.append("labels", Value::sortedObject(n.Labels));
    v.append("resources", resourcesValue(n.Resources));
    v.append("allocated", resourcesValue(n.Allocated));
    v.append("joined_at", stamp(n.JoinedAt));
    v.append("last_heartbeat", stamp(n.LastHeartbeat));
    if (!n.Version.empty()) v.append("version", n.Version);
    return v;
}

Value assignmentValue(const WorkloadAssignment& a) {
    Value res = Value::object();
    res.append("cpu_cores", a.Resources.CPUCores);
    res.append("memory_mb", a.Resources.MemoryMB);
    if (a.Resources.DiskMB != 0) res.append("disk_mb", a.Resources.DiskMB);
    const ScheduleConstraints& c = a.Constraints;
    Value con = Value::object();
    if (!c.NodeLabels.empty()) con.append("node_labels", Value::sortedObject(c.NodeLabels));
    if (!c.PreferLabels.empty()) con.append("prefer_labels", Value::sortedObject(c.PreferLabels));
    if (!c.AntiAffinity.empty()) con.append("anti_affinity", Value::arrayOf(c.AntiAffinity));
    if (!c.PinToNode.empty()) con.append("pin_to_node", c.PinToNode);
    if (!c.Zone.empty()) con.append("zone", c.Zone);
    Value v = Value::object();
    v.append("workload_id", a.WorkloadID);
    v.append("workload_name", a.WorkloadName);
    v.append("node_id", a.NodeID);
    v.append("status", a.Status);
    v.append("resources", std::move(res));
    v.append("constraints", std::move(con));
    v.append("assigned_at", stamp(a.AssignedAt));
    v.append("started_at", stamp(a.StartedAt));
    return v;
}

using Doc = nlohmann::json;

std::string str(const Doc& o, const char* key) { return zaro::json::stringField(o, key); }
int64_t integer(const Doc& o, const char* key) { return zaro::json::intField(o, key); }

uint64_t unsignedField(const Doc& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return 0;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return uint64_t(it->get<int64_t>());
    throw Error(fmt::format("{}: expected an unsigned integer", key));
}

const Doc* member(const Doc& o, const char* key, bool object) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    if (object && !it->is_object()) throw Error(fmt::format("{}: expected an object", key));
    return &*it;
}

std::map<std::string, std::string> stringMap(const Doc& o, const char* key) {
    std::map<std::string, std::string> out;
    if (const Doc* m = member(o, key, true)) {
        for (const auto& [k, v] : m->items()) {
            if (!v.is_string()) throw Error(fmt::format("{}: expected string values", key));
            out[k] = v.get<std::string>();
        }
    }
    return out;
}

NodeResources decodeResources(const Doc& o, const char* key) {
    NodeResources r;
    if (const Doc* m = member(o, key, true)) {
        r.CPUCores = integer(*m, "cpu_cores");
        r.MemoryMB = integer(*m, "memory_mb");
        r.DiskMB = integer(*m, "disk_mb");
        r.Containers = integer(*m, "containers");
        r.MaxContainers = integer(*m, "max_containers");
    }
    return r;
}

Node decodeNode(const Doc& o) {
    if (!o.is_object()) throw Error("node: expected an object");
    Node n;
    n.ID = str(o, "id");
    n.Name = str(o, "name");
    n.MeshIP = str(o, "mesh_ip");
    n.Endpoint = str(o, "endpoint");
    n.Role = str(o, "role");
    n.Status = str(o, "status");
    n.Labels = stringMap(o, "labels");
    n.Resources = decodeResources(o, "resources");
    n.Allocated = decodeResources(o, "allocated");
    n.JoinedAt = zaro::json::timeField(o, "joined_at");
    n.LastHeartbeat = zaro::json::timeField(o, "last_heartbeat");
    n.Version = str(o, "version");
    return n;
}

WorkloadAssignment decodeAssignment(const Doc& o) {
    if (!o.is_object()) throw Error("assignment: expected an object");
    WorkloadAssignment a;
    a.WorkloadID = str(o, "workload_id");
    a.WorkloadName = str(o, "workload_name");
    a.NodeID = str(o, "node_id");
    a.Status = str(o, "status");
    if (const Doc* r = member(o, "resources", true)) {
        a.Resources.CPUCores = integer(*r, "cpu_cores");
        a.Resources.MemoryMB = integer(*r, "memory_mb");
        a.Resources.DiskMB = integer(*r, "disk_mb");
    }
    if (const Doc* c = member(o, "constraints", true)) {
        a.Constraints.NodeLabels = stringMap(*c, "node_labels");
        a.Constraints.PreferLabels = stringMap(*c, "prefer_labels");
        a.Constraints.AntiAffinity = zaro::json::stringListField(*c, "anti_affinity");
        a.Constraints.PinToNode = str(*c, "pin_to_node");
        a.Constraints.Zone = str(*c, "zone");
    }
    a.AssignedAt = zaro::json::timeField(o, "assigned_at");
    a.StartedAt = zaro::json::timeField(o, "started_at");
    return a;
}

std::string statePath(const std::string& dir) { return fs::join(dir, kStateFile); }
std::string configPath(const std::string& dir) { return fs::join(dir, kConfigFile); }

// Far above any real cluster (100,000 assignments take about 50 MB).
constexpr std::size_t kMaxStateBytes = 512u << 20;
constexpr std::size_t kMaxConfigBytes = 1u << 20;

}  // namespace

// The file is written one record at a time, in the exact form of one
// two-space-indented document: a state as large as its file never stands in
// memory a second time as a tree of values.
std::string encodeState(const ClusterState& s) {
    std::string out = "{";
    const char* sep = "\n  ";
    auto key = [&](const char* name) {
        out += sep;
        sep = ",\n  ";
        out += zaro::json::quote(name);
        out += ": ";
    };
    auto table = [&](const auto& records, auto toValue) {
        if (records.empty()) {
            out += "{}";
            return;
        }
        const char* entrySep = "{\n    ";
        for (const auto& entry : records) {
            out += entrySep;
            entrySep = ",\n    ";
            out += zaro::json::quote(entry.first);
            out += ": ";
            zaro::json::appendDump(out, toValue(entry.second), 2, 2);
        }
        out += "\n  }";
    };
    key("cluster_id");
    out += zaro::json::quote(s.ClusterID);
    key("name");
    out += zaro::json::quote(s.Name);
    key("created_at");
    zaro::json::appendDump(out, stamp(s.CreatedAt), 2, 1);
    key("nodes");
    table(s.Nodes, nodeValue);
    key("assignments");
    table(s.Assignments, assignmentValue);
    key("leader_id");
    out += zaro::json::quote(s.LeaderID);
    key("term");
    out += std::to_string(s.Term);
    key("version");
    out += std::to_string(s.Version);
    out += "\n}";
    return out;
}

ClusterState decodeState(const std::string& text) {
    ClusterState s;
    // Nodes and assignments are decoded as the parser finishes each one and
    // then dropped from the tree, so memory stays near the records' own size
    // instead of a parsed tree several times the file's.
    std::string table, entry;  // the member of the top object being read, and its entry's key
    bool inTable = false;
    auto take = [&](int depth, nlohmann::json::parse_event_t ev, Doc& parsed) {
        using Ev = nlohmann::json::parse_event_t;
        if (depth == 1 && ev == Ev::key) table = parsed.get<std::string>();
        if (depth == 1 && (ev == Ev::object_start || ev == Ev::array_start)) {
            // Only an object is a table; anything else stays for the checks below.
            inTable = ev == Ev::object_start && (table == "nodes" || table == "assignments");
        }
        if (depth == 1 && (ev == Ev::object_end || ev == Ev::array_end)) inTable = false;
        if (!inTable || depth != 2) return true;
        if (ev == Ev::key) {
            entry = parsed.get<std::string>();
            return true;
        }
        if (ev != Ev::object_end && ev != Ev::array_end && ev != Ev::value) return true;
        if (table == "nodes") {
            s.Nodes[entry] = decodeNode(parsed);
        } else {
            s.Assignments[entry] = decodeAssignment(parsed);
        }
        return false;
    };
    Doc doc = zaro::json::parse(text, take);
    if (!doc.is_object()) throw Error("cluster state: expected an object");
    s.ClusterID = str(doc, "cluster_id");
    s.Name = str(doc, "name");
    s.CreatedAt = zaro::json::timeField(doc, "created_at");
    // Present but not an object: refused here, as the tables took nothing from it.
    member(doc, "nodes", true);
    member(doc, "assignments", true);
    s.LeaderID = str(doc, "leader_id");
    s.Term = unsignedField(doc, "term");
    s.Version = unsignedField(doc, "version");
    s.reindex();
    return s;
}

std::string encodeConfig(const ClusterConfig& c) {
    Value v = Value::object();
    v.append("cluster_id", c.ClusterID);
    v.append("node_id", c.NodeID);
    v.append("node_name", c.NodeName);
    v.append("raft_port", c.RaftPort);
    v.append("rpc_port", c.RPCPort);
    if (!c.LeaderAddr.empty()) v.append("leader_addr", c.LeaderAddr);
    v.append("mesh_enabled", c.MeshEnabled);
    return zaro::json::dump(v, 2, false);
}

ClusterConfig decodeConfig(const std::string& text) {
    Doc doc = zaro::json::parse(text);
    if (!doc.is_object()) throw Error("cluster config: expected an object");
    ClusterConfig c;
    c.ClusterID = str(doc, "cluster_id");
    c.NodeID = str(doc, "node_id");
    c.NodeName = str(doc, "node_name");
    c.RaftPort = integer(doc, "raft_port");
    c.RPCPort = integer(doc, "rpc_port");
    c.LeaderAddr = str(doc, "leader_addr");
    c.MeshEnabled = zaro::json::boolField(doc, "mesh_enabled");
    return c;
}

UniqueFd lockCluster(const std::string& dir) {
    std::string clean = fs::clean(dir);
    fs::mkdirAll(fs::clean(clean + "/.."), 0755);
    return fs::lockFile(clean + ".lock");
}

void SaveState(const ClusterState& s, const std::string& dir) {
    fs::mkdirAll(dir, 0755);
    fs::writeFileAtomic(statePath(dir), encodeState(s), 0644);
}

namespace {

// Decodes a file's text; a decode error names the file.
template <typename Decode>
auto decodeFile(const std::string& path, const std::string& text, Decode decode) {
    try {
        return decode(text);
    } catch (const std::exception& e) {
        throw Error::wrap(path, e);
    }
}

}  // namespace

ClusterState LoadState(const std::string& dir) {
    std::string path = statePath(dir);
    return decodeFile(path, fs::readFileCapped(path, kMaxStateBytes), decodeState);
}

bool stateFileExists(const std::string& dir) { return fs::lexists(statePath(dir)); }

void removeStateFile(const std::string& dir) {
    std::string path = statePath(dir);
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

std::optional<ClusterConfig> loadMembership(const std::string& dir) {
    std::string path = configPath(dir);
    try {
        std::optional<std::string> text = fs::readFileCappedIfExists(path, kMaxConfigBytes);
        if (!text) return std::nullopt;
        return decodeFile(path, *text, decodeConfig);
    } catch (const std::exception& e) {
        throw Error::wrap("cluster membership record is unreadable", e);
    }
}

}  // namespace zaro::cluster
