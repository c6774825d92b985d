#pragma once
// The platform as a whole: host facts and health checks, the backup archive
// of the configuration with its restore and the factory reset, the recorded
// operating mode and the kernel hardening settings file.
#include <sys/types.h>

#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/archive.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/value.h"
#include "tune/tune.h"

namespace zaro::system {

// ---- information and health ----

// How long a host tool that only answers a question (uname, df, uptime,
// machinectl list, systemctl is-active, ...) may take; after that it counts
// as not answering. A stop or disable of a unit or machine may take longer.
inline constexpr std::chrono::seconds kHostToolLimit{5};
inline constexpr std::chrono::seconds kStopLimit{120};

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
inline constexpr const char* kSysctlMember = "etc/sysctl.d/99-zaro.conf";  // its name in a backup

struct BackupSource {
    std::string path;
    std::string line;  // what `system backup` prints for it
};
// The paths the archive takes, in order, that exist now.
std::vector<BackupSource> backupSources();

// "zaro-backup-<YYYYMMDD-HHMMSS>" of local time t.
std::string backupStem(time_t t);
// Packs the sources (member names without the leading "/") into a
// gzip-compressed tar in a nameless 0600 file in dir and links it as
// <stem>.tar.gz, or <stem>-2.tar.gz, ... when that name is taken: never a
// partial archive under a real name, never over another backup. Returns the
// archive's path. The archive holds only what a restore takes: a link that
// a restore would refuse is stored as the regular file it leads to (`note`
// gets a line saying so); anything else a restore would refuse (a FIFO, a
// socket, a device, such a link to anything but a regular file, a name or
// size over the restore's caps) fails the backup naming it. Throws
// "backup failed: <why>".
std::string createBackup(const std::string& dir, const std::string& stem, const std::vector<BackupSource>& sources,
                         const std::function<void(const std::string&)>& note = {});

// The trees a restore may write, as member paths ("etc/zaro", ...), and the
// directories the host keeps: those and the sysctl file's directory. A
// restore never chooses their owner or mode; a link the host placed at one
// of them (or above) is followed.
const std::vector<std::string>& restoreZones();
const std::vector<std::string>& restoreHostDirs();
// The zone a member path lies in (its root included), or nullptr.
const std::string* zoneOf(const std::string& path);
// In a zone, or the sysctl file: where a restored link may lead.
bool inRestoreTrees(const std::string& path);

// Why a member of a backup may not be restored ("" when it may): only the
// configuration tree, the store's manifests, the state directory and the
// sysctl file, and no link whose target leaves them by its words alone.
std::string restoreMemberRefusal(const archive::Member& m);
// The caps a restore reads a backup under.
archive::Limits restoreLimits();
// How a restore unpacks: the filter and caps above, files owned by the
// restoring user (root), no set-id or sticky bit, nothing writable by group
// or others, the zone roots left as the host has them.
archive::ExtractOptions restoreOptions();
// A backup that inflates to at most this is inflated once, in memory.
inline constexpr uint64_t kRestoreSpoolBytes = uint64_t(256) << 20;

// What a path holds, as far as where a link leads is concerned.
struct PathNode {
    enum Kind { Missing, Directory, File, Link, Other } kind = Missing;
    std::string target;  // a link's
    int64_t freed = 0;   // a host file's: the bytes its replacement frees (none while another name holds it)
};
using PathLookup = std::function<PathNode(const std::string& path)>;
// The node at <root>/<path> on this host (a last link not followed).
PathNode diskNode(const std::string& root, const std::string& path);
// Why a link at linkPath (a member path) to target may not stand, "" when
// it may: followed as the kernel would through the nodes lookup gives
// (links too, at most 40), it must end inside a zone and never climb out of
// a zone's root. A missing part counts as a directory yet to come.
std::string linkRefusal(const std::string& linkPath, const std::string& target, const PathLookup& lookup);

// The checks of a restore's reading pass that need the whole archive and the
// host beneath root: every directory on a member's way is one (or will be
// made), no member meets a directory where it is not one or the reverse, a
// hard link names a regular file, and (in finish) every link of the archive,
// judged against the archive's last word on each path over the host,
// leads into a zone. Each throws zaro::Error naming the member.
class RestoreCheck {
public:
    explicit RestoreCheck(std::string root = "/");
    void add(const archive::Member& m);  // every member, in order, once it passed the filter
    void finish();
    // Whether the archive fits where it goes: on each file system that holds
    // a zone (or the sysctl file), the most the restore ever has written
    // there at once (a replaced file is freed once its replacement is in)
    // against what is free, and its new names against the free inodes.
    // Throws zaro::Error naming the place that is too small.
    void checkSpace() const;

private:
    // What the check knows of one path: the archive's last word on it, the
    // host's node there, and the marks of the walk. One entry per path, so
    // a name is held once whatever the check asks of it.
    struct Entry {
        PathNode final;      // the archive's, when hasFinal
        PathNode disk;       // the host's, when diskKnown
        bool hasFinal = false;
        bool diskKnown = false;
        bool checkedDir = false;  // known to be (or to become) a directory, and so is everything above it
        bool newDir = false;      // the host lacks it: nothing beneath it is looked up
    };
    Entry& entry(const std::string& path);
    void setFinal(const std::string& path, PathNode node);
    // Counts bytes the check holds; throws once they pass kRestoreCheckBytes.
    void charge(uint64_t bytes);
    PathNode host(const std::string& path);
    PathNode lookup(const std::string& path);
    void countSpace(const std::string& path, const PathNode& before, const archive::Member& m);

    // What the restore needs on one file system.
    struct Need {
        std::string where;  // a directory on it, to name
        uint64_t block = 4096;
        int64_t running = 0, peak = 0, inodes = 0;
    };
    std::unordered_map<std::string, dev_t> zoneDev_;  // zone root (or sysctl directory) -> its file system
    std::unordered_map<dev_t, Need> needs_;

    std::string root_;
    std::unordered_map<std::string, Entry> paths_;
    std::vector<std::pair<std::string, std::string>> links_;  // path, member name
    uint64_t held_ = 0;
};

// The most the reading pass of a restore holds of the archive's names (the
// members' paths, the directories above them and link targets, with what
// each costs to keep): far beyond any platform's configuration and state,
// and a bound on what a crafted archive can make the check keep.
inline constexpr uint64_t kRestoreCheckBytes = uint64_t(256) << 20;

// Held by a restore and a reset for their whole run: they never interleave,
// and what one finds of a killed restore cannot be a live one's.
inline constexpr const char* kRestoreLock = "/var/lib/zaro/.system-restore.lock";
UniqueFd lockRestore(const std::function<void()>& onWait);
// Removes what a killed restore left in the zones beneath root (its
// temporary names); the caller holds the lock.
int removeRestoreLeftovers(const std::string& root = "/");

// The reset steps. `say` gets each line as it should be printed. The unit
// this process runs in is never stopped; a machine or unit that cannot be
// stopped or disabled, and a removal that fails, are reported and make the
// reset fail once every step has been tried.
using Say = std::function<void(const std::string&)>;
void resetPlatform(const Say& say);
// The unit a process runs in, read from its cgroup file: the first part of
// the cgroup path that is not a slice ("" when there is none).
std::string ownUnit(const std::string& cgroupFile = "/proc/self/cgroup");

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
// The first candidate that exists (a link only when it leads to something); "" when none does.
std::string findHardeningConf(const std::vector<std::string>& candidates);
// Reads the settings file: only when it is a regular file and it and its
// directory are root's and writable by nobody else; at most 1 MiB, lines of
// at most 64 KiB; every key and value passes the kernel-parameter checks.
// Throws zaro::Error.
std::vector<sysctlSetting> parseSysctlConf(const std::string& path);
// The same checks on the text alone (tests, and the reader above).
std::vector<sysctlSetting> parseSysctlText(const std::string& text);
// `sysctl -n <key>` trimmed, "(unavailable)" on failure (or past the deadline).
std::string getSysctlValue(const std::string& key, tune::Deadline deadline = {});
// A value's words joined by single spaces: how values are compared and shown.
std::string sysctlWords(const std::string& value);
// `uname -r`, standard output only.
exec::RunResult kernelRelease();

}  // namespace zaro::system
