// The cas group: store status, one object, collection, dedup report,
// integrity check and the directory builder.
#include "cmd/cas.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>
#include <ctime>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fd.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/size.h"
#include "base/terminal.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "storage/cas.h"
#include "storage/helpers.h"
#include "storage/paths.h"
#include "storage/retention.h"

namespace zaro::cmd {

// Implements the handlers behind a command group for a content-addressed store and attaches them
// to the command tree. The read-only reports walk the objects directory themselves through one
// recursive walker, while collection, dedup analysis and building are handed to a store object
// whose results are then printed. Registration at the end ties each handler to the argument count
// and flags it reads, so the two sides must change together. Handlers report failure by throwing;
// a store that does not exist yet is an ordinary message in status, collection and verification.
std::string shortDigest(const std::string& d, size_t n) { return d.size() > n ? d.substr(0, n) : d; }

// Integer division drops the minutes and seconds, so the zeros in the output are fixed text: 9000
// seconds gives h = 2 and "2h0m0s". Anything under an hour, such as 3599, gives "0s".
std::string hoursAge(int64_t seconds) {
    int64_t h = seconds / 3600;
    if (h == 0) return "0s";
    return fmt::format("{}h0m0s", h);
}

namespace {

using storage::kDefaultObjectsDir;
using storage::kDefaultRefsDir;

// Depth-first in byte order of names, never following links; an entry that
// cannot be examined or a directory that cannot be read is passed over and
// the walk goes on (a report over the store must not stop at one bad entry).
void walkSkipping(const std::string& root, const std::string& rel,
                  const std::function<void(const std::string&, const struct stat&)>& fn) {
    // rel is the path below root and is empty on the first call, which keeps a stray leading slash
    // out of the paths handed to fn.
    std::string dir = rel.empty() ? root : root + "/" + rel;
    std::vector<std::string> names;
    {
        // The inner block ends the life of the directory handle before the recursion below, so a
        // deep tree does not hold one open directory per level.
        UniqueDir d = UniqueDir::open(dir.c_str());
        if (!d) return;
        // Each name is copied into a string because the entry belongs to the directory stream and
        // does not outlive it.
        while (struct dirent* de = ::readdir(d.get())) {
            std::string_view n = de->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
    }
    // Sorting is per directory, which makes the output repeatable since readdir promises no order.
    // Whole paths are not sorted: with a directory "a" and a file "a.b", "a/x" is visited before
    // "a.b", although '.' sorts before '/'.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        // lstat describes a link itself, so a link to a directory goes to fn as a plain entry and
        // cannot lead the walk out of the root or round in a loop.
        if (::lstat((root + "/" + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            walkSkipping(root, r, fn);
        } else {
            fn(r, st);
        }
    }
}

// The nested braces take the width from the second argument. "Hash:" is padded to 20 characters,
// so with the indent and the separating space its value starts after 23. A label longer than width
// is not cut; it pushes its value to the right.
void label(const std::string& l, const std::string& v, int width = 20) {
    cli::print("  {:<{}} {}\n", l, width, v);
}

// Counts come from a fresh walk on each call. The size is the sum of the files' lengths in bytes,
// a separate figure from the disk usage line, which is left out when no value is returned.
void casStatus(cli::Context&) {
    cli::print("{}\n\n", cli::Bold("=== CAS Store Status ==="));
    if (!fs::isDir(kDefaultObjectsDir)) {
        cli::print("  CAS store not initialized.\n  Expected path: {}\n", kDefaultObjectsDir);
        return;
    }
    int64_t objects = 0, size = 0, refs = 0;
    walkSkipping(kDefaultObjectsDir, "", [&](const std::string&, const struct stat& st) {
        ++objects;
        size += st.st_size;
    });
    // Without a refs directory the count stays 0 and the report still prints.
    if (fs::isDir(kDefaultRefsDir))
        walkSkipping(kDefaultRefsDir, "", [&](const std::string&, const struct stat&) { ++refs; });
    label("Objects path:", kDefaultObjectsDir);
    label("Refs path:", kDefaultRefsDir);
    label("Total objects:", std::to_string(objects));
    label("Total size:", formatBytes(size));
    label("Manifests/refs:", std::to_string(refs));
    if (auto du = storage::diskUsage(kDefaultObjectsDir)) label("Disk usage:", *du);
}

// Prints the metadata of one object. Reading args[0] unchecked relies on the exactArgs(1) given at
// registration. The digest test must stay to the left of the stat call, since short-circuiting is
// what keeps other names from being looked up.
void casInfo(cli::Context& ctx) {
    const std::string& hash = ctx.args[0];
    std::string path = fs::join(kDefaultObjectsDir, hash);
    struct stat st;
    // Only an object name (64 lower-case hex digits) is looked up: "../x",
    // "a/b" or a temporary file's name never reach the file system.
    if (!storage::isDigest(hash) || ::stat(path.c_str(), &st) != 0)
        throw Error(fmt::format("object {} not found in CAS store", hash));
    cli::print("{}\n\n", cli::Bold("=== CAS Object ==="));
    label("Hash:", hash);
    label("Size:", formatBytes(st.st_size));
    label("Created:", time::format(time::local(time::fromTimespec(st.st_mtim)), time::Layout::DateTimeSeconds));
    label("Path:", path);
    // O_NONBLOCK keeps the open from waiting if the path turns out to be a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd) {
        char buf[512];
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // The type is judged from at most the first 512 bytes. An empty file gives n = 0 and a
        // failed read gives -1; both leave the line out, as does a failed open, and the command
        // still succeeds.
        if (n > 0) label("Type:", storage::detectContentType(std::string_view(buf, static_cast<size_t>(n))));
    }
}

// Runs one collection in the store and prints its result in up to three parts: unreferenced
// objects, stale temporaries and retention candidates. dryRun goes to the store as well as
// choosing the wording here, so both must come from the same flag.
void casGC(cli::Context& ctx) {
    bool dryRun = ctx.boolean("dry-run");
    bool withRetention = ctx.boolean("retention");
    if (!fs::isDir(kDefaultObjectsDir)) {
        cli::print("CAS store not initialized. Nothing to collect.\n");
        return;
    }
    cli::print("{}\n", cli::Bold("=== CAS Garbage Collection ==="));
    if (dryRun) cli::print("{}\n", cli::Yellow("  (dry run — no files will be deleted)"));
    cli::print("\n");
    // Stays empty unless --retention is given and the configuration loads. An empty policy is
    // passed on as it is, so a configuration that cannot be loaded does not stop the collection.
    std::optional<storage::RetentionPolicy> policy;
    if (withRetention) {
        try {
            auto cfg = storage::loadRetentionConfig(storage::kRetentionConfigPath);
            policy = cfg.Retention;
            cli::print("  Retention policy: max_age={} max_size={} min_copies={}\n\n",
                       storage::valueOrDisabled(cfg.Retention.MaxAge), storage::valueOrDisabled(cfg.Retention.MaxSize),
                       cfg.Retention.MinCopies);
        } catch (const std::exception&) {
            cli::print("{}\n", cli::Yellow("  No retention policy found, running standard GC only."));
        }
    }
    auto store = storage::NewCASStore(storage::kDefaultCASDir);
    storage::GCWithRetentionResult res = withContext("gc failed", [&] {
        return store.GCWithRetention(policy, dryRun);
    });
    const auto& gc = res.gc;
    if (!gc.Unreferenced.empty()) {
        for (const auto& d : gc.Unreferenced) {
            if (dryRun) {
                cli::print("  would delete: {} (unreferenced)\n", shortDigest(d, 16));
            } else {
                cli::print("  {}  {} deleted (unreferenced)\n", cli::Green("✓"), shortDigest(d, 16));
            }
        }
        // A dry run has deleted nothing, so its count is the length of the candidate list; a real
        // run prints the count of deletions the store reports. The retention totals below follow
        // the same split.
        if (dryRun) {
            cli::print("\nGC: would free {} ({} objects)\n", formatBytes(gc.FreedBytes), gc.Unreferenced.size());
        } else {
            cli::print("\nGC: freed {} ({} objects removed)\n", formatBytes(gc.FreedBytes), gc.Deleted);
        }
    } else {
        cli::print("  No unreferenced objects found.\n");
    }
    if (!gc.staleTemporaries.empty()) {
        // Leftovers of interrupted writes: not objects, so not in the counts above.
        if (dryRun) {
            cli::print("  would delete: {} stale temporary files ({})\n", gc.staleTemporaries.size(),
                       formatBytes(gc.staleBytes));
        } else {
            cli::print("  {}  {} stale temporary files deleted ({})\n", cli::Green("✓"), gc.staleTemporaries.size(),
                       formatBytes(gc.staleBytes));
        }
    }
    // The retention result is optional, so it must be tested before it is dereferenced; an empty
    // candidate list prints no heading.
    if (res.retention && !res.retention->Candidates.empty()) {
        const auto& rr = *res.retention;
        cli::print("\n{}\n", cli::Bold("Retention Policy Results:"));
        // Taken once before the loop, so the ages in one listing are measured from the same
        // instant. A blob modified 5400 seconds earlier shows as "1h0m0s".
        auto now = std::chrono::system_clock::now();
        for (const auto& c : rr.Candidates) {
            if (dryRun) {
                auto age = std::chrono::duration_cast<std::chrono::seconds>(now - c.ModTime).count();
                cli::print("  would delete: {}  {}  age={}  ({})\n", shortDigest(c.Digest, 16), formatBytes(c.Size),
                           hoursAge(age), c.Reason);
            } else {
                cli::print("  {}  {} deleted ({})\n", cli::Green("✓"), shortDigest(c.Digest, 16), c.Reason);
            }
        }
        if (dryRun) {
            cli::print("\nRetention: would free {} ({} blobs)\n", formatBytes(rr.TotalFreed), rr.Candidates.size());
        } else {
            cli::print("\nRetention: freed {} ({} blobs deleted)\n", formatBytes(rr.TotalFreed), rr.TotalDeleted);
        }
    }
}

// The wider column of 25 is needed because "Total file references:" has 22 characters and would
// overrun the default 20.
void casDedup(cli::Context&) {
    auto store = storage::NewCASStore(storage::kDefaultCASDir);
    storage::DedupReport r = withContext("dedup analysis failed", [&] { return store.VerifyDedup(); });
    cli::print("{}\n\n", cli::Bold("=== CAS Deduplication Report ==="));
    label("Total file references:", std::to_string(r.TotalFiles), 25);
    label("Unique blobs:", std::to_string(r.UniqueBlobs), 25);
    label("Duplicate references:", std::to_string(r.DuplicateFiles), 25);
    label("Storage saved:", formatBytes(r.SavedBytes), 25);
}

// Rehashes each file in the store and compares the result with the file's own name. Problems are
// counted during the walk and raised at the end, so one bad object does not hide those after it.
void casVerify(cli::Context&) {
    if (!fs::isDir(kDefaultObjectsDir)) {
        cli::print("CAS store not initialized. Nothing to verify.\n");
        return;
    }
    const bool quiet = cli::globals().quiet;
    cli::print("{}\n\n", cli::Bold("=== CAS Integrity Verification ==="));
    int total = 0, verified = 0, corrupted = 0, temporaries = 0;
    walkSkipping(kDefaultObjectsDir, "", [&](const std::string& rel, const struct stat&) {
        // For a file directly under the root rfind returns npos, and npos + 1 wraps to 0, so name
        // is the whole of rel. For "ab/cd" it is "cd". The test rel == name below therefore limits
        // temporaries to the top level.
        std::string name = rel.substr(rel.rfind('/') + 1);
        if (rel == name && storage::isTemporaryName(name)) {
            // A write in progress or the leftover of a killed one; never an object.
            ++temporaries;
            cli::print("  {}  {} (stale temporary, not an object)\n", cli::Yellow("!"), name);
            return;
        }
        // Counted after the temporaries have returned, so total equals verified plus corrupted.
        // Ten files with one temporary and one mismatch give 9, 8 and 1.
        ++total;
        std::string got;
        // The exception is caught inside the callback because letting it out would end the whole
        // walk. A file that cannot be read counts as corrupted.
        try {
            got = storage::hashFile(fs::join(kDefaultObjectsDir, rel));
        } catch (const std::exception& e) {
            ++corrupted;
            cli::print("  {}  {} (read error: {})\n", cli::Red("✗"), name, e.what());
            return;
        }
        if (got == name) {
            ++verified;
            // Quiet mode drops the lines for good objects; mismatches, read errors and the totals
            // still print.
            if (!quiet) cli::print("  {}  {}\n", cli::Green("✓"), name);
        } else {
            ++corrupted;
            cli::print("  {}  {} (expected {}, got {})\n", cli::Red("✗"), name, name, got);
        }
    });
    cli::print("\nTotal: {} | Verified: {} | Corrupted: {}\n", total, cli::Green(std::to_string(verified)),
               cli::Red(std::to_string(corrupted)));
    if (temporaries > 0)
        cli::print("Stale temporaries: {} (cas gc removes those older than {})\n", temporaries,
                   time::formatDuration(storage::kStaleTemporaryAge));
    // Thrown after the summary, so the totals are printed even when the command fails.
    if (corrupted > 0) throw Error(fmt::format("{} corrupted objects found", corrupted));
}

// gmtime_r gives UTC, which is what makes the literal Z in the format true, and it fills the
// caller's struct instead of a shared one. With a four-digit year the text is 20 characters, so it
// fits buf with its terminator.
std::string utcStamp() {
    std::time_t t = std::time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Checks the directory, then lets ingest do the work and call back for progress. Needs exactly one
// argument, which registration enforces.
void casBuild(cli::Context& ctx) {
    const std::string& dir = ctx.args[0];
    const bool quiet = cli::globals().quiet;
    if (!fs::isDir(dir)) throw Error(fmt::format("directory {} not found", dir));
    auto store = storage::NewCASStore(storage::kDefaultCASDir);
    // One line per file: written a block at a time, and whatever is held
    // when the build ends or fails.
    terminal::Batch lines;
    // The callbacks capture lines, quiet and dir by reference, so opts must not be used after this
    // function returns. Designated initialisers have to follow the order in which the fields are
    // declared.
    storage::IngestOptions opts{
        // "cas build ." is refused before anything is stored: the manifest is
        // named after the directory.
        .name = fs::baseName(dir),
        .createdAt = utcStamp(),
        .report =
            [&](const storage::IngestEvent& e) {
                using Kind = storage::IngestEvent::Kind;
                const std::string& shown = e.relPath;
                switch (e.kind) {
                case Kind::Stored:
                    lines.print("  {}  {} → {}\n", cli::Green("✓"), shown, e.digest.substr(0, 12));
                    break;
                case Kind::Deduplicated:
                    // Quiet mode hides deduplicated files but still shows newly stored ones and
                    // errors.
                    if (!quiet) lines.print("  {}  {} → {} (dedup)\n", cli::Cyan("≡"), shown, e.digest.substr(0, 12));
                    break;
                case Kind::Unreadable:
                case Kind::NotStored: lines.print("  {}  {}: {}\n", cli::Red("✗"), shown, e.error); break;
                }
            },
        .started = [&] { cli::print("Building CAS objects from: {}\n\n", dir); },
        // What the walk could not reach is not in the manifest: said, though
        // the build goes on and succeeds.
        .skipped = [](const std::string& rel, const std::string& error) {
            cli::printErr("Warning: skipped {}: {}\n", rel, error);
        },
        .savePrefix = "failed to save manifest",
    };
    storage::IngestResult r = store.ingest(dir, opts);
    // Held lines must go out before the direct prints below, or the summary could appear ahead of
    // the files it sums up.
    lines.flush();
    // The summary and the manifest path are printed before the check on notStored, so a build that
    // ends in an error still tells where its manifest is.
    cli::print("\nBuild complete: {} stored, {} deduplicated, {} total objects\n", r.stored, r.deduplicated, r.entries);
    cli::print("Manifest: {}\n", r.manifestPath);
    // Files that could be read but not stored (a full disk, a name JSON
    // cannot carry) are missing from the manifest: the build did not succeed.
    if (r.notStored > 0) throw Error(fmt::format("{} files were not stored", r.notStored));
}

}  // namespace

// Builds the group under root, with some subcommands added by helpers that receive the group
// itself. The info and build handlers index args[0] without a check, so their exactArgs(1) must
// stay.
void addCasCommands(cli::Command& root) {
    auto& cas = root.add({
        .use = "cas",
        .shortText = "Content-addressed storage (Cairn)",
        .longText = "Manage the Cairn content-addressed storage backend.\n\n"
                    "Cairn provides deduplication, integrity verification, and efficient\n"
                    "storage for container and VM images.",
        .example = "  zaro cas status\n  zaro cas info <hash>\n  zaro cas verify\n  zaro cas gc --dry-run\n"
                   "  zaro cas build /path/to/dir",
    });
    cas.add({.use = "status", .shortText = "Show CAS store statistics", .run = casStatus});
    cas.add({.use = "info [hash]",
             .shortText = "Show information about a CAS object",
             .args = cli::exactArgs(1),
             .run = casInfo});
    cas.add({.use = "verify",
             .shortText = "Verify CAS integrity",
             .longText = "Walk the CAS objects directory and verify each file's hash matches its filename.",
             .run = casVerify});
    // The reference is kept to add flags further down, after more subcommands have joined the
    // group, so what add returns has to stay valid across later calls to add.
    auto& gc = cas.add({.use = "gc",
                        .shortText = "Garbage collect unreferenced objects",
                        .longText = "Remove unreferenced CAS objects. Use --retention to also apply the\n"
                                    "configured retention policy (max age, max size limits).",
                        .run = casGC});
    cas.add({.use = "build [directory]",
             .shortText = "Build CAS objects from a directory",
             .longText = "Hash the contents of a directory tree, store each file as a CAS object, and create a "
                         "manifest.",
             .args = cli::exactArgs(1),
             .run = casBuild});
    addCasPullPushCommands(cas);
    cas.add({.use = "dedup", .shortText = "Show deduplication statistics", .run = casDedup});
    addCasSyncCommand(cas);
    addCasAnalyticsCommands(cas);
    // Both names must match the strings casGC passes to ctx.boolean. They default to false, so a
    // plain gc deletes and applies no retention policy.
    gc.flags().Bool("dry-run", 0, false, "Show what would be deleted without deleting");
    gc.flags().Bool("retention", 0, false, "Also apply retention policy during GC");
}

}  // namespace zaro::cmd
