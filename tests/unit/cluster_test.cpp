/*
 * Exercises the cluster code against small in-memory fleets: filtering and scoring nodes, placing
 * and draining workloads, detecting machine resources, and encoding state and config to JSON. The
 * helpers at the top build nodes and requests, and tests either ask a Scheduler for a node or
 * write a placement straight into a ClusterState, then check allocations, the assignedTo index and
 * the version counter. The scheduler reads the same state that the test changes, so the order of
 * placements and queries within a test matters. Failures are mostly compared by exact message
 * text, so rewording an error in the cluster code breaks these tests. The last test covers the
 * bounded thread pool and uses no cluster state.
 */
#include "cluster/cluster.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/pool.h"
#include "files.h"

namespace zaro::cluster {
namespace {

// Resolves against ZARO_SOURCE_DIR, a macro the build has to define as a string. A name that does
// not exist still gives a path, which the resource test uses on purpose with "missing".
std::string fixture(const std::string& name) { return std::string(ZARO_SOURCE_DIR) + "/tests/fixtures/cluster/" + name; }

// ID and Name are the same string, so a test can name a node by the id it passed.
Node node(const std::string& id, int64_t cpu, int64_t mem, std::map<std::string, std::string> labels = {}) {
    Node n;
    n.ID = id;
    n.Name = id;
    n.Role = kRoleFollower;
    // Filled by position: cores, memory in MB, disk in MB, containers, container limit. Reordering
    // the members of this struct would still compile here but would shift the figures.
    n.Resources = {cpu, mem, 10240, 0, 500};
    n.Labels = std::move(labels);
    return n;
}

// Builds a request that belongs to no node yet. Passing it to Schedule only asks for a choice; a
// placement exists once AssignWorkload has been given a NodeID.
WorkloadAssignment request(const std::string& id, int64_t cpu, int64_t mem, ScheduleConstraints c = {}) {
    WorkloadAssignment a;
    a.WorkloadID = id;
    a.WorkloadName = id;
    a.Status = "pending";
    a.Resources = {cpu, mem, 0};
    a.Constraints = std::move(c);
    return a;
}

// Goes straight to AssignWorkload without asking the scheduler, so a test can put a workload on a
// chosen node whatever its score or eligibility. An unknown node still throws.
void place(ClusterState& s, const std::string& workload, const std::string& nodeID, int64_t cpu, int64_t mem) {
    WorkloadAssignment a = request(workload, cpu, mem);
    a.NodeID = nodeID;
    a.Status = "scheduled";
    s.AssignWorkload(a);
}

// Keeps the order of the candidates, so comparisons made through this helper check the order as
// well as the membership.
std::vector<std::string> ids(const std::vector<const Node*>& nodes) {
    std::vector<std::string> out;
    for (const Node* n : nodes) out.push_back(n->ID);
    return out;
}

// Returns the message of a thrown std::exception, or "" when nothing was thrown. An expected
// message therefore also proves that the call failed. Exceptions of other types pass through and
// fail the test.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Four nodes: "big" half full, "small" nearly full, "eu" labelled, "down" draining.
ClusterState fleet() {
    ClusterState s = NewClusterState("c", "test");
    s.AddNode(node("big", 8, 8192));
    s.AddNode(node("eu", 4, 4096, {{"zone", "eu-1"}, {"tier", "web"}}));
    s.AddNode(node("small", 2, 1024));
    s.AddNode(node("down", 16, 65536));
    // Set on the stored node after AddNode, because node() takes no status.
    s.Nodes["down"].Status = kStatusDraining;
    // With these two placements the free room is 4 cores and 4096 MB on "big", 1 core and 256 MB
    // on "small", and the full 4 cores and 4096 MB on "eu". The limits in the tests that use this
    // fleet are chosen around these figures, so changing one here moves their boundaries.
    place(s, "db", "big", 4, 4096);
    place(s, "cache", "small", 1, 768);
    return s;
}

// Each case changes one constraint or one amount, so a failure points at a single filter rule.
// Expected ids are in table order, sorted by id, not in the order of scores.
TEST(ClusterFilter, Table) {
    ClusterState s = fleet();
    Scheduler sch(s);
    struct Case {
        const char* what;
        WorkloadAssignment req;
        std::vector<std::string> want;
    };
    ScheduleConstraints web;
    web.NodeLabels = {{"tier", "web"}};
    ScheduleConstraints wrongTier;
    wrongTier.NodeLabels = {{"tier", "db"}};
    ScheduleConstraints apart;
    // "db" sits on "big", so that node drops out. "nowhere" is assigned to no node and must
    // exclude nothing.
    apart.AntiAffinity = {"db", "nowhere"};
    ScheduleConstraints eu;
    eu.Zone = "eu-1";
    ScheduleConstraints us;
    us.Zone = "us-1";
    // The boundaries follow from the free room in fleet(): 256 MB still fits "small" but 257 MB
    // does not, and 4 cores fit "big" and "eu" exactly while 5 fit no healthy node. "down" would
    // have room for all of these requests and is kept out by its status alone.
    std::vector<Case> cases = {
        {"draining nodes never", request("w", 1, 256), {"big", "eu", "small"}},
        {"memory: exactly the free amount fits", request("w", 1, 256 + 0), {"big", "eu", "small"}},
        {"memory above a node's free amount", request("w", 1, 257), {"big", "eu"}},
        {"cpu above free cores", request("w", 5, 1), {}},
        {"cpu: exactly the free cores", request("w", 4, 1), {"big", "eu"}},
        {"required labels", request("w", 1, 1, web), {"eu"}},
        {"required label with another value", request("w", 1, 1, wrongTier), {}},
        {"anti-affinity shuns the node holding db", request("w", 1, 1, apart), {"eu", "small"}},
        {"zone: unlabelled nodes pass", request("w", 1, 1, eu), {"big", "eu", "small"}},
        {"zone: another zone fails", request("w", 1, 1, us), {"big", "small"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(sch.filterCandidates(c.req)), c.want) << c.what;
}

// The score is 0.6 times the memory share plus 0.3 times the CPU share, both measured as if the
// request were already placed, plus a part for preferred labels. On the half-full node, memory is
// (2048 + 1024) / 4096 = 0.75 and CPU is (2 + 1) / 4 = 0.75, giving 0.675.
TEST(ClusterScore, Table) {
    ClusterState s = NewClusterState("c", "t");
    Scheduler sch(s);
    Node empty = node("e", 4, 4096);
    Node half = node("h", 4, 4096);
    half.Allocated = {2, 2048, 0, 1, 0};
    // Zero capacity would be a division by zero in the share. No memory makes the whole score 0,
    // whereas no cores only drops the CPU part, leaving 500 / 1000 * 0.6 = 0.3.
    Node noMem = node("z", 4, 0);
    Node noCPU = node("n", 0, 1000);
    Node labelled = node("l", 4, 4096, {{"ssd", "yes"}, {"zone", "a"}});
    ScheduleConstraints prefer;
    // "ssd" matches and "zone" does not, since the node has "a" and the request prefers "b". The
    // request asks for no resources, so the 0.05 comes from the labels alone.
    prefer.PreferLabels = {{"ssd", "yes"}, {"zone", "b"}};
    struct Case {
        const char* what;
        const Node& n;
        WorkloadAssignment req;
        double want;
    };
    std::vector<Case> cases = {
        {"empty node", empty, request("w", 1, 1024), 0.25 * 0.6 + 0.3 * 0.25},
        {"half full node", half, request("w", 1, 1024), 0.75 * 0.6 + 0.3 * 0.75},
        {"no memory scores 0", noMem, request("w", 0, 0), 0},
        {"no cores: cpu share 0", noCPU, request("w", 1, 500), 0.5 * 0.6},
        {"one of two preferred labels", labelled, request("w", 0, 0, prefer), 0.05},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(sch.scoreNode(c.n, c.req), c.want) << c.what;
}

TEST(ClusterSchedule, TiesGoToTheFirstNodeAndFullerNodesWin) {
    ClusterState s = NewClusterState("c", "t");
    // "b" is added before "a" so that the tie below tells id order apart from insertion order.
    s.AddNode(node("b", 4, 4096));
    s.AddNode(node("a", 4, 4096));
    Scheduler sch(s);
    EXPECT_EQ(sch.Schedule(request("w1", 1, 512)), "a");  // equal scores: node table order
    // The scheduler was built before this placement and must still see it. For w2, "b" then scores
    // 0.625 * 0.6 + 0.75 * 0.3 = 0.6, against 0.125 * 0.6 + 0.25 * 0.3 = 0.15 for "a".
    place(s, "w1", "b", 2, 2048);
    EXPECT_EQ(sch.Schedule(request("w2", 1, 512)), "b");  // bin-packing: the half-full one
}

TEST(ClusterSchedule, Errors) {
    ClusterState s = fleet();
    Scheduler sch(s);
    ScheduleConstraints pinGone;
    pinGone.PinToNode = "gone";
    ScheduleConstraints pinDown;
    pinDown.PinToNode = "down";
    ScheduleConstraints pinBig;
    pinBig.PinToNode = "big";
    EXPECT_EQ(errorOf([&] { sch.Schedule(request("w", 1, 1, pinGone)); }), "pinned node \"gone\" not found");
    EXPECT_EQ(errorOf([&] { sch.Schedule(request("w", 1, 1, pinDown)); }), "pinned node \"down\" is draining");
    // A pinned workload is not checked against the node's free room.
    EXPECT_EQ(sch.Schedule(request("w", 99, 999999, pinBig)), "big");
    // "down" has 65536 MB, so even with it counted no node could hold 99999 MB. The message
    // repeats the request's own figures.
    EXPECT_EQ(errorOf([&] { sch.Schedule(request("web", 1, 99999)); }),
              "no eligible nodes found for workload \"web\" (need 99999MB RAM, 1 CPU)");
}

// A negative request would fit every node and, once placed, give the node
// back capacity it never had: refused whatever the constraints say.
TEST(ClusterSchedule, NegativeRequestsAreRefused) {
    ClusterState s = fleet();
    Scheduler sch(s);
    ScheduleConstraints pinBig;
    pinBig.PinToNode = "big";
    struct Case {
        int64_t cpu, mem;
        ScheduleConstraints c;
        std::string error;
    };
    // When both figures are negative, CPU is the one reported. The pinned case shows that this
    // check comes before the pin is honoured, although a pin skips the check for free room.
    std::vector<Case> cases = {
        {-8, 256, {}, "invalid request for workload \"w\": CPU cores must not be negative (got -8)"},
        {1, -100, {}, "invalid request for workload \"w\": memory must not be negative (got -100)"},
        {-100, -99999, {}, "invalid request for workload \"w\": CPU cores must not be negative (got -100)"},
        {1, -1, pinBig, "invalid request for workload \"w\": memory must not be negative (got -1)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { sch.Schedule(request("w", c.cpu, c.mem, c.c)); }), c.error);
    }
    // With nothing requested, the current load decides: "small" scores 0.75 * 0.6 + 0.5 * 0.3 =
    // 0.6, "big" 0.45 and "eu" 0.
    EXPECT_EQ(sch.Schedule(request("w", 0, 0)), "small");  // zero is a request like any other
}

TEST(ClusterState, AssignTwiceReleasesTheEarlierPlacement) {
    ClusterState s = fleet();
    // Taken after fleet() has made its own changes, so the last check measures the move alone:
    // releasing the old node and charging the new one count as a single version step.
    uint64_t v = s.Version;
    place(s, "db", "eu", 2, 1024);  // db was on big with 4 cores and 4096 MB
    EXPECT_EQ(s.Nodes["big"].Allocated.CPUCores, 0);
    EXPECT_EQ(s.Nodes["big"].Allocated.MemoryMB, 0);
    EXPECT_EQ(s.Nodes["big"].Allocated.Containers, 0);
    EXPECT_EQ(s.Nodes["eu"].Allocated.MemoryMB, 1024);
    EXPECT_TRUE(s.assignedTo("big").empty());
    EXPECT_EQ(s.assignedTo("eu"), std::set<std::string>{"db"});
    EXPECT_EQ(s.Version, v + 1);
}

TEST(ClusterState, NodeTableAndUnassign) {
    ClusterState s = fleet();
    EXPECT_EQ(errorOf([&] { s.AddNode(node("big", 1, 1)); }), "node \"big\" already exists");
    EXPECT_EQ(errorOf([&] { s.RemoveNode("nope"); }), "node \"nope\" not found");
    EXPECT_EQ(errorOf([&] { s.UpdateHeartbeat("nope", {}); }), "node \"nope\" not found");
    EXPECT_EQ(errorOf([&] { place(s, "x", "nope", 1, 1); }), "node \"nope\" not found");
    EXPECT_EQ(errorOf([&] { s.UnassignWorkload("nope"); }), "workload \"nope\" not assigned");
    // "down" is draining and does not count, which leaves "big", "eu" and "small". The failed
    // calls above added and removed nothing.
    EXPECT_EQ(s.HealthyNodes().size(), 3u);

    // More released than allocated leaves 0, never a negative figure.
    s.Nodes["small"].Allocated = {0, 100, 0, 0, 0};
    // "cache" was placed with 1 core and 768 MB, more than the 0 cores, 100 MB and 0 containers
    // now recorded, so each subtraction has to stop at 0.
    s.UnassignWorkload("cache");
    EXPECT_EQ(s.Nodes["small"].Allocated.CPUCores, 0);
    EXPECT_EQ(s.Nodes["small"].Allocated.MemoryMB, 0);
    EXPECT_EQ(s.Nodes["small"].Allocated.Containers, 0);

    // A removed node's workloads stay assigned; unassigning one only drops the record.
    s.RemoveNode("big");
    EXPECT_EQ(s.assignedTo("big"), std::set<std::string>{"db"});
    s.UnassignWorkload("db");
    EXPECT_TRUE(s.Assignments.empty());

    // A heartbeat replaces the node's resources with the reported ones and returns it to healthy,
    // even from draining. A node that must stay drained cannot rely on its status while heartbeats
    // arrive.
    s.UpdateHeartbeat("down", {1, 2, 3, 0, 0});
    EXPECT_EQ(s.Nodes["down"].Status, kStatusHealthy);
    EXPECT_EQ(s.Nodes["down"].Resources.MemoryMB, 2);
}

// A move is an unassign followed by an assign, each adding one version, so two workloads give v +
// 4. Marking the node as draining adds none. The target can only be "b", because the draining node
// is no longer a candidate.
TEST(ClusterDrain, MovesEveryWorkloadAndCountsTwoVersionsEach) {
    ClusterState s = NewClusterState("c", "t");
    s.AddNode(node("a", 4, 4096));
    s.AddNode(node("b", 4, 4096));
    place(s, "w1", "a", 1, 512);
    place(s, "w2", "a", 1, 512);
    uint64_t v = s.Version;
    // DrainNode reports failure through the result's error instead of throwing, so that the list
    // of finished moves reaches the caller as well.
    DrainResult r = DrainNode(s, Scheduler(s), "a");
    ASSERT_FALSE(r.error) << r.error->what();
    EXPECT_EQ(r.moved, (std::vector<std::string>{"w1 → b", "w2 → b"}));
    EXPECT_EQ(s.Version, v + 4);
    EXPECT_EQ(s.Nodes["a"].Status, kStatusDraining);
    EXPECT_EQ(s.Nodes["a"].Allocated.MemoryMB, 0);
    EXPECT_EQ(s.Nodes["b"].Allocated.MemoryMB, 1024);
    EXPECT_EQ(s.assignedTo("b"), (std::set<std::string>{"w1", "w2"}));

    // Draining an already drained, empty node succeeds with nothing moved, so the call can be
    // repeated.
    DrainResult empty = DrainNode(s, Scheduler(s), "a");
    EXPECT_FALSE(empty.error);
    EXPECT_TRUE(empty.moved.empty());
    EXPECT_EQ(DrainNode(s, Scheduler(s), "zz").error->what(), std::string("node \"zz\" not found"));
}

// Workloads are handled in id order: "aa" moves, "big" fails, and the drain stops before "zz".
// Moves already made are not undone, and the node stays draining so that it takes no new work.
TEST(ClusterDrain, AWorkloadThatCannotMoveKeepsItsPlacement) {
    struct Case {
        const char* what;
        std::string pin;
        std::string wantError;
    };
    std::vector<Case> cases = {
        {"no other node has room", "", "failed to reschedule big: no eligible nodes found for workload \"big\" (need 3000MB RAM, 1 CPU)"},
        {"pinned to the drained node", "a", "failed to reschedule big: pinned node \"a\" is draining"},
    };
    for (const auto& c : cases) {
        ClusterState s = NewClusterState("c", "t");
        s.AddNode(node("a", 4, 4096));
        // "b" has 2048 MB and holds 100 MB once "aa" has arrived, so 1948 MB remain and "big" with
        // 3000 MB cannot fit.
        s.AddNode(node("b", 4, 2048));
        place(s, "aa", "a", 1, 100);
        WorkloadAssignment big = request("big", 1, 3000);
        // An empty pin means no pin, so the same setup serves both cases.
        big.Constraints.PinToNode = c.pin;
        big.NodeID = "a";
        s.AssignWorkload(big);
        // A fixed old time, so that a rollback which stamped the assignment anew would be noticed
        // below.
        s.Assignments["big"].AssignedAt = time::fromUnix(1000);
        place(s, "zz", "a", 1, 100);

        DrainResult r = DrainNode(s, Scheduler(s), "a");
        ASSERT_TRUE(r.error) << c.what;
        EXPECT_EQ(r.error->what(), c.wantError) << c.what;
        EXPECT_EQ(r.moved, std::vector<std::string>{"aa → b"}) << c.what;
        // Put back as it was: same node, same allocation, same time; "zz" not reached.
        EXPECT_EQ(s.Assignments.at("big").NodeID, "a") << c.what;
        EXPECT_EQ(s.Assignments.at("big").AssignedAt, time::fromUnix(1000)) << c.what;
        EXPECT_EQ(s.assignedTo("a"), (std::set<std::string>{"big", "zz"})) << c.what;
        // The 3000 MB of "big" plus the 100 MB of "zz". A rollback that forgot to charge the node
        // again would leave 100, and one that charged it twice 6100.
        EXPECT_EQ(s.Nodes["a"].Allocated.MemoryMB, 3100) << c.what;
        EXPECT_EQ(s.Nodes["a"].Allocated.Containers, 2) << c.what;
        EXPECT_EQ(s.Nodes["a"].Status, kStatusDraining) << c.what;
    }
}

// DetectResources reads from the directory it is given, so prepared files can take the place of
// /proc. Disk and container figures do not depend on those files: they are the same even for the
// missing directory.
TEST(ClusterResources, DetectFromProcFixtures) {
    struct Case {
        std::string dir;
        int64_t cpu, mem;
    };
    std::vector<Case> cases = {
        {fixture("proc-four"), 4, 1},  // 2047 kB rounds down to 1 MB; only the first MemTotal counts
        {fixture("proc-odd"), 1, 0},   // "processor" alone is too short; a MemTotal without a number is 0
        {fixture("missing"), 1, 512},  // unreadable files give the fallbacks
    };
    for (const auto& c : cases) {
        NodeResources r = DetectResources(c.dir);
        EXPECT_EQ(r.CPUCores, c.cpu) << c.dir;
        EXPECT_EQ(r.MemoryMB, c.mem) << c.dir;
        EXPECT_EQ(r.DiskMB, 10240);
        EXPECT_EQ(r.Containers, 0);
        EXPECT_EQ(r.MaxContainers, 500);
    }
}

// Fills the fields by hand instead of through AddNode and AssignWorkload, so times, version and
// statuses are fixed and the encoded text is the same on each run. A change here needs a matching
// change in state.json.
ClusterState goldenState() {
    ClusterState s;
    s.ClusterID = "0123456789abcdef0123456789abcdef";
    s.Name = "prod";
    s.CreatedAt = time::fromUnix(1797309000, 500000000);
    Node a = node("alpha", 4, 8192, {{"zone", "eu-1"}, {"tier", "web"}});
    a.Name = "alpha.example";
    a.MeshIP = "10.88.0.1";
    a.Endpoint = "192.0.2.10:51820";
    a.Role = kRoleLeader;
    a.Status = kStatusHealthy;
    a.Allocated = {1, 256, 0, 1, 0};
    // The times in this state carry nine fractional digits, a single significant one (half a
    // second) or none, so the golden file pins how fractions of a second are written.
    a.JoinedAt = time::fromUnix(1797309000, 123456789);
    a.LastHeartbeat = time::fromUnix(1797309001);
    a.Version = "1.0.0";
    Node b = node("beta", 2, 2048);
    b.Resources.MaxContainers = 0;
    b.Status = kStatusDraining;
    s.Nodes = {{"alpha", a}, {"beta", b}};
    WorkloadAssignment db = request("db", 1, 256);
    db.WorkloadName = "db <main>";
    db.NodeID = "alpha";
    db.Status = "scheduled";
    db.Resources.DiskMB = 100;
    // Filled by position. The first two members are both label maps, so swapping them in the
    // struct would compile and quietly change their meaning here.
    db.Constraints = {{{"tier", "web"}}, {{"zone", "eu-1"}}, {"web"}, "alpha", "eu-1"};
    db.AssignedAt = time::fromUnix(1797309060);
    WorkloadAssignment web = request("web", 0, 0);
    // Points at a node that is not in the table. Such an assignment must survive encoding and
    // decoding, as it does after RemoveNode.
    web.NodeID = "gone";
    s.Assignments = {{"db", db}, {"web", web}};
    s.LeaderID = "alpha";
    // The largest 64-bit value: passing it through a signed integer or a double on the way to or
    // from JSON would change it.
    s.Version = UINT64_MAX;
    // The assignments were written directly into the table, so the lookup by node is rebuilt here.
    s.reindex();
    return s;
}

// Compares whole texts, so member order, indentation and number format are part of the contract.
// Encoding the decoded golden again shows that decoding lost nothing that the encoder writes.
TEST(ClusterFiles, StateAndConfigGoldens) {
    std::string golden = test::fileText(fixture("state.json"));
    EXPECT_EQ(encodeState(goldenState()), golden);
    ClusterState back = decodeState(golden);
    EXPECT_EQ(encodeState(back), golden);
    // The lookup by node is not part of the stored members; decoding has to rebuild it, also for a
    // node that is absent.
    EXPECT_EQ(back.assignedTo("gone"), std::set<std::string>{"web"});

    ClusterConfig c;
    c.ClusterID = "pending-sync";
    c.NodeID = "n1";
    c.NodeName = "host-1";
    c.LeaderAddr = "10.88.0.1";
    c.MeshEnabled = true;
    EXPECT_EQ(encodeConfig(c), test::fileText(fixture("config.json")));
    EXPECT_EQ(encodeConfig(decodeConfig(encodeConfig(c))), encodeConfig(c));
}

// A null table or a missing member reads as empty, while wrong types, a negative version, a bad
// time and truncated or mismatched JSON fail the whole load.
TEST(ClusterFiles, DecodeEdges) {
    ClusterState s = decodeState(R"({"cluster_id":"x","nodes":null})");
    EXPECT_TRUE(s.Nodes.empty());
    EXPECT_TRUE(s.Assignments.empty());
    for (const char* bad : {"", "[]", R"({"nodes":[]})", R"({"version":-1})", R"({"created_at":"yesterday"})",
                            R"({"nodes":{"a":{"id":"a"}]})",
                            R"({"assignments":{"w":[]}})", R"({"assignments":{"w":null}})", R"({"nodes":{"a":{"id":"a"})",
                            R"([{"nodes":{"a":{}}}])"}) {
        EXPECT_THROW(decodeState(bad), std::exception) << bad;
    }
    // Records are taken from the two tables only, not from members that share their names deeper down.
    s = decodeState(R"({"name":"n","x":{"nodes":{"a":{}}},"nodes":{"a":{"id":"a","labels":{"nodes":"1"}}},)"
                    R"("assignments":{"w":{"node_id":"a","constraints":{"node_labels":{"nodes":"1"}}}},"version":7})");
    EXPECT_EQ(s.Name, "n");
    EXPECT_EQ(s.Version, 7u);
    ASSERT_EQ(s.Nodes.size(), 1u);
    EXPECT_EQ(s.Nodes.at("a").Labels.at("nodes"), "1");
    EXPECT_EQ(s.assignedTo("a"), std::set<std::string>{"w"});
    EXPECT_EQ(s.Assignments.at("w").Constraints.NodeLabels.at("nodes"), "1");
    // Empty tables are written as empty objects.
    std::string empty = encodeState(decodeState(R"({"cluster_id":"c"})"));
    EXPECT_EQ(empty, "{\n  \"cluster_id\": \"c\",\n  \"name\": \"\",\n  \"created_at\": \"0001-01-01T00:00:00Z\",\n"
                     "  \"nodes\": {},\n  \"assignments\": {},\n  \"leader_id\": \"\",\n  \"term\": 0,\n  \"version\": 0\n}");
}

TEST(ClusterFiles, NodesWithFiguresNoMachineHasAreSetAside) {
    // Each case: one figure of node "bad"; "ok" beside it is always kept.
    struct Case {
        const char* figures;  // members of bad's record
        const char* warning;  // "" when bad is kept
        // The id inside the record. The key in the nodes table is fixed as "bad", so a case that
        // sets another id creates a mismatch between the two.
        const char* id = "bad";
    } cases[] = {
        {R"("resources":{"memory_mb":-5})", R"(node "bad" skipped: memory_mb -5 is negative)"},
        {R"("allocated":{"memory_mb":-9223372036854775807})",
         R"(node "bad" skipped: allocated.memory_mb -9223372036854775807 is negative)"},
        {R"("resources":{"cpu_cores":9223372036854775807})",
         R"(node "bad" skipped: cpu_cores 9223372036854775807 is out of range)"},
        {R"("allocated":{"containers":-1})", R"(node "bad" skipped: allocated.containers -1 is negative)"},
        {R"("resources":{"cpu_cores":64,"memory_mb":1048576})", ""},
        // Figures that are no 64-bit integer at all: the record is kept as it stands.
        {R"("resources":{"memory_mb":18446744073709551615})", R"(node "bad" skipped: memory_mb: expected an integer)"},
        {R"("resources":{"memory_mb":1e30})", R"(node "bad" skipped: memory_mb: expected an integer)"},
        {R"("allocated":{"cpu_cores":4096.7})", R"(node "bad" skipped: cpu_cores: expected an integer)"},
        {R"("resources":{"memory_mb":"4096"})", R"(node "bad" skipped: memory_mb: expected an integer)"},
        // An id other than its key: chosen by the one, it would not be found by the other.
        {R"("resources":{"cpu_cores":64,"memory_mb":1048576})", R"(node "bad" skipped: its id "other" differs from its key)",
         "other"},
        {R"("resources":{"cpu_cores":64,"memory_mb":1048576})", R"(node "bad" skipped: its id "" differs from its key)",
         ""},
    };
    for (const auto& c : cases) {
        // Puts the case's figures into the record of "bad", next to a plain healthy "ok" with 4
        // cores and 4096 MB. The checks on scheduling and totals below depend on those two
        // numbers.
        std::string text = std::string(R"({"cluster_id":"c","nodes":{"bad":{"id":")") + c.id +
                           R"(","status":"healthy",)" + c.figures +
                           R"(},"ok":{"id":"ok","status":"healthy","resources":{"cpu_cores":4,"memory_mb":4096}}}})";
        ClusterState s = decodeState(text);
        EXPECT_TRUE(s.Nodes.count("ok")) << c.figures;
        if (!*c.warning) {
            EXPECT_TRUE(s.Nodes.count("bad") && s.Warnings.empty()) << c.figures;
            continue;
        }
        EXPECT_FALSE(s.Nodes.count("bad")) << c.figures;
        EXPECT_EQ(s.Warnings, std::vector<std::string>{c.warning});
        // It takes no placement, however large or small, and enters no sum.
        Scheduler sched(s);
        EXPECT_EQ(sched.Schedule(request("w", 1, 1)), "ok") << c.figures;
        // 9000000 MB is far above what "ok" has, so the request could succeed only if the huge or
        // odd figures of "bad" still took part in scheduling.
        EXPECT_EQ(errorOf([&] { sched.Schedule(request("w", 0, 9000000)); }),
                  R"(no eligible nodes found for workload "w" (need 9000000MB RAM, 0 CPU))");
        Totals t = totals(s);
        EXPECT_EQ(t.Healthy, 1);
        EXPECT_EQ(t.CPUTotal, 4);
        EXPECT_EQ(t.MemoryTotal, 4096);
        EXPECT_EQ(t.MemoryUsed, 0);
        // Written back as it was read, and removable by its name.
        ClusterState again = decodeState(encodeState(s));
        EXPECT_EQ(encodeState(again), encodeState(s));
        // Either table will do. What matters is that the record survived being written and read
        // again instead of being dropped.
        EXPECT_TRUE(again.SetAside.count("bad") || again.Unreadable.count("bad")) << c.figures;
        // The name stays taken while the record is set aside; otherwise adding a node would leave
        // two records under one key.
        EXPECT_EQ(errorOf([&] { again.AddNode(node("bad", 1, 1)); }), R"(node "bad" already exists)");
        again.RemoveNode("bad");
        // A plain text search is enough, since nothing else in this state contains "bad".
        EXPECT_EQ(encodeState(again).find("bad"), std::string::npos) << c.figures;
        EXPECT_TRUE(again.Nodes.count("ok"));
    }
    // A record that is no object is set aside the same way; an unreadable
    // state (not JSON, nodes of the wrong kind) still fails as a whole.
    ClusterState s = decodeState(R"({"nodes":{"a":5,"ok":{"id":"ok"}}})");
    EXPECT_TRUE(s.Unreadable.count("a") && s.Nodes.count("ok"));
    EXPECT_NE(encodeState(s).find("\"a\": 5"), std::string::npos);
    EXPECT_NE(errorOf([] { decodeState(R"({"nodes":[1]})"); }), "");
    EXPECT_NE(errorOf([] { decodeState(R"({"nodes":{"a":)"); }), "");
}

TEST(ClusterState, SumsThatLeave64BitsAreRefused) {
    ClusterState s = NewClusterState("c", "t");
    s.AddNode(node("a", 8, 8192));
    // One below the maximum, so the 2 MB placed next go past the 64-bit range while the CPU sum
    // stays small.
    s.Nodes["a"].Allocated.MemoryMB = INT64_MAX - 1;
    EXPECT_EQ(errorOf([&] { place(s, "w", "a", 1, 2); }), "allocated memory out of range: the sum leaves 64 bits");
    // CPU would have fitted, so a core charged here would mean the placement was applied in part
    // before memory was refused.
    EXPECT_EQ(s.Nodes["a"].Allocated.CPUCores, 0);  // nothing changed
    EXPECT_TRUE(s.Assignments.empty());
    s.AddNode(node("b", 8, 8192));
    s.Nodes["b"].Resources.MemoryMB = INT64_MAX;
    // Memory capacity now adds up to 1 + INT64_MAX, which overflows. The allocated sum is still
    // INT64_MAX - 1 and fits, so the error has to come from the capacity.
    s.Nodes["a"].Resources.MemoryMB = 1;
    EXPECT_EQ(errorOf([&] { totals(s); }), "memory out of range: the sum leaves 64 bits");
}

TEST(ClusterFiles, SaveAndLoadInADirectory) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/cluster-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // A subdirectory that does not exist yet, so the loads below must throw. It also keeps the
    // lock file, which is created next to the directory, inside the temporary one, where the final
    // remove_all deletes it.
    std::string dir = std::string(tmpl) + "/cluster";
    EXPECT_THROW(LoadState(dir), std::exception);
    EXPECT_THROW(LoadConfig(dir), std::exception);
    {
        // Held until the end of this block, so both saves happen under the same lock.
        UniqueFd lock = lockCluster(dir);
        SaveState(goldenState(), dir);
        SaveConfig(ClusterConfig{}, dir);
    }
    EXPECT_EQ(encodeState(LoadState(dir)), encodeState(goldenState()));
    // A default-constructed config was saved, so this checks that the default port survives the
    // file.
    EXPECT_EQ(LoadConfig(dir).RaftPort, 7946);
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/state.json").c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well, so none of them may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Only the two files, no temporary left; the lock lies beside the directory.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"config.json", "state.json"}));
    EXPECT_TRUE(fs::exists(dir + ".lock"));
    std::filesystem::remove_all(tmpl);
}

TEST(Pool, ServesEveryIndexOnceWithinTheBound) {
    struct Case {
        int64_t count, parallel;
    };
    // Covers no work at all, one item, a strictly serial run, more items than workers and more
    // workers than items. Indices start at 1, as the expected set below shows.
    for (const Case& c : std::vector<Case>{{0, 3}, {1, 10}, {7, 1}, {25, 4}, {3, 10}}) {
        std::mutex mu;
        std::multiset<int64_t> seen;
        std::atomic<int> running{0}, peak{0};
        std::set<std::thread::id> threads;
        pool::runBounded(c.count, c.parallel, [&](int64_t i) {
            int now = ++running;
            int p = peak.load();
            // Raises the peak to the number now running. A failed exchange reloads p, so the loop
            // ends once another thread has stored a value at least as high.
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            // Keeps calls in progress long enough to overlap; without it they might finish one by
            // one and a broken limit could go unnoticed.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --running;
            // The two sets are plain containers shared by the workers. They are read without the
            // lock after runBounded returns, which relies on it having finished its calls by then.
            std::lock_guard<std::mutex> hold(mu);
            seen.insert(i);
            threads.insert(std::this_thread::get_id());
        });
        std::multiset<int64_t> want;
        for (int64_t i = 1; i <= c.count; i++) want.insert(i);
        // A multiset, so an index served twice shows up just like one that was missed.
        EXPECT_EQ(seen, want) << c.count << "/" << c.parallel;
        EXPECT_LE(peak.load(), std::min(c.count, c.parallel)) << c.count << "/" << c.parallel;
        // The threads themselves are bounded too, not only the calls running at once: 25 items
        // with a limit of 4 may use at most 4 threads, and 3 items with a limit of 10 at most 3.
        EXPECT_LE(int64_t(threads.size()), std::min(c.count, c.parallel)) << c.count << "/" << c.parallel;
    }
}

}  // namespace
}  // namespace zaro::cluster
