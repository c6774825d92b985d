#pragma once
// The deploy history: one YAML file per target, "<dir>/<safe name>.yaml",
// a block sequence of entries, oldest first. The newest entry may stand
// apart in "<safe name>.yaml.pending" beside it: "# base N" and the entry,
// meaning the file's first N bytes followed by that entry. A running record
// lives there until it ends, rewritten alone at each step; an entry is
// added by writing it there, appending it to the file at N and removing the
// side file, so a write costs the same however long the history is, and a
// run killed at any point leaves the side file, which the next write folds
// in again (cutting the file back to N first). Writers hold an flock on a
// lock file in the directory; readers hold it shared only to take the side
// file and the file's length, and read no byte past N. A side file that is
// no record of ours is set aside (HistoryStore::onWarning).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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
    // Only in the record of a deploy still running: the step it has reached,
    // so that the next deploy of the target can finish or undo it (kStep*).
    std::string Step;
};

// The status of the record a deploy writes as it starts, before it touches
// any instance; its end replaces it. One left behind is a deploy that was killed.
inline constexpr const char* kHistoryRunning = "running";
// The steps of a canary deploy that a running record names.
inline constexpr const char* kStepCreating = "creating";    // the canary is being made
inline constexpr const char* kStepVerifying = "verifying";  // it was started and is being checked
inline constexpr const char* kStepRouting = "routing";      // it passed; its traffic line is being written
// A history file is read entry by entry, however long; one entry larger
// than this is not one of ours.
inline constexpr std::size_t kMaxHistoryEntrySize = 1 << 20;

// Told what the store had to set aside to go on (a damaged side file).
using HistoryWarn = std::function<void(const std::string& warning)>;

class HistoryStore {
public:
    explicit HistoryStore(std::string dir) : dir_(std::move(dir)) {}

    // A side file that is no record of ours (empty, cut short, garbage, a
    // link or any other node, larger than an entry, an entry of a target
    // whose history is another file) is moved aside to
    // "<side file>.damaged-<UTC time>", never read through, and the history
    // goes on without it; this is told so, naming both. Unset: nothing is said.
    HistoryWarn onWarning;

    void Append(const HistoryEntry& entry);
    // Replaces the running record of the same deploy (id and target) with
    // the given one (finished, or still running with a new count); appends
    // it when there is none.
    void finish(const HistoryEntry& entry);
    // The entries of the target's file, newest start first; none when it has no file.
    std::vector<HistoryEntry> ListByTarget(const std::string& target);
    // Every file's entries, newest start first; unreadable files are skipped.
    std::vector<HistoryEntry> ListAll();
    // The running record a killed deploy left as the newest of the target's
    // file (its own or that of a target sharing the file), or none. Only the
    // side file is read, however long the history.
    std::optional<HistoryEntry> interrupted(const std::string& target);

    const std::string& dir() const { return dir_; }
    std::string historyFile(const std::string& target) const;

private:
    // Read, change and write the target's file under the cross-process lock;
    // nothing is written when nothing changes.
    // Changes the entries for which change returns true, and adds `add` at
    // the end (when addOnlyIfUnchanged, only when no entry changed).
    using Change = std::function<bool(HistoryEntry&)>;
    void update(const std::string& target, const Change& change, const std::optional<HistoryEntry>& add,
                bool addOnlyIfUnchanged);
    // Adds entry as the file's newest (replaceRunning: in place of the
    // running record of the same deploy, wherever it stands).
    void write(const HistoryEntry& entry, bool replaceRunning);
    std::vector<HistoryEntry> readEntries(const std::string& target) const;

    std::string dir_;
    std::mutex mu_;
};

inline HistoryStore newHistoryStore(const std::string& dir) { return HistoryStore(dir); }

// The deploy lock of a target: an exclusive flock on "<dir>/<safe name>.lock",
// held while the returned descriptor lives, across processes. When another
// deploy holds it, onWait is called once and the lock is waited for until
// the deadline. Throws zaro::Error ("deploy: lock <path>: ...", or that
// another deploy still held it at the deadline).
UniqueFd lockDeployTarget(const std::string& dir, const std::string& target,
                          std::chrono::steady_clock::time_point deadline, const std::function<void()>& onWait);

// Every character that is not an ASCII letter, digit, "_" or "-" becomes one "_".
std::string safeTargetName(const std::string& target);
// The exact file bytes of a list of entries, and their reading (throws).
std::string encodeHistory(const std::vector<HistoryEntry>& entries);
std::vector<HistoryEntry> decodeHistory(const std::string& bytes);

// One entry of a history file: its bytes as they stand, and what they say.
struct RawHistoryEntry {
    std::string bytes;
    HistoryEntry entry;
};

// Reads a history file from fd entry by entry, each of at most
// kMaxHistoryEntrySize bytes; memory grows with one entry, never with the
// file. Throws zaro::Error ("history: read|parse <path>: ...").
class HistoryReader {
public:
    // No byte of fd past limit is read.
    HistoryReader(int fd, std::string path, uint64_t limit = UINT64_MAX);
    // decode false: the bytes alone, entry left as it was.
    bool next(RawHistoryEntry& out, bool decode = true);
    // What stands before the first entry (a document start, comments).
    const std::string& header() const { return header_; }
    // The file is in another layout than a block sequence, read whole (after next).
    bool wholeLayout() const { return wholeMode_; }

private:
    bool fill();
    bool nextLine(std::string& line);
    bool nextChunk(std::string& bytes, size_t& firstLine);
    [[noreturn]] void parseError(const std::string& why) const;

    int fd_;
    std::string path_;
    uint64_t left_;
    std::string buf_;
    size_t pos_ = 0;
    size_t lineNo_ = 0;
    bool eof_ = false;
    bool started_ = false;
    std::string header_;
    std::string pending_;  // the first line of the next entry
    std::deque<RawHistoryEntry> ready_;
    bool wholeMode_ = false;
    std::vector<HistoryEntry> whole_;
    size_t wholeNext_ = 0;
};

}  // namespace zaro::deploy
