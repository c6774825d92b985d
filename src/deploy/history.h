#pragma once
// The deploy history: one YAML file per target, "<dir>/<safe name>.yaml",
// a block sequence of entries, oldest first. Appends hold an flock on a lock
// file in the directory from the read to the rename, so deploys in several
// processes lose no entry; readers see whole files only (rename).
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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

class HistoryStore {
public:
    explicit HistoryStore(std::string dir) : dir_(std::move(dir)) {}

    void Append(const HistoryEntry& entry);
    // The entries of the target's file, newest start first; none when it has no file.
    std::vector<HistoryEntry> ListByTarget(const std::string& target);
    // Every file's entries, newest start first; unreadable files are skipped.
    std::vector<HistoryEntry> ListAll();

    const std::string& dir() const { return dir_; }
    std::string historyFile(const std::string& target) const;

private:
    std::vector<HistoryEntry> readEntries(const std::string& target) const;
    void writeEntries(const std::string& target, const std::vector<HistoryEntry>& entries) const;

    std::string dir_;
    std::mutex mu_;
};

inline HistoryStore NewHistoryStore(const std::string& dir) { return HistoryStore(dir); }

// Every character that is not an ASCII letter, digit, "_" or "-" becomes one "_".
std::string safeTargetName(const std::string& target);
// The exact file bytes of a list of entries, and their reading (throws).
std::string encodeHistory(const std::vector<HistoryEntry>& entries);
std::vector<HistoryEntry> decodeHistory(const std::string& bytes);

}  // namespace zaro::deploy
