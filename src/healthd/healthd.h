#pragma once
// The health-check configuration that the outside daemon zaro-healthd reads
// (one YAML file per workload in /etc/zaro/health) and the statuses it
// records (/var/lib/zaro/health/statuses.json). Nothing here runs the daemon.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/value.h"

namespace zaro::healthd {

inline constexpr const char* kConfigDir = "/etc/zaro/health";
inline constexpr const char* kStatusDir = "/var/lib/zaro/health";
inline constexpr const char* kStatusFile = "statuses.json";
// The daemon's status file is read whole; anything larger is not one.
inline constexpr std::size_t kMaxStatusFileSize = 64 << 20;
// One check's configuration is a few lines.
inline constexpr std::size_t kMaxConfigFileSize = 64 << 10;

using CheckType = std::string;  // "http", "tcp", "exec"

struct Config {
    std::string Workload;
    CheckType Type;
    std::string Target;  // http: path; exec: command; tcp: empty
    int64_t Port = 0;
    std::chrono::nanoseconds Interval{0};
    std::chrono::nanoseconds Timeout{0};
    int64_t Retries = 0;
    bool AutoRestart = false;
    int64_t MaxRestarts = 0;
    std::chrono::nanoseconds RestartDelay{0};
    bool Enabled = false;

    // Checks the record and fills in defaults in place; throws zaro::Error.
    void Validate();
};

struct Status {
    std::string Workload;
    bool Healthy = false;
    time::Time LastCheck;
    time::Time LastHealthy;
    int64_t ConsecutiveFails = 0;
    int64_t TotalChecks = 0;
    int64_t TotalFails = 0;
    int64_t RestartCount = 0;
    std::string LastError;
    time::Time LastRestart;
};

// The file bytes of a configuration, and their reading (throws).
std::string encodeConfig(const Config& c);
Config decodeConfig(const std::string& bytes);
// A status record with the status file's keys; last_error left out when empty.
Value statusValue(const Status& s);

// An empty dir means the default directory. Workload names must be valid
// container names: they become file names.
void ConfigureCheck(const std::string& dir, Config config);
void RemoveCheck(const std::string& dir, const std::string& workload);
// Every readable configuration, in file-name order.
std::vector<Config> ListConfigs(const std::string& dir);
// The daemon's records; a missing file gives none.
std::vector<Status> LoadStatuses(const std::string& dir);

// The address of a workload's machine, else "127.0.0.1"; never fails.
std::string DefaultIPResolver(const std::string& workload);

}  // namespace zaro::healthd
