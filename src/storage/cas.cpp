#include "storage/cas.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <sstream>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/time.h"
#include "storage/helpers.h"
#include "storage/paths.h"
#include "storage/walk.h"

namespace zaro::storage {
namespace {

// Large sequential reads keep hashing at disk speed; one buffer per thread
// so ingesting thousands of files allocates once.
constexpr size_t kBufSize = 1 << 20;

char* ioBuffer() {
    thread_local std::unique_ptr<char[]> buf(new char[kBufSize]);
    return buf.get();
}

ssize_t readSome(int fd, char* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string randomSuffix() { return crypto::hexEncode(crypto::randomBytes(8)); }

// Temporary file in the objects directory; removed on every way out unless
// it was renamed into place.
struct TempObject {
    std::string path;
    int fd = -1;
    bool placed = false;
    ~TempObject() {
        if (fd >= 0) ::close(fd);
        if (!placed && !path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

bool isDigest(std::string_view s) {
    if (s.size() != 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string encodeManifest(const BlobManifest& m) {
    Value v = Value::object();
    v.set("name", m.Name);
    v.set("created_at", m.CreatedAt);
    v.set("objects", Value::sortedObject(m.Objects));
    return json::dump(v, 2, false);
}

BlobManifest decodeManifest(std::string_view bytes) {
    nlohmann::json j = json::parse(bytes);
    if (!j.is_object()) throw Error("cannot unmarshal " + std::string(j.type_name()) + " into manifest");
    BlobManifest m;
    auto text = [&](const char* key, std::string& out) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return;
        if (!it->is_string()) throw Error(std::string("cannot unmarshal ") + it->type_name() + " into field " + key);
        out = it->get<std::string>();
    };
    text("name", m.Name);
    text("created_at", m.CreatedAt);
    auto it = j.find("objects");
    if (it != j.end() && !it->is_null()) {
        if (!it->is_object()) throw Error(std::string("cannot unmarshal ") + it->type_name() + " into field objects");
        for (auto& [k, d] : it->items()) {
            if (d.is_null()) {
                m.Objects[k] = "";  // a null value reads as the empty text
                continue;
            }
            if (!d.is_string()) throw Error(std::string("cannot unmarshal ") + d.type_name() + " into objects value");
            m.Objects[k] = d.get<std::string>();
        }
    }
    return m;
}

std::string manifestFileName(const std::string& name, std::string_view bytes) {
    return name + "-" + crypto::sha256Hex(bytes).substr(0, 12) + ".json";
}

void checkManifestName(const std::string& name) {
    // One plain component: no "/" to lead out of refs, no control character to
    // garble listings, and no "", "." or ".." that names no tree.
    if (!fs::safeComponent(name)) throw Error("cas save manifest: invalid manifest name " + text::quote(name));
}

StoreLock& StoreLock::operator=(StoreLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

StoreLock::~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

CASStore::CASStore(std::string baseDir)
    : baseDir_(std::move(baseDir)),
      objectsDir_(fs::join(baseDir_, "objects")),
      refsDir_(fs::join(baseDir_, "refs")),
      layersDir_(fs::join(baseDir_, "layers")),
      mu_(std::make_shared<std::shared_mutex>()) {
    if (fs::clean(baseDir_) == kDefaultCASDir) registryDir_ = kRegistryDir;
}

CASStore NewCASStore(const std::string& baseDir) { return CASStore(baseDir.empty() ? kDefaultCASDir : baseDir); }

void CASStore::Init() const {
    for (const auto* d : {&objectsDir_, &refsDir_, &layersDir_}) {
        try {
            fs::mkdirAll(*d, 0755);
        } catch (const std::exception& e) {
            throw Error::wrap("cas init " + *d, e);
        }
    }
}

StoreLock CASStore::lock(bool exclusive, bool mustHold) const {
    std::string path = fs::join(baseDir_, kLockFileName);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (mustHold) throw Error::wrap("cas lock", pathError("open", path, errno));
        return StoreLock();
    }
    while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        if (mustHold) throw Error::wrap("cas lock", pathError("flock", path, err));
        return StoreLock();
    }
    return StoreLock(fd);
}

StoreLock CASStore::LockShared() const {
    Init();
    return lock(false, true);
}

StoreLock CASStore::LockExclusive() const { return lock(true, true); }

namespace {

// One pass over the reader: hash and write together; the object name comes
// into being only by the rename of the complete temporary file.
template <typename Reader>
PutResult putStream(const CASStore& store, std::shared_mutex& mu, Reader&& readChunk) {
    store.Init();
    TempObject tmp;
    tmp.path = fs::join(store.ObjectsDir(), ".cas-put-" + randomSuffix());
    tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (tmp.fd < 0) {
        int err = errno;
        std::string p = tmp.path;
        tmp.path.clear();
        throw Error::wrap("cas put: create temp", pathError("open", p, err));
    }
    ::fchmod(tmp.fd, 0600);
    crypto::Hasher h;
    char* buf = ioBuffer();
    int64_t total = 0;
    for (;;) {
        size_t r = readChunk(buf, kBufSize);
        if (r == 0) break;
        h.update(std::string_view(buf, r));
        if (!writeAll(tmp.fd, buf, r)) throw Error::wrap("cas put: copy", pathError("write", tmp.path, errno));
        total += static_cast<int64_t>(r);
    }
    int fd = tmp.fd;
    tmp.fd = -1;
    if (::close(fd) != 0) throw Error::wrap("cas put: close temp", pathError("close", tmp.path, errno));
    std::string digest = h.finishHex();
    std::string dst = store.GetPath(digest);
    {
        std::unique_lock lk(mu);
        struct stat st;
        if (::stat(dst.c_str(), &st) != 0) {
            if (::rename(tmp.path.c_str(), dst.c_str()) != 0)
                throw Error::wrap("cas put: rename", pathError("rename", tmp.path, errno));
            tmp.placed = true;
        }
    }
    return {digest, total};
}

}  // namespace

PutResult CASStore::Put(int in) const {
    return putStream(*this, *mu_, [in](char* buf, size_t n) -> size_t {
        ssize_t r = readSome(in, buf, n);
        if (r < 0) throw Error::wrap("cas put: copy", sysError("read", errno));
        return static_cast<size_t>(r);
    });
}

PutResult CASStore::Put(std::istream& in) const {
    return putStream(*this, *mu_, [&in](char* buf, size_t n) -> size_t {
        if (!in) return 0;
        in.read(buf, static_cast<std::streamsize>(n));
        if (in.bad()) throw Error("cas put: copy: read failed");
        return static_cast<size_t>(in.gcount());
    });
}

PutResult CASStore::PutBytes(std::string_view data) const {
    std::string s(data);
    std::istringstream in(s);
    return Put(in);
}

namespace {

PutFileResult putOpenFile(const CASStore& store, int fd, const std::string& shown) {
    std::string digest;
    try {
        digest = hashFd(fd, shown);
    } catch (const std::exception& e) {
        throw Error::wrap("cas put file: hash", e);
    }
    if (store.Exists(digest)) return {digest, true};
    if (::lseek(fd, 0, SEEK_SET) < 0) throw Error::wrap("cas put file: seek", sysError("seek", errno));
    store.Put(fd);
    return {digest, false};
}

}  // namespace

PutFileResult CASStore::PutFile(const std::string& path) const {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw Error::wrap("cas put file", pathError("open", path, errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return putOpenFile(*this, fd, path);
}

bool CASStore::Exists(const std::string& digest) const {
    std::shared_lock lk(*mu_);
    struct stat st;
    return ::stat(GetPath(digest).c_str(), &st) == 0;
}

void CASStore::Delete(const std::string& digest) const {
    std::unique_lock lk(*mu_);
    std::string p = GetPath(digest);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw Error::wrap("cas delete", pathError("remove", p, errno));
}

std::string CASStore::GetPath(const std::string& digest) const { return objectsDir_ + "/" + digest; }

std::string CASStore::SaveManifest(const BlobManifest& m) const {
    checkManifestName(m.Name);
    Init();
    std::string bytes;
    try {
        bytes = encodeManifest(m);
    } catch (const std::exception& e) {
        throw Error::wrap("cas save manifest: marshal", e);
    }
    std::string path = fs::join(refsDir_, manifestFileName(m.Name, bytes));
    try {
        fs::writeFileAtomic(path, bytes, 0644);
    } catch (const std::exception& e) {
        throw Error::wrap("cas save manifest: write", e);
    }
    return path;
}

BlobManifest CASStore::LoadManifest(const std::string& fileName) const {
    if (!fs::safeComponent(fileName))
        throw Error("cas load manifest: invalid manifest file name " + text::quote(fileName));
    std::string bytes;
    try {
        bytes = fs::readFile(fs::join(refsDir_, fileName));
    } catch (const std::exception& e) {
        throw Error::wrap("cas load manifest", e);
    }
    try {
        return decodeManifest(bytes);
    } catch (const std::exception& e) {
        throw Error::wrap("cas load manifest: unmarshal", e);
    }
}

std::vector<BlobEntry> CASStore::ResolveBlobList(const BlobManifest& m) const {
    std::vector<BlobEntry> out;
    std::vector<std::string> missing;
    out.reserve(m.Objects.size());
    {
        // One stat per entry: the existence test also gives the size that
        // assembly reports.
        std::shared_lock lk(*mu_);
        int dirFd = ::open(objectsDir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct Closer {
            int fd;
            ~Closer() {
                if (fd >= 0) ::close(fd);
            }
        } closer{dirFd};
        for (const auto& [rel, digest] : m.Objects) {
            struct stat st;
            std::string path = GetPath(digest);
            // A digest is one plain name, so it can be looked up in the directory.
            if (isDigest(digest) && (dirFd >= 0 ? ::fstatat(dirFd, digest.c_str(), &st, 0)
                                                : ::stat(path.c_str(), &st)) == 0) {
                out.push_back({rel, digest, std::move(path), static_cast<int64_t>(st.st_size)});
            } else {
                missing.push_back(digest);
            }
        }
    }
    if (!missing.empty()) {
        std::vector<std::string> first(missing.begin(), missing.begin() + std::min<size_t>(5, missing.size()));
        throw Error("cas resolve: " + std::to_string(missing.size()) + " missing blobs: " + text::join(first, ", "));
    }
    return out;
}

CASStore::IngestCounts CASStore::ingestTree(const std::string& dir, const char* failPrefix) const {
    IngestCounts c;
    walkIngestTree(dir, [&](const IngestEntry& e) {
        ++c.total;
        if (e.fd < 0)
            throw Error(std::string(failPrefix) + " " + e.relPath + ": cas put file" + (e.readFailed ? ": hash: " : ": ") +
                        e.error);
        PutFileResult r;
        try {
            r = putOpenFile(*this, e.fd, e.relPath == "." ? fs::clean(dir) : fs::join(dir, e.relPath));
        } catch (const std::exception& ex) {
            throw Error::wrap(std::string(failPrefix) + " " + e.relPath, ex);
        }
        c.objects[e.relPath] = r.digest;
        if (r.deduplicated) {
            ++c.dedup;
        } else {
            ++c.stored;
        }
        return true;
    });
    return c;
}

// The shared part of BuildFromDir and SnapshotWritableLayer: ingest the tree
// and save its manifest, the errors prefixed with op ("build", "snapshot").
CASStore::IngestCounts CASStore::ingestAndSave(const std::string& dir, std::string name, const char* op) const {
    auto start = std::chrono::steady_clock::now();
    const std::string saveOp = std::string(op) + " save manifest";
    BlobManifest m;
    m.Name = std::move(name);
    m.CreatedAt = time::format(time::now(), time::Layout::RFC3339);
    try {
        checkManifestName(m.Name);
    } catch (const std::exception& e) {
        throw Error::wrap(saveOp, e);
    }
    // Shared lock from the first object to the saved manifest: a collection
    // in another process waits instead of sweeping our new objects.
    StoreLock guard = LockShared();
    IngestCounts c = ingestTree(dir, op);
    m.Objects = std::move(c.objects);
    try {
        c.manifestPath = SaveManifest(m);
    } catch (const std::exception& e) {
        throw Error::wrap(saveOp, e);
    }
    c.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return c;
}

BuildResult CASStore::BuildFromDir(const std::string& dir, const std::string& name) const {
    IngestCounts c = ingestAndSave(dir, name.empty() ? fs::baseName(dir) : name, "build");
    return {c.manifestPath, c.stored, c.dedup, c.total, c.duration};
}

SnapshotResult CASStore::SnapshotWritableLayer(const WritableLayer& layer) const {
    IngestCounts c = ingestAndSave(layer.UpperDir, layer.ID + "-snapshot", "snapshot");
    return {c.manifestPath, c.stored, c.dedup, c.total, c.duration};
}

std::optional<std::string> FindManifestByName(const CASStore& store, const std::string& name, bool exactFirst) {
    std::vector<std::string> names;
    DIR* d = ::opendir(store.RefsDir().c_str());
    if (!d) return std::nullopt;
    while (struct dirent* de = ::readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    if (exactFirst) {
        for (const auto& n : names)
            if (n == name || n == name + ".json") return n;
    }
    for (const auto& n : names)
        if (text::startsWith(n, name + "-") && text::endsWith(n, ".json")) return n;
    return std::nullopt;
}

}  // namespace zaro::storage
