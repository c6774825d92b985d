// Deploy benchmarks' helper:
//   deploy_tool PORT PATH COUNT
// runs COUNT HTTP health checks of one attempt each against 127.0.0.1:PORT
// and prints the checks per second;
//   deploy_tool history DIR ENTRIES DEPLOYS
// gives target "web" a history of ENTRIES finished deploys in DIR, then
// records DEPLOYS deploys as a rolling deploy does (running record, its
// count, its end) and prints the median milliseconds of one deploy's
// records and of the slowest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "base/fs.h"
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

int history(const std::string& dir, int entries, int deploys) {
    zaro::deploy::HistoryStore store(dir);
    {
        // The earlier deploys, written at once.
        std::vector<zaro::deploy::HistoryEntry> old;
        for (int i = 0; i < entries; ++i) old.push_back(entry(i, "complete"));
        zaro::fs::mkdirAll(dir, 0755);
        zaro::fs::writeFileAtomic(store.historyFile("web"), old.empty() ? "" : zaro::deploy::encodeHistory(old),
                                  0644);
    }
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
    std::sort(ms.begin(), ms.end());
    std::printf("%.3f %.3f\n", ms[ms.size() / 2], ms.back());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 5 && std::string(argv[1]) == "history") {
            return history(argv[2], std::atoi(argv[3]), std::max(1, std::atoi(argv[4])));
        }
        if (argc != 4) {
            std::fprintf(stderr, "usage: deploy_tool PORT PATH COUNT | deploy_tool history DIR ENTRIES DEPLOYS\n");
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
