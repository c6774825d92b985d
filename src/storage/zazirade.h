#pragma once
// ZazirAde volumes: a named overlay mount on this host. The read-only base
// (optionally seeded from a tree) is the lower layer, a per-volume delta the
// upper layer, and the merged view is mounted at the volume's own mount
// point. The delta can be snapshotted into a store of its own and restored.
#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/value.h"
#include "storage/cas.h"

namespace zaro::storage {

inline constexpr const char* kZazirAdeDefaultRoot = "/var/torvane/zazirade";
inline constexpr const char* kZazirAdeDefaultStore = "/var/lib/zaro/storage";
inline constexpr const char* kProcMounts = "/proc/mounts";
// In a volume's directory while a restore runs: the new delta being built,
// and the step file that says a restore is under way.
inline constexpr const char* kRestoreDir = ".upper.restore";
inline constexpr const char* kRestoreStep = ".restore-step";
// In the volume root: a destroyed volume's directory, moved aside under a
// fresh random name before it is removed, so no part of it is ever left at
// the name. The next create or destroy removes what a killed one left.
inline constexpr const char* kDestroyedPrefix = ".destroyed-";

using ZazirAdeBackend = std::string;

struct ZazirAdeMeta {
    std::string Name;
    ZazirAdeBackend Backend = "overlay";
    bool Persistent = false;
    std::string BaseSeed;
    std::string CreatedAt;
};

struct ZazirAdeStatus {
    ZazirAdeMeta Meta;
    bool Mounted = false;
    std::string MergedPath;
    int64_t SizeBytes = 0;
};

// The manifest as stored: two-space indent, no trailing newline.
Value metaValue(const ZazirAdeMeta& m);
Value statusValue(const ZazirAdeStatus& s);

// Throws "zazirade name required" or "invalid zazirade name ...". Names are
// spliced into the overlay's option text, so "," and ":" are refused too.
void validateZazirAdeName(const std::string& name);
// A volume's name: validateZazirAdeName, and no leading ".", which the
// root keeps for what a create or destroy has under way.
void validateZazirAdeVolumeName(const std::string& name);

class ZazirAdeManager {
public:
    explicit ZazirAdeManager(std::string root);

    bool Exists(const std::string& name) const;
    ZazirAdeMeta Create(const std::string& name, const std::string& seed, bool persistent, bool force) const;
    ZazirAdeMeta Load(const std::string& name) const;
    bool IsMounted(const std::string& name) const;
    std::string Attach(const std::string& name) const;
    void Detach(const std::string& name) const;
    std::vector<ZazirAdeStatus> List() const;
    ZazirAdeStatus Inspect(const std::string& name) const;
    SnapshotResult Snapshot(const CASStore& store, const std::string& name, const std::string& snapName) const;
    std::vector<std::string> ListSnapshots(const std::string& name) const;
    // Builds the new delta beside the old one and swaps it in only when every
    // file is placed; otherwise fails naming the files and keeps the old delta.
    void Restore(const CASStore& store, const std::string& name, const std::string& snapName) const;
    void Destroy(const std::string& name, bool force) const;

    std::string MergedPath(const std::string& name) const;
    const std::string& root() const { return root_; }

private:
    std::string volDir(const std::string& name) const;
    std::string baseDir(const std::string& name) const;
    std::string upperDir(const std::string& name) const;
    std::string workDir(const std::string& name) const;
    std::string snapsDir(const std::string& name) const;
    std::string manifestPath(const std::string& name) const;
    // The root, following a link there (it is the configured place); empty
    // with errno set on failure.
    UniqueFd openRoot() const;
    // The volume's directory beneath the root, never through a link: empty
    // with errno set when there is none (ENOTDIR for a link at the name).
    UniqueFd openVolume(const std::string& name) const;
    // openVolume, failing "zazirade %q not found" unless it holds a manifest.
    UniqueFd openExisting(const std::string& name) const;
    ZazirAdeMeta loadAt(int volFd, const std::string& name) const;
    bool mountedAt(int volFd, const std::string& name) const;
    void writeMeta(const ZazirAdeMeta& m, const std::string& dir) const;
    // The per-volume lock (an flock on the volume's directory) that restore,
    // attach, snapshot and destroy hold.
    UniqueFd lockVolume(int volFd, const std::string& name) const;
    void finishInterruptedRestore(int volFd, const std::string& name) const;
    // Removes the directories destroys moved aside and that no live destroy
    // holds, and what killed creates left. Best effort.
    void finishDestroys(int rootFd) const;
    // Destroy with the name's lock held.
    void destroyLocked(int rootFd, const std::string& name, bool force) const;

    std::string root_;
};

ZazirAdeManager NewZazirAdeManager(const std::string& root);

// Mount-table helpers. The path is compared after resolving links, in the
// escaped form the mount table writes (\040 \011 \012 \134).
bool isMountpoint(const std::string& path, const std::string& mountsFile = kProcMounts);
void mountOverlay(const std::string& mountPoint, const std::string& options);
void unmount(const std::string& mountPoint);
// Bytes of every non-directory entry below dir, links not followed; never fails.
int64_t treeSize(const std::string& dir);

}  // namespace zaro::storage
