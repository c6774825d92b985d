#include "backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cmath>
#include <optional>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fdio.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/size.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/tree.h"
#include "storage/davuror.h"
#include "unitfile/unitfile.h"
#include "validate/name.h"
#include "workload/backend.h"
#include "workload/paths.h"
#include "workload/registry.h"

namespace zaro::backup {

// ---- records ----

namespace {

using json::Empty;

// A pushed_to_cdn that is not a boolean has always read as false rather than
// made the backup unreadable.
struct BackupMetaReader : json::Reader {
    using json::Reader::read;
    static void read(const Doc& o, const char* key, bool& out) {
        auto it = o.find(key);
        out = it != o.end() && it->is_boolean() && it->get<bool>();
    }
};

constinit const json::Record<BackupMeta, BackupMetaReader> kBackupMeta([] {
    return json::Record<BackupMeta, BackupMetaReader>::table({
        {"id", &BackupMeta::ID},
        {"workload_name", &BackupMeta::WorkloadName},
        {"workload_mode", &BackupMeta::WorkloadMode, Empty::Omit},
        {"type", &BackupMeta::Type},
        {"manifest_ref", &BackupMeta::ManifestRef},
        {"tags", &BackupMeta::Tags, Empty::Omit},
        {"created_at", &BackupMeta::CreatedAt, json::utcTime},
        {"blob_count", &BackupMeta::BlobCount},
        {"total_size", &BackupMeta::TotalSize},
        {"new_blobs", &BackupMeta::NewBlobs},
        {"dedup_blobs", &BackupMeta::DedupBlobs},
        {"duration", &BackupMeta::Duration},
        {"pushed_to_cdn", &BackupMeta::PushedToCDN},
        {"source_path", &BackupMeta::SourcePath, Empty::Omit},
        {"notes", &BackupMeta::Notes, Empty::Omit},
    });
});

constinit const json::Record<ScheduleConfig> kBackupSchedule([] {
    return json::Record<ScheduleConfig>::table({
        {"workload_name", &ScheduleConfig::WorkloadName},
        {"interval", &ScheduleConfig::Interval},
        {"max_keep", &ScheduleConfig::MaxKeep},
        {"push_to_cdn", &ScheduleConfig::PushToCDN},
        {"tags", &ScheduleConfig::Tags, Empty::Omit},
    });
});

}  // namespace

std::string encodeMeta(const BackupMeta& m) { return kBackupMeta.dump(m); }

BackupMeta decodeMeta(const std::string& text) {
    nlohmann::json o = json::parse(text);
    if (!o.is_object()) throw Error("expected an object");
    return kBackupMeta.decode(o);
}

std::string encodeSchedule(const ScheduleConfig& c) { return kBackupSchedule.dump(c); }

std::string serviceUnitText(const ScheduleConfig& c) {
    checkWorkload(c.WorkloadName);
    unitfile::UnitText out;
    out.section("Unit").set("Description", "Zaro Automated Backup for " + c.WorkloadName).set("After", "network.target");
    out.section("Service").set("Type", "oneshot");
    out.set("ExecStart", fmt::format("{} backup create {} --type scheduled", kProgram, c.WorkloadName));
    if (c.MaxKeep > 0) out.set("ExecStartPost", fmt::format("{} backup prune {} --keep {}", kProgram, c.WorkloadName, c.MaxKeep));
    return out.str();
}

std::string timerUnitText(const ScheduleConfig& c) {
    checkWorkload(c.WorkloadName);
    return unitfile::UnitText()
        .section("Unit")
        .set("Description", "Zaro Backup Timer for " + c.WorkloadName)
        .section("Timer")
        .set("OnActiveSec", "0")
        .set("OnUnitActiveSec", formatSystemdInterval(c.Interval))
        .set("Persistent", "true")
        .set("RandomizedDelaySec", "300")
        .section("Install")
        .set("WantedBy", "timers.target")
        .str();
}

// ---- ids and names ----

std::string backupIDAt(const std::string& workload, const std::string& type, time::Time t) {
    std::time_t secs = static_cast<std::time_t>(t.unixSec);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    return fmt::format("{}-{:04}{:02}{:02}-{:02}{:02}{:02}-{}", workload, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, type);
}

std::string generateBackupID(const std::string& workload, const std::string& type) {
    return backupIDAt(workload, type, time::nowUTC());
}

void checkWorkload(const std::string& name) {
    withContext("invalid workload name", [&] { validate::WorkloadName(name); });
}

void checkType(const std::string& type) {
    withContext("invalid backup type", [&] { validate::WorkloadName(type); });
}

void checkID(const std::string& id) {
    // Ids are made of checked names, so anything else never names a backup;
    // the length leaves room for ".json" and the manifest's file name.
    if (!fs::safeComponent(id) || id[0] == '.' || id.size() > 200) {
        throw Error(fmt::format("invalid backup id {}", text::quote(id)));
    }
}

// ---- the manager ----

Manager::Manager(storage::CASStore store, std::string dir) : store_(std::move(store)), dir_(std::move(dir)) {}

Manager NewManager(storage::CASStore store, std::string dir) { return Manager(std::move(store), std::move(dir)); }

void Manager::saveMeta(const BackupMeta& m) const {
    std::string data = withContext("marshal backup meta", [&] { return encodeMeta(m); });
    fs::writeFileAtomic(fs::join(dir_, m.ID + ".json"), data, 0644);
}

BackupMeta Manager::loadMeta(const std::string& fileName) const {
    std::string text = withContext([&] { return "load backup meta " + fileName; }, [&] {
        return fs::readFileCapped(fs::join(dir_, fileName), fs::kMaxConfigFile);
    });
    return withContext([&] { return "unmarshal backup meta " + fileName; }, [&] { return decodeMeta(text); });
}

std::string Manager::reserveID(const std::string& id, UniqueFd& lock) const {
    for (int n = 1; n <= 1000; ++n) {
        std::string candidate = n == 1 ? id : fmt::format("{}-{}", id, n);
        std::string lockPath = fs::join(dir_, "." + candidate + ".lock");
        UniqueFd fd = fs::lockRemovableFile(lockPath, false);
        if (!fd) continue;  // another backup is being made under it
        if (fs::lexists(fs::join(dir_, candidate + ".json"))) {
            fs::removeLockFile(lockPath, fd);  // left by a run killed after its record was written
            continue;
        }
        lock = std::move(fd);
        return candidate;
    }
    throw Error(fmt::format("no free backup id for {}", id));
}

void Manager::releaseID(const std::string& id, UniqueFd& lock) const {
    fs::removeLockFile(fs::join(dir_, "." + id + ".lock"), lock);
}

BackupMeta Manager::Create(const BackupOptions& o) const {
    withContext("backup init", [&] { fs::mkdirAll(dir_, 0755); });
    if (o.SourcePath.empty()) throw Error("backup create: source path is required");
    if (o.WorkloadName.empty()) throw Error("backup create: workload name is required");
    const std::string type = o.Type.empty() ? "manual" : o.Type;
    withContext("backup create", [&] {
        checkWorkload(o.WorkloadName);
        checkType(type);
    });
    struct stat st {};
    if (::stat(o.SourcePath.c_str(), &st) != 0) {
        throw Error::wrap(fmt::format("backup create: source {}", o.SourcePath), pathError("stat", o.SourcePath, errno));
    }
    if (!S_ISDIR(st.st_mode)) throw Error(fmt::format("backup create: source {} is not a directory", o.SourcePath));

    BackupMeta m;
    // The id is held by a lock until the record is renamed into place: a run
    // killed half-way leaves no record, only a hidden lock file to reuse.
    UniqueFd idLock;
    m.ID = withContext("backup create: save metadata", [&] {
        return reserveID(generateBackupID(o.WorkloadName, type), idLock);
    });
    // The store keeps content only: a link it cannot turn into a file (to a
    // directory, dangling) is left out and counted, as `cas build` does. Any
    // other file that cannot be read or stored fails the backup.
    std::optional<std::string> failed;
    storage::IngestResult br;
    try {
        br = store_.ingest(o.SourcePath,
                           {.name = "backup-" + o.WorkloadName + "-" + m.ID,
                            .report = [&](const storage::IngestEvent& e) {
                                using Kind = storage::IngestEvent::Kind;
                                if (e.kind != Kind::Unreadable && e.kind != Kind::NotStored) return;
                                if (e.kind == Kind::Unreadable && e.link) {
                                    ++m.SkippedLinks;
                                } else if (!failed) {
                                    failed = e.relPath + ": " + e.error;
                                }
                            },
                            .skipped = o.OnSkipped});
        if (failed) {
            ::unlink(br.manifestPath.c_str());
            int others = br.unreadable + br.notStored - static_cast<int>(m.SkippedLinks);
            throw Error(fmt::format("{} files could not be stored, first: build {}", others, *failed));
        }
    } catch (const std::exception& e) {
        releaseID(m.ID, idLock);
        throw Error::wrap("backup create: CAS build", e);
    }
    m.ManifestRef = fs::baseName(br.manifestPath);
    // Objects hold the bytes they are named by, so the size is what the
    // ingest hashed: no second pass over the manifest and the objects.
    m.TotalSize = br.bytes;
    m.WorkloadName = o.WorkloadName;
    m.WorkloadMode = o.WorkloadMode;
    m.Type = type;
    m.Tags = o.Tags;
    m.CreatedAt = time::nowUTC();
    m.BlobCount = static_cast<int64_t>(br.entries);
    m.NewBlobs = br.stored;
    m.DedupBlobs = br.deduplicated;
    m.Duration = br.duration;
    m.SourcePath = o.SourcePath;
    m.Notes = o.Notes;
    try {
        saveMeta(m);
    } catch (const std::exception& e) {
        releaseID(m.ID, idLock);
        throw Error::wrap("backup create: save metadata", e);
    }
    releaseID(m.ID, idLock);
    return m;
}

std::vector<BackupMeta> Manager::List(const std::string& workload, const std::string& type, int64_t limit) const {
    std::vector<BackupMeta> out;
    UniqueDir d = UniqueDir::open(dir_.c_str());
    if (!d) {
        if (errno == ENOENT) return out;
        throw Error::wrap("backup list: read dir", pathError("open", dir_, errno));
    }
    std::vector<std::string> names;
    while (struct dirent* de = ::readdir(d.get())) {
        std::string name = de->d_name;
        if (!text::endsWith(name, ".json")) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        names.push_back(std::move(name));
    }
    d.reset();
    for (const auto& name : names) {
        BackupMeta m;
        try {
            m = loadMeta(name);
        } catch (const std::exception&) {
            // A record that cannot be read lists as no backup.
            continue;
        }
        // A backup record names its own file; schedule records carry no id.
        if (m.ID.empty() || m.ID + ".json" != name) continue;
        if (!workload.empty() && m.WorkloadName != workload) continue;
        if (!type.empty() && m.Type != type) continue;
        out.push_back(std::move(m));
    }
    std::sort(out.begin(), out.end(), [](const BackupMeta& a, const BackupMeta& b) {
        if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
        return a.ID > b.ID;
    });
    if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
    return out;
}

namespace {

// The staging tree beside a restore's target: ".<target>.zaro-restore".
constexpr const char* kRestoreTag = "zaro-restore";

std::string absolutePath(const std::string& path) {
    std::string p = fs::clean(path);
    if (p.empty() || p[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) p = fs::join(cwd, p);
    }
    return p;
}

// The path with every link of its existing part resolved, so that a target
// named through a link is judged by where it leads.
std::string resolvedPath(const std::string& path) {
    std::string p = absolutePath(path);
    std::string tail;
    for (std::string head = p;; head = fs::clean(head + "/..")) {
        char buf[PATH_MAX];
        if (::realpath(head.c_str(), buf)) return tail.empty() ? std::string(buf) : fs::join(buf, tail);
        if (head == "/") return p;
        tail = tail.empty() ? fs::baseName(head) : fs::join(fs::baseName(head), tail);
    }
}

std::string restoreLockPath(const std::string& dir, const std::string& target) {
    return fs::join(dir, ".restore-" + crypto::sha256Hex(resolvedPath(target)).substr(0, 16) + ".lock");
}

// The staging trees of restores that were killed, and their lock files: a
// restore's lock file holds its target while it runs and goes when it ends.
// One no process holds, naming a target whose lock name it has, is a dead
// restore's; anything else in it is left alone.
void clearKilledRestores(const std::string& dir) {
    UniqueDir d(::opendir(dir.c_str()));
    if (!d) return;
    std::vector<std::string> locks;
    while (struct dirent* e = ::readdir(d.get())) {
        std::string n = e->d_name;
        if (text::startsWith(n, ".restore-") && text::endsWith(n, ".lock")) locks.push_back(fs::join(dir, n));
    }
    for (const std::string& path : locks) {
        UniqueFd fd = fs::lockRemovableFile(path, false);
        if (!fd) continue;  // a restore that is running
        char buf[PATH_MAX];
        ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
        std::string target = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
        if (!target.empty() && target[0] == '/' && fs::clean(target) == target && restoreLockPath(dir, target) == path) {
            std::string staging = fs::stagingBeside(target, kRestoreTag);
            try {
                if (fs::lexists(staging)) fs::removeTree(staging);
            } catch (const Error&) {
                continue;  // kept, with its lock file, for a later restore
            }
        }
        fs::removeLockFile(path, fd);
    }
}

// The directory a restored tree goes into. Under the platform's state or
// the machines' directory it holds a workload's tree, set-id programs and
// all: root's alone, as the other holders of such trees are.
void makeRestoreParent(const std::string& parent) {
    const std::string p = resolvedPath(parent);
    if (fs::isBeneath(workload::kMachinesDir, p) || (p != kStateDir && fs::isBeneath(kStateDir, p))) {
        fs::mkdirPrivate(parent);
        return;
    }
    fs::mkdirAll(parent, 0755);
}

}  // namespace

void Manager::checkRestoreTarget(const std::string& target) const {
    const std::string t = resolvedPath(target);
    // A restore replaces the whole target: never the store it is made from,
    // the records that name it, or the directory holding both.
    struct Kept {
        std::string path;
        const char* what;
        bool inside;  // a target inside it is refused too
    };
    const Kept kept[] = {
        {resolvedPath(kStateDir), "the state directory", false},
        {resolvedPath(store_.BaseDir()), "the content store", true},
        {resolvedPath(dir_), "the backups directory", true},
    };
    for (const auto& k : kept) {
        const char* how = t == k.path                           ? "is"
                          : fs::isBeneath(t, k.path)             ? "contains"
                          : k.inside && fs::isBeneath(k.path, t) ? "lies inside"
                                                                 : nullptr;
        if (how) throw Error(fmt::format("backup restore: refusing target {}: it {} {} {}", target, how, k.what, k.path));
    }
}

RestoreResult Manager::Restore(const std::string& id, const std::string& target, bool force) const {
    auto start = std::chrono::steady_clock::now();
    BackupMeta m;
    withContext("backup restore", [&] {
        checkID(id);
        m = loadMeta(id + ".json");
    });
    const std::string dst = fs::clean(target.empty() ? m.SourcePath : target);
    if (dst.empty() || dst == ".") {
        throw Error("backup restore: no target directory specified and no source path in backup metadata");
    }
    checkRestoreTarget(dst);
    auto exists = [&] {
        if (!fs::lexists(dst)) return false;
        if (!force) throw Error(fmt::format("backup restore: target {} already exists (use --force to overwrite)", dst));
        return true;
    };
    exists();
    // One restore per target at a time: the staging place is the target's own.
    UniqueFd lock;
    const std::string lockPath = restoreLockPath(dir_, dst);
    withContext("backup restore", [&] {
        fs::mkdirAll(dir_, 0755);
        clearKilledRestores(dir_);
        lock = fs::lockRemovableFile(lockPath);
        // What a later restore needs to clear up after this one if it is killed.
        const std::string named = absolutePath(dst);
        if (::ftruncate(lock.get(), 0) != 0) throw pathError("write", lockPath, errno);
        fs::writeAll(lock.get(), named, lockPath);  // a fresh descriptor: from the start
    });
    // The tree is made whole beside the target and swapped in: a restore
    // that fails half-way (a full disk) leaves the target as it was.
    const std::string staging = fs::stagingBeside(dst, kRestoreTag);
    // The lock file goes with this restore, however it ends, unless a
    // staging tree it could not remove stays for the next restore to clear.
    struct LockRelease {
        const std::string& path;
        const std::string& staging;
        UniqueFd& fd;
        ~LockRelease() {
            if (fd && !fs::lexists(staging)) fs::removeLockFile(path, fd);
        }
    } release{lockPath, staging, lock};
    storage::BlobManifest manifest =
        withContext([&] { return fmt::format("backup restore: load manifest {}", m.ManifestRef); },
                    [&] { return store_.LoadManifest(m.ManifestRef); });
    withContext("backup restore: DavuRor assembly", [&] {
        withContext("davuror assemble", [&] { store_.ResolveBlobList(manifest); });
    });
    withContext("backup restore: create target dir", [&] {
        makeRestoreParent(fs::clean(dst + "/.."));
        if (fs::lexists(staging)) fs::removeTree(staging);  // a killed restore's
    });
    auto discard = [&] {
        try {
            fs::removeTree(staging);
        } catch (const std::exception&) {
            // Best effort on a failed path: the original error is what the caller sees.
        }
    };
    storage::AssemblyResult ar;
    try {
        // Files of their own: the restored tree is written again, and a
        // link would let those writes change the backup.
        ar = storage::NewDavuRor(store_, workload::kDavuRorDir).Assemble(manifest, staging, storage::Placement::Copy);
        storage::requireComplete(ar);
    } catch (const std::exception& e) {
        discard();
        throw Error::wrap("backup restore: DavuRor assembly", e);
    }
    try {
        exists();  // appeared meanwhile
        fs::replaceTree(staging, dst);
    } catch (const std::exception& e) {
        discard();
        throw Error::wrap("backup restore: replace target", e);
    }
    RestoreResult r;
    r.TargetDir = dst;
    r.FilesLinked = ar.FilesLinked;
    r.TotalSize = ar.TotalBytes;
    r.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return r;
}

void Manager::Delete(const std::string& id) const {
    withContext("backup delete", [&] { checkID(id); });
    std::string path = fs::join(dir_, id + ".json");
    if (!fs::lexists(path)) throw Error(fmt::format("backup delete: backup {} not found", id));
    std::string ref;
    try {
        BackupMeta m = loadMeta(id + ".json");
        // Only the manifest made for this very backup goes with it.
        if (m.ID == id && text::startsWith(m.ManifestRef, "backup-" + m.WorkloadName + "-" + id + "-") &&
            text::endsWith(m.ManifestRef, ".json") && fs::safeComponent(m.ManifestRef))
            ref = m.ManifestRef;
    } catch (const std::exception&) {
        // An unreadable record names no manifest: the record itself is still removed.
    }
    if (::unlink(path.c_str()) != 0) throw Error::wrap("backup delete", pathError("remove", path, errno));
    if (ref.empty()) return;
    std::string refPath = fs::join(store_.refsDir(), ref);
    if (::unlink(refPath.c_str()) != 0 && errno != ENOENT) {
        throw Error::wrap("backup delete: remove manifest", pathError("remove", refPath, errno));
    }
}

std::vector<std::string> Manager::prune(const std::string& workload, int64_t keep) const {
    withContext("backup prune", [&] { checkWorkload(workload); });
    if (keep < 1) throw Error("backup prune: keep must be at least 1");
    std::vector<BackupMeta> all = List(workload, "scheduled", 0);
    std::vector<std::string> deleted;
    std::optional<Error> first;
    for (size_t i = static_cast<size_t>(keep); i < all.size(); ++i) {
        try {
            Delete(all[i].ID);
            deleted.push_back(all[i].ID);
        } catch (const std::exception& e) {
            if (!first) first = Error::wrap("backup prune", e);
        }
    }
    if (first) throw *first;
    return deleted;
}

void Manager::Schedule(const ScheduleConfig& c) const {
    if (c.WorkloadName.empty()) throw Error("backup schedule: workload name is required");
    if (c.Interval.count() <= 0) throw Error("backup schedule: interval must be positive");
    std::string service, timer;
    withContext("backup schedule", [&] {
        service = serviceUnitText(c);
        timer = timerUnitText(c);
    });
    const std::string unit = "zaro-backup-" + c.WorkloadName;
    withContext("backup schedule: write service unit", [&] {
        unitfile::writeUnitFile(fs::join(unitDir_, unit + ".service"), service);
    });
    withContext("backup schedule: write timer unit", [&] {
        unitfile::writeUnitFile(fs::join(unitDir_, unit + ".timer"), timer);
    });
    withContext("backup schedule: save config", [&] {
        fs::mkdirAll(dir_, 0755);
        fs::writeFileAtomic(fs::join(dir_, "schedule-" + c.WorkloadName + ".json"), encodeSchedule(c), 0644);
    });
}

// ---- text forms ----

std::string formatSystemdInterval(std::chrono::nanoseconds d) {
    int64_t h = std::chrono::duration_cast<std::chrono::hours>(d).count();
    if (h > 23 && h % 24 == 0) return fmt::format("{}d", h / 24);
    if (h > 0) return fmt::format("{}h", h);
    int64_t m = std::chrono::duration_cast<std::chrono::minutes>(d).count();
    if (m > 0) return fmt::format("{}min", m);
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string FormatSize(int64_t n) { return formatBytes(n); }

std::string FormatDuration(std::chrono::nanoseconds d) {
    if (d < std::chrono::seconds(1)) {
        return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
    if (d < std::chrono::minutes(1)) return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count());
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return fmt::format("{}m{}s", secs / 60, secs % 60);
}

std::string formatAge(time::Time t, time::Time now) {
    auto d = time::sub(now, t);
    if (d < std::chrono::minutes(1)) return "just now";
    if (d < std::chrono::hours(1)) return fmt::format("{}m ago", std::chrono::duration_cast<std::chrono::minutes>(d).count());
    int64_t h = std::chrono::duration_cast<std::chrono::hours>(d).count();
    if (h < 24) return fmt::format("{}h ago", h);
    return fmt::format("{}d ago", h / 24);
}

std::string formatAge(time::Time t) { return formatAge(t, time::nowUTC()); }

std::chrono::nanoseconds parseInterval(const std::string& text) {
    if (text.empty()) throw Error("interval is required");
    if (text.back() == 'd') {
        std::string days = text.substr(0, text.size() - 1);
        // A whole number at the start (after blanks); whatever follows it is ignored.
        size_t i = 0;
        while (i < days.size() && (days[i] == ' ' || days[i] == '\t' || days[i] == '\n')) ++i;
        size_t startNum = i;
        if (i < days.size() && (days[i] == '+' || days[i] == '-')) ++i;
        int64_t n = 0;
        const char* first = days.data() + i;
        auto [p, ec] = std::from_chars(first, days.data() + days.size(), n);
        constexpr int64_t kMaxDays = std::numeric_limits<int64_t>::max() / (int64_t{86400} * 1000000000);
        if (ec != std::errc() || p == first || n > kMaxDays) {
            throw Error(fmt::format("invalid day count {}", text::quote(days)));
        }
        if (days[startNum] == '-') n = -n;
        return std::chrono::hours(24 * n);
    }
    return time::parseDuration(text);
}

// ---- where a workload's tree lies ----

std::tuple<std::string, std::string> resolveWorkloadRootfs(const std::string& name) {
    checkWorkload(name);
    std::optional<workload::WorkloadEntry> entry;
    try {
        auto store = workload::loadWorkloadStore();
        if (const auto* e = store.get(name)) entry = *e;
    } catch (const std::exception&) {
        // No readable state: the root is looked for the fallback way below.
    }
    if (!entry) return resolveWorkloadRootfsFallback(name);
    std::string dir = workload::getWorkloadRootfs(*entry);
    if (dir.empty()) throw Error(fmt::format("could not determine rootfs path for workload {}", text::quote(name)));
    if (!fs::exists(dir)) {
        throw Error(fmt::format("rootfs {} does not exist for workload {}", dir, text::quote(name)));
    }
    return {dir, entry->EffectiveMode()};
}

std::tuple<std::string, std::string> resolveWorkloadRootfsFallback(const std::string& name) {
    checkWorkload(name);
    const std::pair<std::string, const char*> places[] = {
        {fmt::format("{}/{}", workload::kMachinesDir, name), workload::kModeContainer},
        {fmt::format("{}/c-{}", workload::kMachinesDir, name), workload::kModeContainer},
        {fmt::format("{}/{}/rootfs", workload::kHybridDir, name), workload::kModeHybridNative},
        {fmt::format("{}/{}", workload::kVMsDir, name), workload::kModeHybridKVM},
    };
    for (const auto& [dir, mode] : places) {
        if (fs::isDir(dir)) return {dir, mode};
    }
    throw Error(fmt::format(
        "no rootfs found for workload {} (checked /var/lib/machines/, /var/lib/zaro/hybrid/, /var/lib/zaro/vms/)",
        text::quote(name)));
}

}  // namespace zaro::backup
