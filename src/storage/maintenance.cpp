// The store as a whole: dedup and analytics reports, collection of objects
// nothing names, and retention by age and size.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/time.h"
#include "storage/cas.h"
#include "storage/regmanifest.h"

namespace zaro::storage {
namespace {

struct DirEntry {
    std::string name;
    struct stat st;
    bool statOk = false;
};

// Non-directory entries of dir, sorted by name. nullopt when dir does not
// exist; throws the listing error otherwise.
std::optional<std::vector<DirEntry>> listFiles(const std::string& dir) {
    UniqueDir d = UniqueDir::open(dir.c_str());
    if (!d) {
        if (errno == ENOENT) return std::nullopt;
        throw pathError("open", dir, errno);
    }
    std::vector<DirEntry> out;
    int fd = ::dirfd(d.get());
    errno = 0;
    while (struct dirent* de = ::readdir(d.get())) {
        std::string n = de->d_name;
        if (n == "." || n == "..") continue;
        DirEntry e;
        e.name = n;
        e.statOk = ::fstatat(fd, n.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) == 0;
        if (e.statOk ? S_ISDIR(e.st.st_mode) : de->d_type == DT_DIR) continue;
        out.push_back(std::move(e));
        errno = 0;
    }
    if (errno != 0) throw pathError("readdirent", dir, errno);
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

std::vector<std::string> manifestNames(const std::vector<DirEntry>& refs) {
    std::vector<std::string> out;
    for (const auto& e : refs)
        if (e.name.size() > 4 && text::endsWith(e.name, ".json")) out.push_back(e.name);
    return out;
}

std::vector<DirEntry> objectEntries(const std::vector<DirEntry>& all) {
    std::vector<DirEntry> out;
    for (const auto& e : all)
        if (!e.name.empty() && e.name[0] != '.') out.push_back(e);
    return out;
}

std::string stripSha(std::string s) {
    if (text::startsWith(s, "sha256:")) s.erase(0, 7);
    return s;
}

}  // namespace

// Objects modified less than this many seconds ago are never collected.
extern const int64_t kSweepGraceSeconds;
const int64_t kSweepGraceSeconds = 3600;

// Reference counts of every digest named by a manifest in refs. Any refs
// file that cannot be read or decoded aborts: a sweep on a partial view
// would delete objects a manifest still needs.
std::unordered_map<std::string, int> strictManifestRefs(const CASStore& store, const char* op) {
    std::unordered_map<std::string, int> refs;
    std::optional<std::vector<DirEntry>> list = withContext(
        [&] { return std::string(op) + ": read refs " + store.refsDir(); }, [&] { return listFiles(store.refsDir()); });
    if (!list) return refs;
    for (const auto& name : manifestNames(*list)) {
        BlobManifest m = withContext([&] { return std::string(op) + ": manifest " + fs::join(store.refsDir(), name); },
                                     [&] { return store.LoadManifest(name); });
        for (const auto& [rel, d] : m.Objects) ++refs[d];
    }
    return refs;
}

namespace {

void walkRegistryFiles(const std::string& root, const std::function<void(const std::string& path, const std::string& name)>& fn) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw pathError("lstat", root, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        fn(root, root.substr(root.rfind('/') + 1));
        return;
    }
    auto list = listFiles(root);  // files only; directories below are walked next
    std::vector<std::string> subdirs;
    {
        UniqueDir d = UniqueDir::open(root.c_str());
        if (!d) throw pathError("open", root, errno);
        int fd = ::dirfd(d.get());
        while (struct dirent* de = ::readdir(d.get())) {
            std::string n = de->d_name;
            if (n == "." || n == "..") continue;
            struct stat s;
            if (::fstatat(fd, n.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(s.st_mode)) subdirs.push_back(n);
        }
    }
    std::sort(subdirs.begin(), subdirs.end());
    if (list)
        for (const auto& e : *list) fn(fs::join(root, e.name), e.name);
    for (const auto& s : subdirs) walkRegistryFiles(fs::join(root, s), fn);
}

// A stored registry manifest's bytes; nullopt for a regular file over the
// manifest cap, a damaged manifest. Throws when it cannot be read.
std::optional<std::string> readStoredManifest(const std::string& path) {
    // Looked at before it is opened: a FIFO or device node is refused unopened.
    struct stat st {};
    UniqueFd fd = fs::openRegularAt(AT_FDCWD, path, O_RDONLY, &st);
    if (!fd) {
        if (errno == ENXIO || errno == EISDIR) throw Error("read " + path + ": not a regular file");
        throw pathError("open", path, errno);
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxRegistryManifestBytes) return std::nullopt;
    return fs::readOpenFileCapped(fd.get(), path, kMaxRegistryManifestBytes);
}

}  // namespace

// The registry's part of the kept set, shared with `registry gc`. A record
// that cannot be read aborts; a damaged manifest (over the cap, or one that
// readRegistryManifest refuses) still names its own object.
std::unordered_set<std::string> registryKept(const std::string& regDir, const char* op) {
    std::unordered_set<std::string> kept;
    if (regDir.empty()) return kept;
    withContext([&] { return std::string(op) + ": read registry records"; }, [&] {
        walkRegistryFiles(fs::join(regDir, "manifests"), [&](const std::string& path, const std::string& name) {
            kept.insert(stripSha(name));
            std::optional<std::string> body = withContext([&] { return "registry manifest " + path; }, [&] {
                return readStoredManifest(path);
            });
            if (!body) return;
            // A damaged manifest (no JSON, nested too deep: one the server
            // no longer serves) names no other object, only its own, kept above.
            try {
                for (auto& d : readRegistryManifest(*body, true).digests) kept.insert(std::move(d));
            } catch (const Error&) {
                return;
            }
        });
        walkRegistryFiles(fs::join(regDir, "tags"), [&](const std::string& path, const std::string& name) {
            if (name != "tags.json") return;
            nlohmann::json j = withContext([&] { return "registry tag index " + path; },
                                           [&] { return json::parse(fs::readFileCapped(path, fs::kMaxStateFile)); });
            const auto* tags = json::member(j, "tags");
            if (!tags || tags->is_null()) return;
            if (!tags->is_object()) throw Error("registry tag index " + path + ": tags is not an object");
            for (const auto& [tag, d] : tags->items()) {
                if (!d.is_string()) throw Error("registry tag index " + path + ": tag " + tag + " is not a digest text");
                kept.insert(stripSha(d.get<std::string>()));
            }
        });
        // Blobs an upload committed to a repository within the grace: named
        // by it, however old the object, until a manifest names them too.
        const time_t cutoff = ::time(nullptr) - kSweepGraceSeconds;
        walkRegistryFiles(fs::join(regDir, "named"), [&](const std::string& path, const std::string& name) {
            if (name != "upload") return;
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0) throw pathError("lstat", path, errno);
            std::string blob = path.substr(0, path.rfind('/'));
            if (st.st_mtim.tv_sec > cutoff) kept.insert(blob.substr(blob.rfind('/') + 1));
        });
    });
    return kept;
}

namespace {

int64_t sizeOf(const DirEntry& e) { return e.statOk ? static_cast<int64_t>(e.st.st_size) : 0; }

// An object's size by stat, or nullopt when it is absent.
std::optional<int64_t> objectSize(const CASStore& store, const std::string& digest) {
    if (digest.find('/') != std::string::npos || digest.empty() || digest == "." || digest == "..") return std::nullopt;
    struct stat st;
    if (::stat(store.GetPath(digest).c_str(), &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.st_size);
}

// What a sweep decides on: the kept set (manifest reference counts and the
// registry's records) and the object listing (nullopt: no objects directory).
struct SweepView {
    std::unordered_map<std::string, int> refs;
    std::unordered_set<std::string> reg;
    std::optional<std::vector<DirEntry>> objects;
};

SweepView sweepView(const CASStore& store, const char* op) {
    SweepView v;
    v.refs = strictManifestRefs(store, op);
    v.reg = registryKept(store.registryDir(), op);
    v.objects = withContext([&] { return std::string(op) + ": read objects"; },
                            [&] { return listFiles(store.objectsDir()); });
    // Young objects are spared: a registry push stores its blobs before the
    // manifest that names them.
    if (v.objects) {
        const time_t cutoff = ::time(nullptr) - kSweepGraceSeconds;
        std::erase_if(*v.objects, [&](const DirEntry& e) { return e.statOk && e.st.st_mtim.tv_sec > cutoff; });
    }
    return v;
}

}  // namespace

StoreLock CASStore::lockForSweep(bool dryRun) const {
    struct stat st;
    if (::stat(baseDir_.c_str(), &st) != 0) return StoreLock();
    return lock(true, !dryRun);
}

DedupReport CASStore::VerifyDedup() const {
    DedupReport r;
    std::optional<std::vector<DirEntry>> list = withContext("cas verify dedup", [&] { return listFiles(refsDir_); });
    if (!list) return r;
    std::map<std::string, int> counts;
    for (const auto& name : manifestNames(*list)) {
        BlobManifest m;
        try {
            m = LoadManifest(name);
        } catch (const std::exception&) {
            // A report, not a sweep: a manifest that cannot be read counts no files.
            continue;
        }
        for (const auto& [rel, d] : m.Objects) {
            ++r.TotalFiles;
            ++counts[d];
        }
    }
    for (const auto& [d, n] : counts) {
        auto size = objectSize(*this, d);
        if (size) ++r.UniqueBlobs;
        if (n > 1) r.SavedBytes += static_cast<int64_t>(n - 1) * size.value_or(0);
    }
    r.DuplicateFiles = r.TotalFiles - r.UniqueBlobs;
    return r;
}

GCResult CASStore::GC(bool dryRun) const {
    GCResult r;
    r.DryRun = dryRun;
    StoreLock guard = lockForSweep(dryRun);
    SweepView v = sweepView(*this, "cas gc");
    if (!v.objects) return r;
    const auto& refs = v.refs;
    const auto& reg = v.reg;
    // Leftovers of killed writers. Under the exclusive lock no ingest of
    // this store is running; the age margin spares a writer that takes no
    // lock (a registry upload) while it is still writing.
    const time::Time staleBefore = time::add(time::nowUTC(), -kStaleTemporaryAge);
    for (const auto& e : *v.objects) {
        if (!e.statOk || !S_ISREG(e.st.st_mode) || !isTemporaryName(e.name)) continue;
        if (time::fromTimespec(e.st.st_mtim) >= staleBefore) continue;
        r.staleTemporaries.push_back(e.name);
        r.staleBytes += sizeOf(e);
        if (!dryRun) ::unlink(fs::join(objectsDir_, e.name).c_str());
    }
    for (const auto& e : objectEntries(*v.objects)) {
        ++r.Scanned;
        if (refs.count(e.name) || reg.count(e.name)) continue;
        r.FreedBytes += sizeOf(e);
        r.Unreferenced.push_back(e.name);
        if (!dryRun) {
            try {
                Delete(e.name);
                ++r.Deleted;
            } catch (const std::exception&) {
                // An object that cannot be deleted now is counted as kept and tried on the next run.
            }
        }
    }
    return r;
}

AnalyticsReport CASStore::Analytics() const {
    AnalyticsReport r;
    std::optional<std::vector<DirEntry>> objs =
        withContext("cas analytics: read objects", [&] { return listFiles(objectsDir_); });
    if (!objs) return r;
    std::unordered_map<std::string, int64_t> sizes;
    for (const auto& e : objectEntries(*objs)) {
        if (!e.statOk) continue;
        int64_t s = e.st.st_size;
        sizes[e.name] = s;
        ++r.TotalBlobs;
        r.TotalBlobSize += s;
        auto& dist = r.Distribution;
        if (s < 1024) ++dist.Tiny;
        else if (s < 65536) ++dist.Small;
        else if (s < 1048576) ++dist.Medium;
        else if (s < 104857600) ++dist.Large;
        else ++dist.Huge;
    }
    std::optional<std::vector<DirEntry>> refs =
        withContext("cas analytics: read refs", [&] { return listFiles(refsDir_); });
    std::map<std::string, int> counts;
    if (refs) {
        for (const auto& name : manifestNames(*refs)) {
            BlobManifest m;
            try {
                m = LoadManifest(name);
            } catch (const std::exception&) {
                // A report, not a sweep: a manifest that cannot be read is left out.
                continue;
            }
            ManifestStat ms;
            ms.Name = m.Name;
            ms.RefFile = name;
            std::unordered_set<std::string> seen;
            for (const auto& [rel, d] : m.Objects) {
                ++r.TotalReferences;
                ++ms.BlobCount;
                ++counts[d];
                auto it = sizes.find(d);
                if (it != sizes.end()) {
                    ms.TotalSize += it->second;
                    if (seen.insert(d).second) ms.UniqueSize += it->second;
                }
            }
            r.ManifestStats.push_back(std::move(ms));
        }
    }
    r.UniqueBlobs = static_cast<int>(sizes.size());
    r.DedupRatio = r.UniqueBlobs > 0 ? static_cast<double>(r.TotalReferences) / r.UniqueBlobs : 0;
    for (const auto& [d, s] : sizes) {
        auto it = counts.find(d);
        int n = it == counts.end() ? 0 : it->second;
        if (n > 1) r.StorageSavings += s * (n - 1);
        r.WithoutDedupSize += n > 0 ? s * n : s;
    }
    for (const auto& [d, n] : counts) {
        auto it = sizes.find(d);
        r.TopBlobs.push_back({d, it == sizes.end() ? 0 : it->second, n});
    }
    std::stable_sort(r.TopBlobs.begin(), r.TopBlobs.end(), [](const BlobRefStat& a, const BlobRefStat& b) {
        if (a.RefCount != b.RefCount) return a.RefCount > b.RefCount;
        return a.Size > b.Size;
    });
    if (r.TopBlobs.size() > 10) r.TopBlobs.resize(10);
    return r;
}

RetentionResult CASStore::ApplyRetention(const RetentionPolicy& policy, bool dryRun) const {
    RetentionResult r;
    r.DryRun = dryRun;
    r.Policy = policy;
    auto now = std::chrono::system_clock::now();
    const auto maxAge = withContext("invalid max_age", [&] { return parseMaxAge(policy.MaxAge); });
    const int64_t maxSize = withContext("invalid max_size", [&] { return parseMaxSize(policy.MaxSize); });
    StoreLock guard = lockForSweep(dryRun);
    SweepView v = sweepView(*this, "cas retention");
    if (!v.objects) return r;
    const auto& refs = v.refs;
    const auto& reg = v.reg;

    struct Blob {
        std::string digest;
        int64_t size;
        std::chrono::system_clock::time_point mtime;
        int refs;
    };
    std::vector<Blob> eligible;
    int64_t total = 0;
    for (const auto& e : objectEntries(*v.objects)) {
        if (!e.statOk) continue;
        total += e.st.st_size;
        auto it = refs.find(e.name);
        int n = it == refs.end() ? 0 : it->second;
        // min_copies only ever protects: an object that any manifest names
        // is never eligible, whatever the policy says.
        if (n > 0 || reg.count(e.name)) continue;
        auto mt = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(e.st.st_mtim.tv_sec) + std::chrono::nanoseconds(e.st.st_mtim.tv_nsec)));
        eligible.push_back({e.name, static_cast<int64_t>(e.st.st_size), mt, n});
    }
    // Oldest first by pairwise exchange, which also fixes the order among
    // equal times.
    for (size_t i = 0; i < eligible.size(); ++i)
        for (size_t j = i + 1; j < eligible.size(); ++j)
            if (eligible[j].mtime < eligible[i].mtime) std::swap(eligible[i], eligible[j]);

    std::vector<bool> chosen(eligible.size(), false);
    if (maxAge.count() > 0) {
        auto cutoff = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(maxAge);
        for (size_t i = 0; i < eligible.size(); ++i) {
            const auto& b = eligible[i];
            if (b.mtime < cutoff) {
                chosen[i] = true;
                r.Candidates.push_back({b.digest, b.size, b.mtime, b.refs, "unreferenced, older than " + policy.MaxAge});
                r.TotalFreed += b.size;
            }
        }
    }
    if (maxSize > 0) {
        int64_t projected = total - r.TotalFreed;
        for (size_t i = 0; i < eligible.size() && projected > maxSize; ++i) {
            if (chosen[i]) continue;
            const auto& b = eligible[i];
            chosen[i] = true;
            r.Candidates.push_back({b.digest, b.size, b.mtime, b.refs,
                                    "store over " + policy.MaxSize + " limit (projected " + std::to_string(projected) +
                                        " bytes)"});
            r.TotalFreed += b.size;
            projected -= b.size;
        }
    }
    if (!dryRun) {
        for (const auto& c : r.Candidates) {
            try {
                Delete(c.Digest);
                ++r.TotalDeleted;
            } catch (const std::exception&) {
                // An object that cannot be deleted now is counted as kept and tried on the next run.
            }
        }
    }
    return r;
}

GCWithRetentionResult CASStore::GCWithRetention(const std::optional<RetentionPolicy>& policy, bool dryRun) const {
    GCWithRetentionResult out;
    out.gc = GC(dryRun);
    if (!policy) return out;
    out.retention = ApplyRetention(*policy, dryRun);
    return out;
}

namespace {

// The reading of a leading number as a scanf-style %d or %f would do it:
// blanks skipped, then the longest number-shaped prefix; the rest is ignored.
// Errors carry the number parser's own wording.
size_t skipBlanks(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    return i;
}

size_t acceptDigits(std::string_view s, size_t i) {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i;
}

int64_t leadingInt(std::string_view s) {
    size_t start = skipBlanks(s), i = start;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t end = acceptDigits(s, i);
    if (end == i) throw Error(i >= s.size() ? "unexpected EOF" : "expected integer");
    std::string tok(s.substr(start, end - start));
    errno = 0;
    long long v = std::strtoll(tok.c_str(), nullptr, 10);
    if (errno == ERANGE) throw Error("strconv.ParseInt: parsing " + text::quote(tok) + ": value out of range");
    return v;
}

// Decimal forms only: sign, digits, fraction, exponent.
double leadingFloat(std::string_view s) {
    size_t start = skipBlanks(s);
    if (start >= s.size()) throw Error("unexpected EOF");
    size_t i = start;
    if (s[i] == '+' || s[i] == '-') ++i;
    size_t intEnd = acceptDigits(s, i);
    bool digits = intEnd > i;
    i = intEnd;
    if (i < s.size() && s[i] == '.') {
        size_t fracEnd = acceptDigits(s, i + 1);
        digits = digits || fracEnd > i + 1;
        i = fracEnd;
    }
    bool expOk = true;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        size_t expEnd = acceptDigits(s, j);
        expOk = expEnd > j;
        i = expEnd;
    }
    std::string tok(s.substr(start, i - start));
    if (!digits || !expOk) throw Error("strconv.ParseFloat: parsing " + text::quote(tok) + ": invalid syntax");
    errno = 0;
    double v = std::strtod(tok.c_str(), nullptr);
    if (errno == ERANGE && std::isinf(v))
        throw Error("strconv.ParseFloat: parsing " + text::quote(tok) + ": value out of range");
    return v;
}

}  // namespace

std::chrono::nanoseconds ParseDuration(const std::string& s) {
    if (s.empty() || s == "0") return std::chrono::nanoseconds(0);
    std::string t = text::trimSpace(s);
    if (text::endsWith(t, "d") || text::endsWith(t, "w")) {
        const int64_t n = withContext([&] { return "invalid duration " + text::quote(t); },
                                      [&] { return leadingInt(std::string_view(t).substr(0, t.size() - 1)); });
        // Past 64 bits of nanoseconds (about 292 years) a count of days has no duration.
        const int64_t unit = (t.back() == 'd' ? 24 : 24 * 7) * 3600000000000LL;
        int64_t ns = 0;
        if (__builtin_mul_overflow(n, unit, &ns)) throw Error("invalid duration " + text::quote(t) + ": value out of range");
        return std::chrono::nanoseconds(ns);
    }
    return time::parseDuration(t);
}

namespace {

// A limit is written as a whole number and one of these units, with
// nothing before, between or after: what the lenient readers above would
// take another way ("1e3d" as one day, " 5d") is refused.
void checkWholeLimit(const std::string& s, std::initializer_list<std::string_view> units, const char* kind,
                     const char* example) {
    if (s.empty() || s == "0") return;
    // A sign is left to the range check, which says a limit is never negative.
    std::size_t digits = s[0] == '-' ? 1 : 0;
    const std::size_t first = digits;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    std::string_view unit = std::string_view(s).substr(digits);
    bool known = false;
    for (auto u : units) known = known || u == unit;
    if (digits == first || !known)
        throw Error(std::string("invalid ") + kind + " " + text::quote(s) + ": want a whole number and its unit (e.g. " +
                    example + ")");
}

}  // namespace

std::chrono::nanoseconds parseMaxAge(const std::string& s) {
    checkWholeLimit(s, {"ns", "us", "µs", "ms", "s", "m", "h", "d", "w"}, "duration", "30d, 12h");
    auto d = ParseDuration(s);
    if (d.count() < 0) throw Error("invalid duration " + text::quote(text::trimSpace(s)) + ": a limit is never negative");
    return d;
}

int64_t parseMaxSize(const std::string& s) {
    checkWholeLimit(text::toUpper(s), {"", "B", "K", "KB", "KIB", "M", "MB", "MIB", "G", "GB", "GIB", "T", "TB", "TIB"},
                    "size", "10G, 500M");
    int64_t n = ParseSize(s);
    if (n < 0) throw Error("invalid size " + text::quote(text::trimSpace(text::toUpper(s))) + ": a limit is never negative");
    return n;
}

int64_t ParseSize(const std::string& s) {
    if (s.empty() || s == "0") return 0;
    const std::string shown = text::trimSpace(text::toUpper(s));
    std::string t = shown;
    auto invalid = [&] { return "invalid size " + text::quote(shown); };
    while (!t.empty() && (t.back() == 'I' || t.back() == 'B')) t.pop_back();
    if (!t.empty() && std::string_view("KMGT").find(t.back()) != std::string_view::npos) {
        char unit = t.back();
        const double v =
            withContext(invalid, [&] { return leadingFloat(std::string_view(t).substr(0, t.size() - 1)); });
        double mult = unit == 'K' ? 1024.0 : unit == 'M' ? 1048576.0 : unit == 'G' ? 1073741824.0 : 1099511627776.0;
        double bytes = std::trunc(v * mult);
        // Beyond the 64-bit range (or NaN) the conversion has no value.
        if (!(bytes >= -9223372036854775808.0 && bytes < 9223372036854775808.0)) {
            throw Error(invalid() + ": value out of range");
        }
        return static_cast<int64_t>(bytes);
    }
    return withContext(invalid, [&] { return leadingInt(t); });
}

}  // namespace zaro::storage
