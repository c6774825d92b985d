#include "storage/zazirade.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/crypto.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fdio.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/staging.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/time.h"
#include "base/tree.h"
#include "storage/davuror.h"
#include "validate/name.h"

namespace zaro::storage {
namespace {

std::string q(const std::string& s) { return text::quote(s); }

std::string invalidName(const std::string& name) {
    return "invalid zazirade name " + q(name) + ": must be a single path segment with no separators";
}

// The form /proc/mounts writes a mount point in.
std::string escapeMountPath(const std::string& p) {
    std::string out;
    for (char c : p) {
        switch (c) {
            case ' ': out += "\\040"; break;
            case '\t': out += "\\011"; break;
            case '\n': out += "\\012"; break;
            case '\\': out += "\\134"; break;
            default: out += c;
        }
    }
    return out;
}

std::string absolute(const std::string& p) {
    if (!p.empty() && p[0] == '/') return fs::clean(p);
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return p;
    return fs::join(buf, p);
}

// The path with its links resolved, as the mount table shows it; the
// absolute path when it cannot be resolved.
std::string resolved(const std::string& p) {
    std::string abs = absolute(p);
    char buf[PATH_MAX];
    if (::realpath(abs.c_str(), buf)) return buf;
    return abs;
}

// A path handed to mount or umount as an argument never reads as an option.
std::string argPath(const std::string& p) { return !p.empty() && p[0] == '-' ? "./" + p : p; }

void sizeBelow(int dirFd, int64_t& total, int depth) {
    if (depth > 4096) return;
    UniqueDir dir = UniqueDir::fromFd(dirFd);
    if (!dir) return;
    while (struct dirent* e = ::readdir(dir.get())) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            UniqueFd child(::openat(dirFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child) sizeBelow(child.get(), total, depth + 1);
        } else {
            total += st.st_size;
        }
    }
}

std::string snapshotStamp() {
    std::time_t t = ::time(nullptr);
    struct tm tm;
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// Copies the seed into the base, all root's: directories with their
// permission bits (an existing one keeps its mode), regular files as copies,
// set-id bits kept only where the seed's owner or group is root's; links and
// special files are skipped unopened; one put in a file's place since the
// walk saw it fails the copy, unopened too.
void copyTree(const std::string& seed, const std::string& base) {
    fs::walkAt(seed, [&](int dirFd, const std::string& name, const std::string& rel, const struct stat& st) {
        std::string dst = fs::join(base, rel);
        if (S_ISDIR(st.st_mode)) {
            if (::mkdir(dst.c_str(), rootsModeOf(st)) != 0) {
                if (errno != EEXIST) throw pathError("mkdir", dst, errno);
            } else {
                ::chmod(dst.c_str(), rootsModeOf(st));
            }
            return true;
        }
        if (S_ISREG(st.st_mode)) copyFileForAssembly(dirFd, name, fs::join(seed, rel), dst);
        return true;
    });
}

// A relative path that stays inside the target: not absolute, no empty,
// "." or ".." component, no NUL.
bool placeablePath(const std::string& rel) {
    if (rel.empty() || rel[0] == '/' || rel.find('\0') != std::string::npos) return false;
    for (const auto& part : text::split(rel, "/"))
        if (part.empty() || part == "." || part == "..") return false;
    return true;
}

// Makes the parent directories of rel below the open directory rootFd,
// never following a link; returns nothing, throws on failure.
void makeParents(int rootFd, const std::string& rel) {
    auto parts = text::split(rel, "/");
    parts.pop_back();
    UniqueFd cur(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    for (const auto& p : parts) {
        if (::mkdirat(cur.get(), p.c_str(), 0755) != 0 && errno != EEXIST) throw sysError("mkdir " + p, errno);
        int fd = ::openat(cur.get(), p.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw sysError("open " + p, errno == ELOOP ? ENOTDIR : errno);
        cur.reset(fd);
    }
}

constexpr const char* kManifest = "manifest.json";

std::string notFound(const std::string& name) { return "zazirade " + q(name) + " not found"; }

// The directory `name` below dirFd, never through a link there.
UniqueFd openDirBeneath(int dirFd, const std::string& name) {
    return UniqueFd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool hasManifest(int volFd) {
    struct stat st;
    return ::fstatat(volFd, kManifest, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool isOwnDir(int dirFd, const char* name) {
    struct stat st;
    return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Throws when one of the entries is there as something other than a
// directory of its own: a link planted there would take the mount, the
// reference or the store's writes to wherever it points.
void refuseLinksAt(int dirFd, const std::string& dirPath, const std::string& context,
                   std::initializer_list<const char*> entries) {
    for (const char* e : entries) {
        struct stat st;
        if (::fstatat(dirFd, e, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            throw Error::wrap(context, pathError("stat", fs::join(dirPath, e), errno));
        }
        if (S_ISDIR(st.st_mode)) continue;
        throw Error(context + ": " + fs::join(dirPath, e) +
                    (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a directory") + "; refusing to go through it");
    }
}

void refuseStoreLinks(const CASStore& store, const std::string& context) {
    UniqueFd base(::open(store.BaseDir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base) return;  // made on the first write
    refuseLinksAt(base.get(), store.BaseDir(), context, {"objects", "refs"});
}

// Whether the directory seen as `seed` is `dir` or one of its ancestors, by
// device and inode up the ".." chain (so a link or a bind mount of an
// ancestor is found as well as its own path).
bool holdsDir(const struct stat& seed, const std::string& dir) {
    UniqueFd cur(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; cur && depth < 4096; ++depth) {
        struct stat st, up;
        if (::fstat(cur.get(), &st) != 0) return false;
        if (st.st_dev == seed.st_dev && st.st_ino == seed.st_ino) return true;
        UniqueFd parent(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent || ::fstat(parent.get(), &up) != 0) return false;
        if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) return false;  // the top
        cur = std::move(parent);
    }
    return false;
}

}  // namespace

Value metaValue(const ZazirAdeMeta& m) {
    Value v = Value::object();
    v.set("name", m.Name);
    v.set("backend", m.Backend);
    v.set("persistent", m.Persistent);
    if (!m.BaseSeed.empty()) v.set("base_seed", m.BaseSeed);
    v.set("created_at", m.CreatedAt);
    return v;
}

Value statusValue(const ZazirAdeStatus& s) {
    Value v = metaValue(s.Meta);
    v.set("mounted", s.Mounted);
    v.set("merged_path", s.MergedPath);
    v.set("size_bytes", s.SizeBytes);
    return v;
}

void validateZazirAdeName(const std::string& name) {
    if (name.empty()) throw Error("zazirade name required");
    if (fs::baseName(name) != name || name.find_first_of("/\\") != std::string::npos || name == "." ||
        name == ".." || name.find("..") != std::string::npos)
        throw Error(invalidName(name));
    // The name becomes part of the overlay's option text, where "," starts
    // another option and ":" another lower layer.
    if (name.find_first_of(",:") != std::string::npos)
        throw Error("invalid zazirade name " + q(name) + ": ',' and ':' are not allowed");
    validate::volumeName("zazirade name", name);
}

void validateZazirAdeVolumeName(const std::string& name) {
    validateZazirAdeName(name);
    if (name[0] == '.') throw Error("invalid zazirade name " + q(name) + ": must not begin with \".\"");
}

bool isMountpoint(const std::string& path, const std::string& mountsFile) {
    std::string want = escapeMountPath(resolved(path));
    std::vector<std::string> lines;
    try {
        lines = text::lines(fs::readFileCapped(mountsFile, fs::kMaxKernelFile));
    } catch (const std::exception&) {
        // No mount table to read: nothing is known to be mounted there.
        return false;
    }
    for (const auto& line : lines) {
        auto f = text::fields(line);
        if (f.size() >= 2 && f[1] == want) return true;
    }
    return false;
}

void mountOverlay(const std::string& mountPoint, const std::string& options) {
    if (isMountpoint(mountPoint)) return;
    withContext([&] { return "mount overlay: mkdir " + mountPoint; }, [&] { fs::mkdirAll(mountPoint, 0755); });
    auto r = exec::RunCommand("mount", {"-t", "overlay", "overlay", "-o", options, argPath(mountPoint)});
    if (!r.ok()) throw Error("mount overlay " + mountPoint + ": " + *r.error + ": " + r.output);
}

void unmount(const std::string& mountPoint) {
    if (!isMountpoint(mountPoint)) return;
    auto r = exec::RunCommand("umount", {argPath(mountPoint)});
    if (!r.ok()) throw Error("umount " + mountPoint + ": " + *r.error + ": " + r.output);
}

int64_t treeSize(const std::string& dir) {
    int64_t total = 0;
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) sizeBelow(fd.get(), total, 0);
    return total;
}

ZazirAdeManager::ZazirAdeManager(std::string root) : root_(std::move(root)) {}

ZazirAdeManager NewZazirAdeManager(const std::string& root) { return ZazirAdeManager(root); }

std::string ZazirAdeManager::volDir(const std::string& name) const { return fs::join(root_, name); }
std::string ZazirAdeManager::baseDir(const std::string& name) const { return fs::join(root_, name, "base"); }
std::string ZazirAdeManager::upperDir(const std::string& name) const { return fs::join(root_, name, "upper"); }
std::string ZazirAdeManager::workDir(const std::string& name) const { return fs::join(root_, name, "work"); }
std::string ZazirAdeManager::MergedPath(const std::string& name) const { return fs::join(root_, name, "merged"); }
std::string ZazirAdeManager::snapsDir(const std::string& name) const { return fs::join(root_, name, "snapshots"); }
std::string ZazirAdeManager::manifestPath(const std::string& name) const {
    return fs::join(root_, name, "manifest.json");
}

UniqueFd ZazirAdeManager::openRoot() const {
    return UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd ZazirAdeManager::openVolume(const std::string& name) const {
    UniqueFd root = openRoot();
    if (!root) return root;
    return openDirBeneath(root.get(), name);
}

UniqueFd ZazirAdeManager::openExisting(const std::string& name) const {
    validateZazirAdeVolumeName(name);
    UniqueFd vol = openVolume(name);
    if (!vol || !hasManifest(vol.get())) throw Error(notFound(name));
    return vol;
}

bool ZazirAdeManager::Exists(const std::string& name) const {
    try {
        validateZazirAdeVolumeName(name);
    } catch (const Error&) {
        // No volume can carry a name that is not valid.
        return false;
    }
    UniqueFd vol = openVolume(name);
    return vol && hasManifest(vol.get());
}

void ZazirAdeManager::writeMeta(const ZazirAdeMeta& m, const std::string& dir) const {
    std::string data = withContext("zazirade: marshal manifest", [&] { return json::dump(metaValue(m), 2, false); });
    withContext("zazirade: write manifest", [&] { fs::writeFileAtomic(fs::join(dir, kManifest), data, 0644); });
}

ZazirAdeMeta ZazirAdeManager::Create(const std::string& name, const std::string& seed, bool persistent,
                                     bool force) const {
    validateZazirAdeVolumeName(name);
    // The volume is made whole in a staging directory beside its place and
    // moved in by one rename, so a create killed half-way leaves nothing a
    // later create could take for a volume of its own.
    fs::TreeCreation creation(root_, name, validateZazirAdeVolumeName);
    UniqueFd root = openRoot();
    if (!root) throw Error::wrap("zazirade create", pathError("open", root_, errno));
    finishDestroys(root.get());
    struct stat st;
    bool replace = false;
    if (::fstatat(root.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        UniqueFd vol = S_ISDIR(st.st_mode) ? openDirBeneath(root.get(), name) : UniqueFd();
        bool volume = vol && hasManifest(vol.get());
        if (!force) {
            if (volume) throw Error("zazirade " + q(name) + " already exists (use --force to recreate)");
            // Never taken up as the new volume's content: it may be what a
            // killed run left, or someone's data.
            throw Error("zazirade create: " + volDir(name) + " is there and holds no volume; remove it with " +
                        "\"zaro zazirade destroy " + name + " --force\" first");
        }
        // What is there goes only once its replacement is whole: a bad seed,
        // a full disk or a kill before then leaves it as it was.
        replace = true;
    } else if (errno != ENOENT) {
        throw Error::wrap("zazirade create", pathError("stat", volDir(name), errno));
    }

    const std::string& staging = creation.staging();
    if (::mkdir(staging.c_str(), 0755) != 0)
        throw Error::wrap("zazirade create: mkdir " + volDir(name), pathError("mkdir", staging, errno));
    UniqueFd stage(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stage) throw Error::wrap("zazirade create: mkdir " + volDir(name), pathError("open", staging, errno));
    for (const char* d : {"base", "upper", "work", "merged", "snapshots"}) {
        if (::mkdirat(stage.get(), d, 0755) != 0)
            throw Error("zazirade create: mkdir " + fs::join(volDir(name), d) + ": " + errnoText(errno));
    }
    if (!seed.empty()) {
        struct stat sst;
        if (::stat(seed.c_str(), &sst) != 0)
            throw Error::wrap("zazirade create: base seed " + q(seed), pathError("stat", seed, errno));
        if (!S_ISDIR(sst.st_mode)) throw Error("zazirade create: base seed " + q(seed) + " is not a directory");
        // The copy would go on copying itself until its paths grew too long.
        if (holdsDir(sst, root_))
            throw Error("zazirade create: base seed " + q(seed) + " holds the volume root " + root_ +
                        ", so the volume would be copied into itself");
        withContext("zazirade create: seed base", [&] {
            copyTree(seed, fs::join(staging, "base"));
            // Its files were copied without a sync each: on the disk before it counts.
            fs::syncFileSystem(staging);
        });
    }
    ZazirAdeMeta m;
    m.Name = name;
    m.Backend = "overlay";
    m.Persistent = persistent;
    m.BaseSeed = seed;
    m.CreatedAt = time::format(time::nowUTC(), time::Layout::RFC3339);
    writeMeta(m, staging);
    if (replace)
        withContext([&] { return "recreate zazirade " + q(name); }, [&] { destroyLocked(root.get(), name, true); });
    if (!withContext("zazirade create", [&] { return creation.publish(); }))
        throw Error("zazirade create: " + volDir(name) + " appeared while the volume was made");
    return m;
}

ZazirAdeMeta ZazirAdeManager::loadAt(int volFd, const std::string& name) const {
    std::optional<std::string> data = withContext([&] { return "zazirade load " + q(name); }, [&] {
        return fs::readFileCappedAtIfExists(volFd, kManifest, fs::join(volDir(name), kManifest), fs::kMaxConfigFile);
    });
    if (!data) throw Error(notFound(name));
    ZazirAdeMeta m;
    withContext([&] { return "zazirade load " + q(name) + ": parse manifest"; }, [&] {
        auto j = json::parse(*data);
        if (!j.is_object()) throw Error("manifest is not a JSON object");
        m.Name = j.value("name", "");
        m.Backend = j.value("backend", "");
        m.Persistent = j.value("persistent", false);
        m.BaseSeed = j.value("base_seed", "");
        m.CreatedAt = j.value("created_at", "");
    });
    return m;
}

ZazirAdeMeta ZazirAdeManager::Load(const std::string& name) const {
    validateZazirAdeVolumeName(name);
    UniqueFd vol = openVolume(name);
    if (!vol) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) throw Error(notFound(name));
        throw Error::wrap("zazirade load " + q(name), pathError("open", volDir(name), errno));
    }
    return loadAt(vol.get(), name);
}

// A link at the mount point is not the volume's mount point, whatever is
// mounted where it leads.
bool ZazirAdeManager::mountedAt(int volFd, const std::string& name) const {
    return isOwnDir(volFd, "merged") && isMountpoint(MergedPath(name));
}

bool ZazirAdeManager::IsMounted(const std::string& name) const {
    UniqueFd vol = openVolume(name);
    return vol && mountedAt(vol.get(), name);
}

UniqueFd ZazirAdeManager::lockVolume(int volFd, const std::string& name) const {
    UniqueFd fd(::fcntl(volFd, F_DUPFD_CLOEXEC, 0));
    if (!fd) throw pathError("lock", volDir(name), errno);
    fs::lockDescriptor(fd.get(), volDir(name));
    return fd;
}

// A restore builds the new delta in kRestoreDir and swaps it with the old
// one; a step file is there from before the build until after the swap.
// Killed before the swap, kRestoreDir holds the partial new delta; after,
// the old one: either way removing it finishes or undoes the restore.
// Leftovers of the older random names go the same way. Needs the lock.
void ZazirAdeManager::finishInterruptedRestore(int volFd, const std::string& name) const {
    std::string dir = volDir(name);
    std::vector<std::string> stale;
    {
        UniqueDir d = UniqueDir::fromFd(volFd);
        if (!d) return;
        ::rewinddir(d.get());
        while (struct dirent* e = ::readdir(d.get()))
            if (text::startsWith(e->d_name, ".upper.restore")) stale.push_back(e->d_name);
    }
    for (const auto& n : stale) {
        withContext([&] { return "zazirade " + q(name) + ": clear an interrupted restore"; },
                    [&] { fs::removeTree(fs::join(dir, n)); });
    }
    ::unlinkat(volFd, kRestoreStep, 0);
}

std::string ZazirAdeManager::Attach(const std::string& name) const {
    UniqueFd vol = openExisting(name);
    UniqueFd lock = lockVolume(vol.get(), name);
    finishInterruptedRestore(vol.get(), name);
    std::string mp = MergedPath(name);
    std::string context = "zazirade attach " + q(name);
    refuseLinksAt(vol.get(), volDir(name), context, {"base", "upper", "work", "merged"});
    if (!mountedAt(vol.get(), name)) {
        // The root is spliced into the option text as well as the name.
        if (root_.find_first_of(",:") != std::string::npos)
            throw Error(context + ": volume root " + q(root_) +
                        " holds ',' or ':', which an overlay option text cannot carry");
        std::string opts = "lowerdir=" + baseDir(name) + ",upperdir=" + upperDir(name) + ",workdir=" + workDir(name);
        withContext(context, [&] { mountOverlay(mp, opts); });
    }
    return mp;
}

void ZazirAdeManager::Detach(const std::string& name) const {
    UniqueFd vol = openExisting(name);
    refuseLinksAt(vol.get(), volDir(name), "zazirade detach " + q(name), {"merged"});
    if (!mountedAt(vol.get(), name)) return;
    withContext([&] { return "zazirade detach " + q(name); }, [&] { unmount(MergedPath(name)); });
}

ZazirAdeStatus ZazirAdeManager::Inspect(const std::string& name) const {
    ZazirAdeStatus s;
    s.Meta = Load(name);
    s.MergedPath = MergedPath(name);
    if (UniqueFd vol = openVolume(name)) {
        s.Mounted = mountedAt(vol.get(), name);
        if (UniqueFd upper = openDirBeneath(vol.get(), "upper")) sizeBelow(upper.get(), s.SizeBytes, 0);
    }
    return s;
}

std::vector<ZazirAdeStatus> ZazirAdeManager::List() const {
    std::vector<ZazirAdeStatus> out;
    UniqueDir dir = UniqueDir::open(root_.c_str());
    if (!dir) {
        if (errno == ENOENT) return out;
        throw Error::wrap("zazirade list", pathError("open", root_, errno));
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir.get())) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (isOwnDir(::dirfd(dir.get()), n.c_str()) && Exists(n)) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        try {
            out.push_back(Inspect(n));
        } catch (const std::exception&) {
            // An unreadable record is left out of the list.
        }
    }
    return out;
}

SnapshotResult ZazirAdeManager::Snapshot(const CASStore& store, const std::string& name,
                                         const std::string& snapName) const {
    UniqueFd vol = openExisting(name);
    {
        UniqueFd lock = lockVolume(vol.get(), name);
        finishInterruptedRestore(vol.get(), name);
    }
    std::string snap = snapName.empty() ? snapshotStamp() : snapName;
    withContext("snapshot name", [&] { validateZazirAdeName(snap); });
    std::string context = "zazirade snapshot " + q(name);
    refuseLinksAt(vol.get(), volDir(name), context, {"upper", "snapshots"});
    refuseStoreLinks(store, context);
    WritableLayer layer{"zazirade-" + name, "overlay", baseDir(name), upperDir(name), workDir(name), MergedPath(name)};
    SnapshotResult r = withContext(context, [&] { return store.SnapshotWritableLayer(layer); });
    if (::mkdirat(vol.get(), "snapshots", 0755) != 0 && errno != EEXIST)
        throw Error::wrap("zazirade snapshot: mkdir", pathError("mkdir", snapsDir(name), errno));
    refuseLinksAt(vol.get(), volDir(name), context, {"snapshots"});
    withContext("zazirade snapshot: write ref", [&] {
        fs::writeFileAtomic(fs::join(snapsDir(name), snap + ".ref"), r.ManifestPath + "\n", 0644);
    });
    return r;
}

std::vector<std::string> ZazirAdeManager::ListSnapshots(const std::string& name) const {
    UniqueFd vol = openExisting(name);
    std::vector<std::string> out;
    UniqueFd snaps = openDirBeneath(vol.get(), "snapshots");
    if (!snaps) {
        int err = errno;
        if (err == ENOENT) return out;
        refuseLinksAt(vol.get(), volDir(name), "zazirade list snapshots", {"snapshots"});
        throw Error::wrap("zazirade list snapshots", pathError("open", snapsDir(name), err));
    }
    UniqueDir dir = UniqueDir::fromFd(snaps.get());
    if (!dir) throw Error::wrap("zazirade list snapshots", pathError("open", snapsDir(name), errno));
    while (struct dirent* e = ::readdir(dir.get())) {
        std::string n = e->d_name;
        if (n.size() > 4 && text::endsWith(n, ".ref")) out.push_back(n.substr(0, n.size() - 4));
    }
    std::sort(out.begin(), out.end());
    return out;
}

void ZazirAdeManager::Restore(const CASStore& store, const std::string& name, const std::string& snapName) const {
    UniqueFd vol = openExisting(name);
    UniqueFd lock = lockVolume(vol.get(), name);
    finishInterruptedRestore(vol.get(), name);
    if (mountedAt(vol.get(), name)) throw Error("zazirade " + q(name) + " is mounted; detach before restore");
    withContext("snapshot name", [&] { validateZazirAdeName(snapName); });
    refuseLinksAt(vol.get(), volDir(name), "zazirade restore " + q(name), {"upper", "merged", "snapshots"});
    refuseStoreLinks(store, "zazirade restore " + q(name));
    std::string ref = withContext([&] { return "zazirade restore: snapshot " + q(snapName) + " not found"; }, [&] {
        return fs::readFileCapped(fs::join(snapsDir(name), snapName + ".ref"), fs::kMaxConfigFile);
    });
    BlobManifest m = withContext("zazirade restore: load snapshot manifest",
                                 [&] { return store.LoadManifest(fs::baseName(text::trimSpace(ref))); });
    std::vector<BlobEntry> entries = withContext("zazirade restore: assemble delta", [&] {
        return withContext("davuror assemble", [&] { return store.ResolveBlobList(m); });
    });
    std::sort(entries.begin(), entries.end(),
              [](const BlobEntry& a, const BlobEntry& b) { return a.RelPath < b.RelPath; });

    // The new delta is built in a fresh directory beside the old one and
    // swapped in only once every file is in place.
    std::string step = fs::join(volDir(name), kRestoreStep);
    withContext("zazirade restore: write step file", [&] { fs::writeFileAtomic(step, snapName + "\n", 0644); });
    std::string fresh = fs::join(volDir(name), kRestoreDir);
    if (::mkdir(fresh.c_str(), 0700) != 0) {
        int err = errno;
        ::unlink(step.c_str());
        throw Error::wrap("zazirade restore: recreate delta", pathError("mkdir", fresh, err));
    }
    auto discard = [&] {
        try {
            fs::removeTree(fresh);
            ::unlink(step.c_str());
        } catch (const std::exception&) {
            // Best effort on a failed path: the original error is what the caller sees.
        }
    };
    std::vector<std::string> failed;
    {
        UniqueFd rootFd(::open(fresh.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!rootFd) {
            int err = errno;
            discard();
            throw Error::wrap("zazirade restore: recreate delta", pathError("open", fresh, err));
        }
        for (const auto& e : entries) {
            if (!placeablePath(e.RelPath)) {
                failed.push_back(e.RelPath + ": path leaves the delta");
                continue;
            }
            try {
                makeParents(rootFd.get(), e.RelPath);
                copyFileForAssembly(e.BlobPath, fs::join(fresh, e.RelPath));
            } catch (const std::exception& ex) {
                failed.push_back(e.RelPath + ": " + ex.what());
            }
        }
    }
    if (!failed.empty()) {
        discard();
        throw Error("zazirade restore: could not place " + std::to_string(failed.size()) + " file(s), delta left unchanged: " +
                    text::join(failed, "; "));
    }
    std::string upper = upperDir(name);
    try {
        // Its files were copied without a sync each: on the disk before it counts.
        fs::syncFileSystem(fresh);
    } catch (const std::exception& e) {
        discard();
        throw Error::wrap("zazirade restore: recreate delta", e);
    }
    if (::chmod(fresh.c_str(), 0755) != 0 || mountedAt(vol.get(), name)) {
        discard();
        throw Error("zazirade " + q(name) + " is mounted; detach before restore");
    }
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, upper.c_str(), RENAME_EXCHANGE) != 0) {
        int err = errno;
        if (err != ENOENT || ::rename(fresh.c_str(), upper.c_str()) != 0) {
            if (err == ENOENT) err = errno;
            discard();
            throw Error::wrap("zazirade restore: recreate delta", pathError("rename", upper, err));
        }
        ::unlink(step.c_str());
        return;
    }
    withContext("zazirade restore: clear old delta", [&] { fs::removeTree(fresh); });  // now the old delta
    ::unlink(step.c_str());
}

// Destroyed volumes are moved aside under a fresh random name before they
// are removed; one whose destroy died is no longer locked by it. A create
// killed in its staging directory is cleared the same way.
void ZazirAdeManager::finishDestroys(int rootFd) const {
    std::vector<std::string> left;
    {
        UniqueDir d = UniqueDir::fromFd(rootFd);
        if (!d) return;
        ::rewinddir(d.get());
        while (struct dirent* e = ::readdir(d.get()))
            if (text::startsWith(e->d_name, kDestroyedPrefix)) left.push_back(e->d_name);
    }
    std::string real = resolved(root_);
    for (const auto& n : left) {
        UniqueFd dir = openDirBeneath(rootFd, n);
        if (!dir || ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a destroy still at work
        try {
            fs::removeTree(fs::join(real, n));
        } catch (const std::exception&) {
            // Left for a later run (a mount inside, no write access).
        }
    }
    fs::clearDeadCreations(root_, validateZazirAdeVolumeName);
}

void ZazirAdeManager::destroyLocked(int rootFd, const std::string& name, bool force) const {
    std::string context = "zazirade destroy " + q(name);
    struct stat st;
    if (::fstatat(rootFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) throw Error::wrap(context, pathError("stat", volDir(name), errno));
        if (!force) throw Error(notFound(name));
        return;
    }
    UniqueFd vol = S_ISDIR(st.st_mode) ? openDirBeneath(rootFd, name) : UniqueFd();
    if (!vol) {
        // A link or a file at the name is no volume: with force it goes as
        // itself, never followed to what it names.
        if (!force) throw Error(notFound(name));
        if (::unlinkat(rootFd, name.c_str(), 0) != 0 && errno != ENOENT)
            throw Error::wrap(context, pathError("remove", volDir(name), errno));
        return;
    }
    if (hasManifest(vol.get())) {
        bool persistent = false;
        try {
            persistent = loadAt(vol.get(), name).Persistent;
        } catch (const std::exception&) {
            // An unreadable record is not known to be persistent.
        }
        if (persistent && !force) throw Error("zazirade " + q(name) + " is persistent; use --force to destroy");
    } else if (!force) {
        throw Error(notFound(name));
    }
    // Held until the tree is gone: no restore or mount runs meanwhile, and
    // no other run takes the moved tree for a dead destroy's leftover.
    UniqueFd held = lockVolume(vol.get(), name);
    if (mountedAt(vol.get(), name))
        withContext(context + ": unmount", [&] { unmount(MergedPath(name)); });
    std::string real = resolved(root_);
    withContext(context, [&] { fs::refuseMounts(fs::join(real, name)); });
    // Moved aside first, in one step: whatever stops the removal, nothing
    // of the volume is left under its name for a later create to take up.
    std::string aside = kDestroyedPrefix + crypto::hexEncode(crypto::randomBytes(8));
    if (::renameat2(rootFd, name.c_str(), rootFd, aside.c_str(), RENAME_NOREPLACE) != 0)
        throw Error::wrap(context, pathError("rename", volDir(name), errno));
    withContext([&] { return context + " (its data, moved aside to " + fs::join(root_, aside) +
                             ", is removed by the next create or destroy)"; },
                [&] { fs::removeTree(fs::join(real, aside)); });
}

void ZazirAdeManager::Destroy(const std::string& name, bool force) const {
    validateZazirAdeVolumeName(name);
    UniqueFd root = openRoot();
    if (!root) {
        if (errno != ENOENT) throw Error::wrap("zazirade destroy " + q(name), pathError("open", root_, errno));
        if (!force) throw Error(notFound(name));
        return;
    }
    UniqueFd lock = fs::lockTreeName(root_, name, validateZazirAdeVolumeName);
    try {
        finishDestroys(root.get());
        destroyLocked(root.get(), name, force);
    } catch (...) {
        fs::dropTreeNameLock(root_, name, lock);
        throw;
    }
    fs::dropTreeNameLock(root_, name, lock);
}

}  // namespace zaro::storage
