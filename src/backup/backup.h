#pragma once
// Workload backups and snapshots: a store manifest of the backed-up tree plus
// a small metadata record per backup in /var/lib/zaro/backups, restored by
// hard-link assembly; and the systemd service/timer pair of a schedule.
// A snapshot is a backup of type "snapshot".
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/fd.h"
#include "base/time.h"
#include "storage/cas.h"

namespace zaro::backup {

inline constexpr const char* kBackupDir = "/var/lib/zaro/backups";
inline constexpr const char* kUnitDir = "/etc/systemd/system";
inline constexpr const char* kProgram = "/usr/local/bin/zaro";
inline constexpr const char* kStateDir = "/var/lib/zaro";

struct BackupOptions {
    std::string WorkloadName;
    std::string WorkloadMode;
    std::string SourcePath;
    std::string Type;  // empty: "manual"
    std::vector<std::string> Tags;
    std::string Notes;
    bool PushToCDN = false;  // accepted, not used
    // Told of each directory (or entry) of the source that could not be
    // read and is left out of the backup; the error names it in full.
    std::function<void(const std::string& relPath, const std::string& error)> OnSkipped;
};

struct BackupMeta {
    std::string ID;
    std::string WorkloadName;
    std::string WorkloadMode;
    std::string Type;
    std::string ManifestRef;
    std::vector<std::string> Tags;
    time::Time CreatedAt;
    int64_t BlobCount = 0;
    int64_t TotalSize = 0;
    int64_t NewBlobs = 0;
    int64_t DedupBlobs = 0;
    std::chrono::nanoseconds Duration{0};
    bool PushedToCDN = false;
    std::string SourcePath;
    std::string Notes;
    // Not stored: links left out of the backup (to directories, dangling).
    int64_t SkippedLinks = 0;
};

struct ScheduleConfig {
    std::string WorkloadName;
    std::chrono::nanoseconds Interval{0};
    int64_t MaxKeep = 0;
    bool PushToCDN = false;
    std::vector<std::string> Tags;
};

struct RestoreResult {
    std::string TargetDir;
    int64_t FilesLinked = 0;
    int64_t TotalSize = 0;
    std::chrono::nanoseconds Duration{0};
};

// The record files' bytes: two-space indent, no trailing newline.
std::string encodeMeta(const BackupMeta& m);
BackupMeta decodeMeta(const std::string& text);  // throws on malformed JSON
std::string encodeSchedule(const ScheduleConfig& c);
std::string serviceUnitText(const ScheduleConfig& c);
std::string timerUnitText(const ScheduleConfig& c);

// "<workload>-<YYYYMMDD-HHMMSS in UTC>-<type>".
std::string generateBackupID(const std::string& workload, const std::string& type);
std::string backupIDAt(const std::string& workload, const std::string& type, time::Time t);

// The checks every outside word passes before it reaches a file name, a
// manifest name or a unit: workload names follow the workload naming rule,
// a type the same rule, a backup id must be one safe file-name component.
void checkWorkload(const std::string& name);
void checkType(const std::string& type);
void checkID(const std::string& id);

class Manager {
public:
    Manager(storage::CASStore store, std::string dir);

    BackupMeta Create(const BackupOptions& o) const;
    // Newest first; empty workload/type match any; limit <= 0 means all.
    std::vector<BackupMeta> List(const std::string& workload, const std::string& type, int64_t limit) const;
    // The tree is assembled beside the target and swapped in only when whole.
    RestoreResult Restore(const std::string& id, const std::string& target, bool force) const;
    // Refuses a target that is, holds or lies inside the store or the backups
    // directory, or that is or holds the state directory.
    void checkRestoreTarget(const std::string& target) const;
    // Removes the metadata record, then the backup's own manifest in refs.
    void Delete(const std::string& id) const;
    // Keeps the newest `keep` backups of type "scheduled" of the workload and
    // deletes the others; returns the ids deleted.
    std::vector<std::string> prune(const std::string& workload, int64_t keep) const;
    void Schedule(const ScheduleConfig& c) const;

    void saveMeta(const BackupMeta& m) const;
    BackupMeta loadMeta(const std::string& fileName) const;

    const std::string& dir() const { return dir_; }
    const storage::CASStore& store() const { return store_; }
    // Where Schedule writes its units (tests move it).
    void setUnitDir(std::string d) { unitDir_ = std::move(d); }

private:
    // Takes the first of id, "<id>-2", "-3", ... that has no record and no
    // backup in the making (the lock "<dir>/.<id>.lock", held in `lock`).
    std::string reserveID(const std::string& id, UniqueFd& lock) const;
    void releaseID(const std::string& id, UniqueFd& lock) const;

    storage::CASStore store_;
    std::string dir_;
    std::string unitDir_ = kUnitDir;
};

Manager NewManager(storage::CASStore store, std::string dir);

// "1d", "36h", "1h", "30min", "45s": whole units, truncated.
std::string formatSystemdInterval(std::chrono::nanoseconds d);
// "1023 B", "1.5 KiB", "1.0 MiB".
std::string FormatSize(int64_t n);
// "250ms", "1.5s", "1m1s".
std::string FormatDuration(std::chrono::nanoseconds d);
// "just now", "5m ago", "3h ago", "2d ago", from t to now.
std::string formatAge(time::Time t, time::Time now);
std::string formatAge(time::Time t);
// "7d", "1.5d" (one day), "90m", "1h30m"; throws.
std::chrono::nanoseconds parseInterval(const std::string& text);

// The root filesystem of a workload and its mode: through the workload store,
// else the first of the usual directories that exists.
std::tuple<std::string, std::string> resolveWorkloadRootfs(const std::string& name);
std::tuple<std::string, std::string> resolveWorkloadRootfsFallback(const std::string& name);

}  // namespace zaro::backup
