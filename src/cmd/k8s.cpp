#include "cmd/k8s.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/pool.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "vm/vm.h"

namespace zaro::cmd {

namespace {

// The program itself, not whatever "zaro" the PATH offers first.
constexpr const char* kSelf = "/proc/self/exe";
constexpr const char* kDefaultMemory = "512M";
constexpr int64_t kDefaultCPU = 1;

struct NodeSettings {
    std::string cluster;
    std::string image;
    std::string memory;
    int64_t cpu = kDefaultCPU;
};

std::string nodeName(const std::string& cluster, int64_t index) {
    return fmt::format("zaro-node-{}-{:04d}", cluster, index);
}

std::vector<std::string> nodeEnv(const NodeSettings& s, const std::string& name) {
    return {"K8S_CLUSTER=" + s.cluster, "K8S_NODE_NAME=" + name};
}

// Runs this program with its output discarded. A failure gives the error
// the child reported and its exit, so the summary says why a node was not made.
void k8sRunSelf(const std::vector<std::string>& args, const char* failure) {
    exec::StreamIO io;
    exec::RunResult r = exec::RunCommandStreams(kSelf, args, io);
    if (r.ok()) return;
    std::string why = exec::ReportedError(io.errText);
    if (!why.empty()) throw Error(fmt::format("{}: {} ({})", failure, why, *r.error));
    throw Error(fmt::format("{}: {}", failure, *r.error));
}

void createK8sNode(const NodeSettings& s, const std::string& name) {
    std::vector<std::string> args = {"vm", "create", name, "--image", s.image, "--kernel", "server",
                                     "--memory", s.memory, "--cpu", std::to_string(s.cpu)};
    for (const std::string& e : nodeEnv(s, name)) {
        args.push_back("--env");
        args.push_back(e);
    }
    k8sRunSelf(args, "failed to create VM");
    k8sRunSelf({"vm", "start", name}, "failed to start VM");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

time::Duration roundToMillisecond(time::Duration d) {
    auto ms = std::chrono::round<std::chrono::milliseconds>(d);
    return std::chrono::duration_cast<time::Duration>(ms);
}

void k8sNodeAdd(cli::Context& ctx) {
    NodeSettings s{ctx.str("cluster"), ctx.str("image"), ctx.str("memory"), ctx.integer("cpu")};
    // Their flags' ranges keep count at 0 or more and parallel at 1 or more.
    const int64_t count = ctx.integer("count");
    const int64_t parallel = ctx.integer("parallel");
    // Every node name and environment line differs only by the index, so one
    // check of the longest name covers them all, before any VM is made.
    std::string longest = nodeName(s.cluster, count < 1 ? 1 : count);
    vm::checkNewVMName(longest);
    vm::checkEnvEntries(nodeEnv(s, longest));

    cli::out() << fmt::format("Adding {} nodes to cluster {}\n", count, s.cluster)
              << "  Image:  " << s.image << "\n"
              << "  Memory: " << s.memory << " per node\n"
              << "  CPUs:   " << s.cpu << " per node\n\n"
              << std::flush;
    time::Time start = time::nowUTC();

    std::mutex mu;
    std::vector<std::string> errors;  // in the order they came
    int64_t created = 0;
    pool::runBounded(count, parallel, [&](int64_t index) {
        std::string name = nodeName(s.cluster, index);
        std::string failure;
        try {
            createK8sNode(s, name);
        } catch (const std::exception& e) {
            failure = fmt::format("node {}: {}", name, e.what());
        }
        std::lock_guard<std::mutex> hold(mu);
        if (!failure.empty()) {
            errors.push_back(std::move(failure));
            return;
        }
        created++;
        // The carriage return is the program's own: it goes in the format string.
        cli::print("\r  Created: {}/{} nodes", created, count);
        cli::out().flush();
    });

    cli::out() << "\n";
    for (const std::string& e : errors) cli::out() << "  Error: " << e << "\n";
    time::Duration elapsed = time::since(start);
    int64_t made = count - static_cast<int64_t>(errors.size());
    cli::out() << "\n"
              << fmt::format("Completed: {}/{} nodes in {}\n", made, count,
                             time::formatDuration(roundToMillisecond(elapsed)));
    double seconds = std::chrono::duration<double>(elapsed).count();
    if (seconds > 0) cli::out() << fmt::format("Rate: {:.1f} nodes/second\n", double(made) / seconds);
    if (made > 0) {
        cli::out() << "\nNodes are joining the cluster. Check status with:\n"
                  << "  kubectl get nodes -l zaro.io/cluster=" << s.cluster << "\n";
    }
    // Some nodes made is a partial success; none at all is a failure.
    if (count > 0 && made == 0) throw Error(fmt::format("no node was added: all {} failed", count));
}

}  // namespace

void k8sNodeList(const std::vector<std::string>&) {
    std::string tabbed = "NAME\tSTATUS\tROLES\tAGE\tVERSION\tMEMORY\tCPU\n";
    // No VMs directory lists no nodes; one that cannot be read fails the list.
    std::optional<std::vector<vm::ListEntry>> vms =
        withContext("failed to list the node VMs", [] { return vm::listVMs(); });
    if (vms) {
        for (const auto& e : *vms) {
            if (e.name.size() <= 9 || !e.name.starts_with("zaro-node")) continue;
            tabbed += fmt::format("{}\t{}\t<none>\t1h\tv1.29.0\t{}\t{}\n", cli::terminalText(e.name),
                                  cli::terminalText(e.status), kDefaultMemory,
                                  kDefaultCPU);
        }
    }
    cli::out() << cli::alignColumns(tabbed, 2) << std::flush;
}

void addK8sCommands(cli::Command& root) {
    cli::Command& node = clusterNodeGroup(root);
    auto& add = node.add({.use = "add", .shortText = "Add nodes to cluster", .run = k8sNodeAdd});
    add.flags().Int("count", 'c', 1, "Number of nodes to add", cli::kNonNegative);
    add.flags().String("image", 'i', "zaro/k8s-node", "Node image");
    add.flags().String("memory", 'm', kDefaultMemory, "Memory per node");
    add.flags().Int("cpu", 0, kDefaultCPU, "CPUs per node", cli::kAtLeastOne);
    add.flags().Int("parallel", 0, 10, "Parallel node creation", cli::kAtLeastOne);
    node.add({.use = "list",
              .aliases = {"ls"},
              .shortText = "List Zaro-managed nodes",
              .run = [](cli::Context& ctx) { k8sNodeList(ctx.args); }});
}

}  // namespace zaro::cmd
