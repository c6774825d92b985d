#pragma once
// The deploy history: one YAML file per target, "<dir>/<safe name>.yaml",
// a block sequence of entries, oldest first. Appends hold an flock on a lock
// file in the directory from the read to the rename, so deploys in several
// processes lose no entry; readers see whole files only (rename).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/time.h"

namespace zaro::deploy {

struct HistoryEntry {
    std::string ID;
    std::string Target;
    std::string Strategy;
    std::string OldRef;
    std::string NewRef;
    std::string Status;
    time::Time StartedAt;
    time::Time CompletedAt;
    int64_t InstancesUpdated = 0;
    std::string Message;
};

// The status of the record a deploy writes as it starts, before it touches
// any instance; its end replaces it. One left behind is a deploy that was killed.
inline constexpr const char* kHistoryRunning = "running";
// A history file is read whole; anything larger is not one of ours.
inline constexpr std::size_t kMaxHistoryFileSize = 64 << 20;

class HistoryStore {
public:
    explicit HistoryStore(std::string dir) : dir_(std::move(dir)) {}

    void Append(const HistoryEntry& entry);
    // Replaces the running record of the same deploy (id and target) with
    // the given one (finished, or still running with a new count); appends
    // it when there is none.
    void finish(const HistoryEntry& entry);
    // Marks the target's running records failed with the message; for the
    // caller that holds the target's deploy lock, so none of them is live.
    // Returns how many there were.
    int markInterrupted(const std::string& target, const std::string& message);
    // The entries of the target's file, newest start first; none when it has no file.
    std::vector<HistoryEntry> ListByTarget(const std::string& target);
    // Every file's entries, newest start first; unreadable files are skipped.
    std::vector<HistoryEntry> ListAll();

    const std::string& dir() const { return dir_; }
    std::string historyFile(const std::string& target) const;

private:
    // Read, change and write the target's file under the cross-process lock;
    // nothing is written when the change returns false.
    void update(const std::string& target, const std::function<bool(std::vector<HistoryEntry>&)>& change);
    std::vector<HistoryEntry> readEntries(const std::string& target) const;
    void writeEntries(const std::string& target, const std::vector<HistoryEntry>& entries) const;

    std::string dir_;
    std::mutex mu_;
};

inline HistoryStore newHistoryStore(const std::string& dir) { return HistoryStore(dir); }

// The deploy lock of a target: an exclusive flock on "<dir>/<safe name>.lock",
// held while the returned descriptor lives, across processes. When another
// deploy holds it, onWait is called once and the lock is waited for.
// Throws zaro::Error ("deploy: lock <path>: ...").
UniqueFd lockDeployTarget(const std::string& dir, const std::string& target, const std::function<void()>& onWait);

// Every character that is not an ASCII letter, digit, "_" or "-" becomes one "_".
std::string safeTargetName(const std::string& target);
// The exact file bytes of a list of entries, and their reading (throws).
std::string encodeHistory(const std::vector<HistoryEntry>& entries);
std::vector<HistoryEntry> decodeHistory(const std::string& bytes);

}  // namespace zaro::deploy
