// Deploy benchmarks' helper:
//   deploy_tool PORT PATH COUNT
// runs COUNT HTTP health checks of one attempt each against 127.0.0.1:PORT
// and prints the checks per second;
//   deploy_tool history DIR ENTRIES DEPLOYS
// gives target "web" a history of ENTRIES finished deploys in DIR, then
// records DEPLOYS deploys as a rolling deploy does (running record, its
// count, its end) and prints the median milliseconds of one deploy's
// records and of the slowest;
//   deploy_tool deploy DIR ENTRIES DEPLOYS
// gives target "web" the same history, then runs DEPLOYS whole rolling
// deploys of its three instances as `deploy rolling` does (the target's
// lock, the recovery of a killed deploy, the deploy with every record),
// against instances kept in memory, every other one after a deploy killed
// half-way; prints the median milliseconds of a deploy after a clean end,
// of one after a kill, and of the slowest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "deploy/deploy.h"
#include "deploy/health.h"
#include "deploy/history.h"

namespace {

using Clock = std::chrono::steady_clock;

zaro::deploy::HistoryEntry entry(int i, const char* status) {
    zaro::deploy::HistoryEntry e;
    e.ID = "deploy-" + std::to_string(i);
    e.Target = "web";
    e.Strategy = "rolling";
    e.OldRef = "registry.example/web:" + std::to_string(i);
    e.NewRef = "registry.example/web:" + std::to_string(i + 1);
    e.Status = status;
    e.StartedAt = zaro::time::nowUTC();
    e.CompletedAt = e.StartedAt;
    e.InstancesUpdated = 1;
    return e;
}

// The earlier deploys, written at once.
void seed(zaro::deploy::HistoryStore& store, int entries) {
    std::vector<zaro::deploy::HistoryEntry> old;
    for (int i = 0; i < entries; ++i) old.push_back(entry(i, "complete"));
    zaro::fs::mkdirAll(store.dir(), 0755);
    zaro::fs::writeFileAtomic(store.historyFile("web"), old.empty() ? "" : zaro::deploy::encodeHistory(old), 0644);
}

double median(std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

int history(const std::string& dir, int entries, int deploys) {
    zaro::deploy::HistoryStore store(dir);
    seed(store, entries);
    std::vector<double> ms;
    for (int i = entries; i < entries + deploys; ++i) {
        auto start = Clock::now();
        auto e = entry(i, zaro::deploy::kHistoryRunning);
        e.InstancesUpdated = 0;
        store.Append(e);
        e.InstancesUpdated = 1;
        store.finish(e);
        e.Status = "complete";
        store.finish(e);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    if (store.ListByTarget("web").size() != static_cast<size_t>(entries + deploys)) {
        std::fprintf(stderr, "deploy_tool: history lost entries\n");
        return 1;
    }
    double mid = median(ms);
    std::printf("%.3f %.3f\n", mid, ms.back());
    return 0;
}

// Three instances whose references live in memory: the deploy's own work
// on the host is left out, what the history costs it is not.
struct MemoryExecutor : zaro::deploy::Executor {
    std::map<std::string, std::string> refs = {{"web-1", "r0"}, {"web-2", "r0"}, {"web-3", "r0"}};
    void CreateInstance(const std::string& n, const std::string& r) override { refs[n] = r; }
    void DeleteInstance(const std::string& n) override { refs.erase(n); }
    std::string GetInstanceImage(const std::string& n) override { return refs.at(n); }
    std::vector<zaro::deploy::Instance> ListInstances(const std::string&) override {
        std::vector<zaro::deploy::Instance> out;
        for (const auto& [n, r] : refs) out.push_back({n, r, "running", true});
        return out;
    }
    void StartInstance(const std::string&) override {}
    void StopInstance(const std::string&) override {}
    void UpdateInstanceImage(const std::string& n, const std::string& r) override { refs[n] = r; }
    void UpdateTrafficWeight(const std::string&, const std::string&, int64_t) override {}
    void removeInstanceImage(const std::string& n) override { refs[n] = ""; }
};

int deploy(const std::string& dir, int entries, int deploys) {
    namespace d = zaro::deploy;
    d::HistoryStore store(dir);
    seed(store, entries);
    MemoryExecutor ex;
    d::NoopHealthChecker checker;
    std::vector<double> clean, afterKill, all;
    int records = entries;
    for (int i = 0; i < deploys; ++i) {
        const bool killed = i % 2 == 1;
        if (killed) {
            // What a deploy killed half-way leaves: its running record.
            auto e = entry(entries + i, d::kHistoryRunning);
            e.InstancesUpdated = 1;
            store.Append(e);
            ++records;
        }
        auto start = Clock::now();
        d::DeployConfig cfg;
        cfg.strategy = d::kRolling;
        cfg.Target = "web";
        cfg.NewImage = "ref-" + std::to_string(i);
        cfg.Until = Clock::now() + std::chrono::minutes(1);
        auto lock = d::lockDeployTarget(dir, cfg.Target, *cfg.Until, [] {});
        d::recoverInterrupted(cfg.Target, ex, store);
        d::RollingDeploy(cfg, ex, checker, &store, nullptr);
        ++records;
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        (killed ? afterKill : clean).push_back(ms);
        all.push_back(ms);
    }
    auto listed = store.ListByTarget("web");
    if (listed.size() != static_cast<size_t>(records) ||
        std::any_of(listed.begin(), listed.end(), [](const d::HistoryEntry& e) { return e.Status == d::kHistoryRunning; })) {
        std::fprintf(stderr, "deploy_tool: history lost entries or kept a running one\n");
        return 1;
    }
    double slowest = *std::max_element(all.begin(), all.end());
    std::printf("%.3f %.3f %.3f\n", median(clean), afterKill.empty() ? 0.0 : median(afterKill), slowest);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 5 && std::string(argv[1]) == "history") {
            return history(argv[2], std::atoi(argv[3]), std::max(1, std::atoi(argv[4])));
        }
        if (argc == 5 && std::string(argv[1]) == "deploy") {
            return deploy(argv[2], std::atoi(argv[3]), std::max(1, std::atoi(argv[4])));
        }
        if (argc != 4) {
            std::fprintf(stderr,
                         "usage: deploy_tool PORT PATH COUNT | deploy_tool history|deploy DIR ENTRIES DEPLOYS\n");
            return 2;
        }
        zaro::deploy::HealthCheck check;
        check.Type = "http";
        check.Port = std::atoi(argv[1]);
        check.Path = argv[2];
        check.Interval = std::chrono::seconds(5);
        check.Retries = 1;
        const int count = std::atoi(argv[3]);
        zaro::deploy::DefaultHealthChecker checker;
        auto start = Clock::now();
        for (int i = 0; i < count; ++i) checker.WaitHealthy("bench", check);
        double s = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("%.0f\n", count / s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "deploy_tool: %s\n", e.what());
        return 1;
    }
    return 0;
}
