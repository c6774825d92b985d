#pragma once
// Host tuning: the named profiles, kernel parameters through the host's
// `sysctl`, the readers of /proc and /sys files the tune commands show, and
// the way a workload's cgroup is reached (its unit and `set-property`).
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/exec.h"

namespace zaro::tune {

inline constexpr const char* kPersistFile = "/etc/sysctl.d/99-zaro.conf";
inline constexpr const char* kCPUDir = "/sys/devices/system/cpu";
inline constexpr const char* kGovernorFile = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor";
inline constexpr const char* kAvailableGovernorsFile =
    "/sys/devices/system/cpu/cpu0/cpufreq/scaling_available_governors";
inline constexpr const char* kBlockDir = "/sys/block";
inline constexpr const char* kHugepagesDir = "/sys/kernel/mm/hugepages";
inline constexpr const char* kMeminfo = "/proc/meminfo";
inline constexpr const char* kNetClassDir = "/sys/class/net";

struct TuneProfile {
    std::string Name;
    std::string Description;
    // Kept in the order the profile table lists them.
    std::vector<std::pair<std::string, std::string>> Sysctls;
};

const std::map<std::string, TuneProfile>& tuneProfiles();
const std::vector<std::string>& tuneProfileOrder();
// Throws "unknown profile: <name> (available: web-server, ...)".
const TuneProfile& findProfile(const std::string& name);
// The cgroup properties `tune profile apply --workload` sets for a profile, in order.
std::vector<std::pair<std::string, std::string>> profileCgroupProperties(const std::string& name);

// Kernel parameter names: letters, digits, "_" and "-" in parts joined by "."
// or "/", no empty part, no leading "-". Values: no control character but tab.
// Both throw zaro::Error naming what is refused.
void checkSysctlKey(const std::string& key);
void checkSysctlValue(const std::string& key, const std::string& value);

// How long a host tool run by these commands may take (sysctl, machinectl
// show, ethtool; not those attached to the terminal).
inline constexpr std::chrono::seconds kToolLimit{5};

// Whether a `sysctl -w` report holds an error line ("sysctl: ..."): procps
// exits 0 for some refusals.
bool writeRefused(const std::string& output);
// The host's sysctl program, found afresh for every run. No checks here:
// callers check names and values first.
// A command that runs sysctl for several keys gives each run the command's
// one deadline (sysctlDeadline): a sysctl that never answers costs the
// command kCommandLimit in all, not kToolLimit per key.
inline constexpr std::chrono::seconds kCommandLimit{5};
using Deadline = std::optional<std::chrono::steady_clock::time_point>;
Deadline sysctlDeadline();
exec::RunResult sysctlWrite(const std::string& key, const std::string& value,
                            Deadline deadline = {});                         // -w key=value, combined output
exec::RunResult sysctlValue(const std::string& key, Deadline deadline = {});  // -n key, standard output only
exec::RunResult sysctlAll();                                                    // -a, combined output
exec::RunResult sysctlAllAttached();
// `sysctl <key>` shown through out and err (exec::RunCommandShown).
exec::RunResult sysctlShow(const std::string& key, std::ostream& out, std::ostream& err);

// Appends "key = value" to the persistence file with one write (the
// directory is not made). Throws zaro::Error when it cannot be opened or written.
void persistSysctl(const std::string& path, const std::string& key, const std::string& value);

// A line reader with an 8192-byte buffer: the last line comes back without
// its newline, and a longer line comes back in 8192-byte pieces.
class lineScanner {
public:
    static constexpr size_t kBufferSize = 8192;
    explicit lineScanner(int fd) : fd_(fd) {}
    bool Scan();
    const std::string& text() const { return line_; }

private:
    int fd_;
    std::string line_;
    std::vector<char> buf_;
    size_t filled_ = 0, start_ = 0;
};
lineScanner newLineScanner(int fd);

// /proc/meminfo as a map of field name to value text ("16318748 kB").
std::map<std::string, std::string> readMeminfoFields(const std::string& path);

// One scheduler file's words: the bracketed one is active ("none" without one).
struct SchedulerInfo {
    std::string active;
    std::vector<std::string> available;
};
SchedulerInfo parseScheduler(const std::string& content);

// A huge-page size ("2M", "1G", "2048k", "2048kB") in kibibytes; none when unreadable.
std::optional<long long> hugepageSizeKB(const std::string& size);
// The kernel's default size from a meminfo "Hugepagesize" value ("2048 kB").
std::optional<long long> defaultHugepageKB(const std::map<std::string, std::string>& meminfo);
// The sysfs count file of one size beneath the huge-pages directory.
std::string hugepageCountFile(const std::string& hugepagesDir, long long kb);

// Writes the governor to cpu<N>/cpufreq/scaling_governor of every CPU under
// cpuDir (no file is created). Returns the number written; throws
// "could not read CPU directory: ..." when cpuDir cannot be listed.
int setGovernor(const std::string& cpuDir, const std::string& governor);

// Writes text to an existing file (no create, no newline). Throws zaro::Error.
void writeExisting(const std::string& path, const std::string& text);

// The unit carrying a workload's cgroup: a unit name is kept, a machine
// known to `isMachine` runs as systemd-nspawn@<name>.service, anything else is
// <name>.service. Names are checked first (unit-name rule, workload-name rule),
// so none reaches systemctl or machinectl as an option; throws on a bad name.
std::string resolveWorkloadUnitWith(const std::string& name, const std::function<bool(const std::string&)>& isMachine);
std::string resolveWorkloadUnit(const std::string& name);
// `systemctl set-property <unit> <property>=<value>`, combined output.
exec::RunResult setUnitProperty(const std::string& unit, const std::string& property, const std::string& value);

// The first interface (name order, "lo" left out) whose `ethtool -k` answers,
// with that answer; none when no interface answers.
std::optional<std::pair<std::string, std::string>> firstOffloadAnswer(const std::string& netDir);

}  // namespace zaro::tune
