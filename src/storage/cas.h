#pragma once
// The content-addressed store: objects named by the SHA-256 of their bytes
// under <base>/objects, and manifests mapping relative paths to digests under
// <base>/refs. Equal content is stored once. One CASStore value per use; it
// holds only paths. Between processes the store lock (StoreLock) keeps a sweep
// from removing the objects of a manifest not yet saved.
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace zaro::storage {

// The store manifest. Its file bytes (see encodeManifest) decide its file name.
struct BlobManifest {
    std::string Name;
    std::string CreatedAt;
    std::map<std::string, std::string> Objects;  // relative path -> digest
};

// Exact manifest bytes: two-space indent, members name/created_at/objects,
// keys in byte order, <>& as \u003c \u003e \u0026, no trailing newline.
std::string encodeManifest(const BlobManifest& m);
// Unknown members are ignored; a missing `objects` reads as empty. Throws Error,
// also as soon as the text lists more than maxObjects entries.
BlobManifest decodeManifest(std::string_view bytes, size_t maxObjects = SIZE_MAX);
// "<name>-<first 12 hex of sha256(bytes)>.json"
std::string manifestFileName(const std::string& name, std::string_view bytes);
// A manifest name must be one safe file-name component (not "", "." or "..",
// no "/" or control character): it starts a file name in refs. Throws Error otherwise.
void checkManifestName(const std::string& name);
// True for 64 lower-case hexadecimal characters.
bool isDigest(std::string_view s);
// True for the names of temporary files that writers leave in the objects
// directory until they rename them into place: ".cas-put-*" of new objects
// where the file system has no nameless files, and ".<name>.tmp-*" of a
// replacing copy. A killed writer leaves them behind.
bool isTemporaryName(std::string_view name);
// How old a temporary file must be before collection takes it for the
// leftover of a killed writer rather than a write in progress.
inline constexpr std::chrono::hours kStaleTemporaryAge{1};

struct BlobEntry {
    std::string RelPath;
    std::string Digest;
    std::string BlobPath;
    int64_t size = -1;  // the object's size when it was resolved (-1: unknown)
};

struct BuildResult {
    std::string ManifestPath;
    int Stored = 0;
    int Deduplicated = 0;
    int TotalFiles = 0;
    std::chrono::nanoseconds Duration{0};
};

struct SnapshotResult {
    std::string ManifestPath;
    int NewBlobs = 0;
    int Deduplicated = 0;
    int TotalFiles = 0;
    std::chrono::nanoseconds Duration{0};
};

// An overlay layer; only ID and UpperDir are read by the store.
struct WritableLayer {
    std::string ID;
    std::string Backend;
    std::string LowerDir;
    std::string UpperDir;
    std::string WorkDir;
    std::string MergedDir;
};

// What an ingest did with one non-directory entry of the tree.
struct IngestEvent {
    enum class Kind {
        Stored,        // its object was written by this entry
        Deduplicated,  // its object existed already
        Unreadable,    // it could not be opened or read; left out
        NotStored,     // read, but not stored (bad name, object write failed); left out
    };
    Kind kind;
    std::string relPath;  // quoted (%q) when the name is not valid UTF-8
    std::string digest;   // Stored, Deduplicated
    std::string error;    // Unreadable, NotStored: the cause alone
    bool link = false;    // the entry is a symbolic link (to a directory, or dangling, when Unreadable)
};

struct IngestOptions {
    std::string name;       // the manifest's name
    std::string createdAt;  // empty: the local time in RFC 3339
    // With a reporter every entry is reported, in walk order and on the
    // calling thread, and an entry that cannot be read or stored is left out
    // while the ingest goes on.
    // Without one, the first such entry ends the ingest with
    // "<entryPrefix> <relPath>: <cause>" and no manifest is saved.
    std::function<void(const IngestEvent&)> report;
    // Called once the store lock is held, before the walk starts.
    std::function<void()> started;
    // Told, on the calling thread, of each directory the walk could not
    // open and each entry it could not examine (the tree's root as "."),
    // which the manifest then lacks: the error names it by its full path.
    std::function<void(const std::string& relPath, const std::string& error)> skipped;
    std::string entryPrefix = "build";
    std::string savePrefix = "build save manifest";  // wraps name and save failures
};

struct IngestResult {
    std::string manifestPath;
    int stored = 0;
    int deduplicated = 0;
    int totalFiles = 0;
    int unreadable = 0;
    int notStored = 0;
    size_t entries = 0;  // entries in the saved manifest
    int64_t bytes = 0;   // content bytes of those entries, duplicates included
    std::chrono::nanoseconds duration{0};
};

struct PutResult {
    std::string digest;
    int64_t size = 0;
};

struct PutFileResult {
    std::string digest;
    bool deduplicated = false;
};

// ---- maintenance records ----

struct DedupReport {
    int TotalFiles = 0;
    int UniqueBlobs = 0;
    int DuplicateFiles = 0;
    int64_t SavedBytes = 0;
};

struct GCResult {
    int Scanned = 0;
    int Deleted = 0;
    int64_t FreedBytes = 0;
    bool DryRun = false;
    std::vector<std::string> Unreferenced;
    // Temporary files older than kStaleTemporaryAge, removed unless dry run.
    std::vector<std::string> staleTemporaries;
    int64_t staleBytes = 0;
};

struct ManifestStat {
    std::string Name;
    std::string RefFile;
    int BlobCount = 0;
    int64_t TotalSize = 0;
    int64_t UniqueSize = 0;
};

struct BlobRefStat {
    std::string Digest;
    int64_t Size = 0;
    int RefCount = 0;
};

struct SizeDistribution {
    int Tiny = 0;
    int Small = 0;
    int Medium = 0;
    int Large = 0;
    int Huge = 0;
};

struct AnalyticsReport {
    int TotalBlobs = 0;
    int64_t TotalBlobSize = 0;
    int UniqueBlobs = 0;
    int TotalReferences = 0;
    double DedupRatio = 0;
    int64_t StorageSavings = 0;
    int64_t WithoutDedupSize = 0;
    std::vector<ManifestStat> ManifestStats;
    std::vector<BlobRefStat> TopBlobs;
    SizeDistribution Distribution;
};

struct RetentionPolicy {
    std::string MaxAge;
    std::string MaxSize;
    int64_t MinCopies = 0;
    std::string Schedule;
};

struct RetentionCandidate {
    std::string Digest;
    int64_t Size = 0;
    std::chrono::system_clock::time_point ModTime;
    int RefCount = 0;
    std::string Reason;
};

struct RetentionResult {
    std::vector<RetentionCandidate> Candidates;
    int64_t TotalFreed = 0;
    int TotalDeleted = 0;
    bool DryRun = false;
    RetentionPolicy Policy;
};

struct GCWithRetentionResult {
    GCResult gc;
    std::optional<RetentionResult> retention;
};

// Held while objects are stored for a manifest not yet saved (shared) and
// while objects are swept (exclusive); an flock on <base>/.lock, so it also
// works between processes. Releases on destruction.
class StoreLock {
public:
    StoreLock() = default;
    bool held() const { return fd_.valid(); }

private:
    friend class CASStore;
    explicit StoreLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;  // closing it drops the flock
};

class CASStore {
public:
    explicit CASStore(std::string baseDir);

    // Creates objects, refs and layers (0755, with parents).
    void Init() const;

    // Streams into the store: one pass writes and hashes; the object (mode
    // 0600) appears only once whole, never over one already there.
    PutResult Put(std::istream& in) const;
    // Reads fd to its end; the holes of a sparse file stay holes.
    PutResult Put(int fd) const;
    PutResult putBytes(std::string_view data) const;
    // Hashes the file first; an existing object costs one read and no write.
    PutFileResult PutFile(const std::string& path) const;

    bool Exists(const std::string& digest) const;
    void Delete(const std::string& digest) const;
    std::string GetPath(const std::string& digest) const;  // no check
    const std::string& BaseDir() const { return baseDir_; }
    const std::string& objectsDir() const { return objectsDir_; }
    const std::string& refsDir() const { return refsDir_; }
    const std::string& layersDir() const { return layersDir_; }

    // Makes every object written so far durable (one syncfs of the objects
    // directory's file system). Run before saving a manifest that names new
    // objects, so a power cut never leaves a manifest naming empty files.
    void syncObjects() const;

    // Writes refs/<name>-<12 hex>.json through a temporary file and a rename;
    // returns the path. Refuses a manifest whose paths are not valid UTF-8:
    // JSON would write them as U+FFFD, so two names could become one key.
    std::string SaveManifest(const BlobManifest& m) const;
    // Loads refs/<fileName>; fileName must be one component.
    BlobManifest LoadManifest(const std::string& fileName) const;
    // Every entry with its object path; throws when any object is missing.
    std::vector<BlobEntry> ResolveBlobList(const BlobManifest& m) const;

    BuildResult BuildFromDir(const std::string& dir, const std::string& name) const;
    SnapshotResult SnapshotWritableLayer(const WritableLayer& layer) const;
    // The one ingest behind BuildFromDir, SnapshotWritableLayer and
    // `cas build`: walk the tree, store every file (on a pool of threads),
    // make the new objects durable and save the manifest, all under the
    // shared store lock.
    IngestResult ingest(const std::string& dir, const IngestOptions& opts) const;

    // Locks for callers that store objects and save a manifest in separate
    // steps (Put ... SaveManifest). Shared: ingest; exclusive: sweep. A lock
    // that cannot be taken is an error.
    StoreLock lockShared() const;
    StoreLock lockExclusive() const;

    // Maintenance.
    DedupReport VerifyDedup() const;
    GCResult GC(bool dryRun) const;
    AnalyticsReport Analytics() const;
    RetentionResult ApplyRetention(const RetentionPolicy& policy, bool dryRun) const;
    GCWithRetentionResult GCWithRetention(const std::optional<RetentionPolicy>& policy, bool dryRun) const;

    // Where collection reads the registry's records; the default store uses
    // the fixed registry directory. Empty turns the registry part off.
    void setRegistryDir(std::string dir) { registryDir_ = std::move(dir); }
    const std::string& registryDir() const { return registryDir_; }

private:
    StoreLock lock(bool exclusive, bool mustHold) const;
    // The exclusive lock of a sweep, taken when the store exists; a dry run
    // goes on without it when it cannot be had.
    StoreLock lockForSweep(bool dryRun) const;

    std::string baseDir_;
    std::string objectsDir_;
    std::string refsDir_;
    std::string layersDir_;
    std::string registryDir_;
};

// base empty means the default store.
CASStore NewCASStore(const std::string& baseDir = "");

// Finds a manifest file in the refs directory by name: an entry named exactly
// `name` or `name`.json, else the first (ascending) "<name>-*.json". Returns
// the file name, or nullopt. `exactFirst` false applies only the second rule.
std::optional<std::string> findManifestByName(const CASStore& store, const std::string& name,
                                              bool exactFirst = true);

// Text forms of retention limits. A value past 64 bits fails ("value out
// of range"), never wraps.
std::chrono::nanoseconds ParseDuration(const std::string& s);
int64_t ParseSize(const std::string& s);
// The same for a policy's limits, which are 0 (off) or more: a negative one
// fails ("a limit is never negative") where it would silently do nothing.
std::chrono::nanoseconds parseMaxAge(const std::string& s);
int64_t parseMaxSize(const std::string& s);

}  // namespace zaro::storage
