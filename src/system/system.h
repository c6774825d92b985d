#pragma once
// The platform as a whole: host facts and health checks, the backup archive
// of the configuration with its restore and the factory reset, the recorded
// operating mode and the kernel hardening settings file.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/archive.h"
#include "base/exec.h"
#include "base/value.h"

namespace zaro::system {

// ---- information and health ----

struct BuildInfo {
    std::string Version, BuildDate, GitCommit;
};

struct SystemInfo {
    std::string Version, BuildDate, GitCommit, Compiler, Platform, Hostname, OS, Kernel, Arch, CPU;
    int CPUCores = 0;
    std::string MemoryTotal, MemoryAvail, Disk, Uptime;
};

// The JSON and YAML form, keys in the record's order.
Value systemInfoValue(const SystemInfo& info);
SystemInfo collectSystemInfo(const BuildInfo& build);

// The readers take their file so fixtures can stand in; none fails.
std::string readOSRelease(const std::string& path = "/etc/os-release");
std::pair<std::string, int> readCPUInfo(const std::string& path = "/proc/cpuinfo");
std::pair<std::string, std::string> readMemInfo(const std::string& path = "/proc/meminfo");
std::string formatMemLine(const std::string& line);
// The disk text from `df -h --output=size,used,avail,pcent /` output.
std::string diskInfoFromDf(const std::string& dfOutput);
std::string readDiskInfo();
// The architecture this program was built for, in Debian/Go words ("amd64").
const char* buildArch();
// "linux/amd64" for the build the program is.
std::string buildPlatform();

struct HealthCheck {
    std::string name;
    std::string message;
    bool passed = false;
};
inline constexpr const char* kDaemonUnit = "zarod.service";
std::vector<HealthCheck> runHealthChecks();

// ---- backup, restore and reset ----

inline constexpr const char* kBackupDir = "/var/lib/zaro/backups";
inline constexpr const char* kConfigDir = "/etc/zaro";
inline constexpr const char* kRefsDir = "/var/lib/zaro/cas/refs";
inline constexpr const char* kStateDir = "/var/lib/zaro/state";
inline constexpr const char* kSysctlFile = "/etc/sysctl.d/99-zaro.conf";

struct BackupSource {
    std::string path;
    std::string line;  // what `system backup` prints for it
};
// The paths the archive takes, in order, that exist now.
std::vector<BackupSource> backupSources();

// "zaro-backup-<YYYYMMDD-HHMMSS>" of local time t.
std::string backupStem(time_t t);
// Runs `tar -czf` over the sources into a nameless 0600 file in dir and
// links it as <stem>.tar.gz, or <stem>-2.tar.gz, ... when that name is
// taken: never a partial archive under a real name, never over another
// backup. Returns the archive's path. Throws "backup failed: <tar output>".
std::string createBackup(const std::string& dir, const std::string& stem, const std::vector<BackupSource>& sources);

// Why a member of a backup may not be restored ("" when it may): only the
// configuration tree, the store's manifests, the state directory and the
// sysctl file, and no link leading out of them.
std::string restoreMemberRefusal(const archive::Member& m);
// The caps a restore reads a backup under.
archive::Limits restoreLimits();
// A backup that inflates to at most this is inflated once, in memory.
inline constexpr uint64_t kRestoreSpoolBytes = uint64_t(256) << 20;

// The reset steps. `say` gets each line as it should be printed.
using Say = std::function<void(const std::string&)>;
void resetPlatform(const Say& say);

// ---- mode and hardening ----

inline constexpr const char* kModeFile = "/etc/zaro/mode";
std::string readMode(const std::string& path = kModeFile);
// Throws "invalid mode: <lower-cased> (use production, development, or standalone)".
std::string normalizeMode(const std::string& word);
void writeMode(const std::string& mode, const std::string& path = kModeFile);

struct sysctlSetting {
    std::string Key;
    std::string Value;
};
const std::set<std::string>& hardeningDevSkipKeys();
// The places searched, in order (the last two only when the executable is known).
std::vector<std::string> hardeningConfCandidates();
// The first candidate that exists; "" when none does.
std::string findHardeningConf(const std::vector<std::string>& candidates);
// Reads the settings file: only when it is a regular file and it and its
// directory are root's and writable by nobody else; at most 1 MiB, lines of
// at most 64 KiB; every key and value passes the kernel-parameter checks.
// Throws zaro::Error.
std::vector<sysctlSetting> parseSysctlConf(const std::string& path);
// The same checks on the text alone (tests, and the reader above).
std::vector<sysctlSetting> parseSysctlText(const std::string& text);
// `sysctl -n <key>` trimmed, "(unavailable)" on failure.
std::string getSysctlValue(const std::string& key);
// `uname -r`, standard output only.
exec::RunResult kernelRelease();

}  // namespace zaro::system
