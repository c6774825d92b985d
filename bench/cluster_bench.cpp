// Placement cost of the cluster scheduler: Schedule plus AssignWorkload for
// one workload, over node and assignment counts, with and without an
// anti-affinity rule. Also writes the state file that bench/cluster.sh hands
// to `zaro cluster schedule` and to jq:
//   cluster_bench --write-state FILE NODES ASSIGNMENTS
#include <cstdio>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/fs.h"
#include "cluster/cluster.h"

namespace {

using namespace zaro;

std::string nodeID(int64_t i) { return fmt::format("node-{:04d}", i); }

// Nodes large enough that nothing ever runs out of room, with the given
// number of workloads spread over them round-robin.
cluster::ClusterState fleet(int64_t nodes, int64_t assignments) {
    cluster::ClusterState s = cluster::NewClusterState("0123456789abcdef0123456789abcdef", "bench");
    for (int64_t i = 0; i < nodes; i++) {
        cluster::Node n;
        n.ID = nodeID(i);
        n.Name = n.ID;
        n.Role = i == 0 ? cluster::kRoleLeader : cluster::kRoleFollower;
        n.Resources = {1 << 20, int64_t(1) << 40, 10240, 0, 500};
        n.Labels = {{"zone", i % 2 ? "a" : "b"}};
        s.AddNode(n);
    }
    for (int64_t w = 0; w < assignments; w++) {
        cluster::WorkloadAssignment a;
        a.WorkloadID = fmt::format("w-{:06d}", w);
        a.WorkloadName = a.WorkloadID;
        a.NodeID = nodeID(w % nodes);
        a.Status = "scheduled";
        a.Resources = {1, 256, 0};
        s.AssignWorkload(a);
    }
    s.LeaderID = nodeID(0);
    return s;
}

cluster::WorkloadAssignment request(const std::string& id, bool antiAffinity) {
    cluster::WorkloadAssignment a;
    a.WorkloadID = id;
    a.WorkloadName = id;
    a.Status = "pending";
    a.Resources = {1, 256, 0};
    if (antiAffinity) a.Constraints.AntiAffinity = {"w-000000", "w-000001", "w-000002", "w-000003"};
    return a;
}

// One placement on a state of fixed size: the workload is taken out again
// (untimed) so every iteration sees the same counts.
void placeOne(benchmark::State& st, int64_t nodes, int64_t assignments, bool anti) {
    cluster::ClusterState s = fleet(nodes, assignments);
    cluster::Scheduler sch(s);
    cluster::WorkloadAssignment a = request("bench", anti);
    for (auto _ : st) {
        a.NodeID = sch.Schedule(a);
        s.AssignWorkload(a);
        st.PauseTiming();
        s.UnassignWorkload("bench");
        st.ResumeTiming();
    }
    st.counters["nodes"] = double(nodes);
    st.counters["assignments"] = double(assignments);
}

void BM_PlaceOverNodes(benchmark::State& st) { placeOne(st, st.range(0), 10000, st.range(1)); }
BENCHMARK(BM_PlaceOverNodes)->ArgsProduct({{10, 100, 1000}, {0, 1}})->ArgNames({"nodes", "anti"});

void BM_PlaceOverAssignments(benchmark::State& st) { placeOne(st, 100, st.range(0), st.range(1)); }
BENCHMARK(BM_PlaceOverAssignments)->ArgsProduct({{1000, 10000, 100000}, {0, 1}})->ArgNames({"assignments", "anti"});

// 10,000 workloads placed one after another on 100 nodes.
void BM_Place10kOn100(benchmark::State& st) {
    for (auto _ : st) {
        st.PauseTiming();
        cluster::ClusterState s = fleet(100, 0);
        cluster::Scheduler sch(s);
        st.ResumeTiming();
        for (int64_t w = 0; w < 10000; w++) {
            cluster::WorkloadAssignment a = request(fmt::format("w-{:06d}", w), st.range(0));
            a.NodeID = sch.Schedule(a);
            s.AssignWorkload(std::move(a));
        }
        benchmark::DoNotOptimize(s.Version);
    }
    st.counters["per_placement"] =
        benchmark::Counter(10000, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Place10kOn100)->Arg(0)->Arg(1)->ArgName("anti")->Unit(benchmark::kMillisecond);

// The state file's codec at 100 nodes and 10,000 assignments: what every
// `cluster schedule` pays besides the placement itself.
void BM_DecodeState(benchmark::State& st) {
    std::string text = cluster::encodeState(fleet(100, 10000));
    for (auto _ : st) benchmark::DoNotOptimize(cluster::decodeState(text).Version);
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_DecodeState)->Unit(benchmark::kMillisecond);

void BM_EncodeState(benchmark::State& st) {
    cluster::ClusterState s = fleet(100, 10000);
    for (auto _ : st) benchmark::DoNotOptimize(cluster::encodeState(s).size());
}
BENCHMARK(BM_EncodeState)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--write-state") == 0) {
        cluster::ClusterState s = fleet(std::stoll(argv[3]), std::stoll(argv[4]));
        fs::writeFileAtomic(argv[2], cluster::encodeState(s), 0644);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
