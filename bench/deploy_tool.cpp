// HTTP health checks per second of the deploy checker:
//   deploy_tool PORT PATH COUNT
// runs COUNT checks of one attempt each against 127.0.0.1:PORT and prints
// the checks per second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "deploy/health.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: deploy_tool PORT PATH COUNT\n");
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
    auto start = std::chrono::steady_clock::now();
    try {
        for (int i = 0; i < count; ++i) checker.WaitHealthy("bench", check);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "deploy_tool: %s\n", e.what());
        return 1;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.0f\n", count / s);
    return 0;
}
