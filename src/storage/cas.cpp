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
#include <memory>
#include <utility>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/error.h"
#include "base/fdio.h"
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
constexpr size_t kCasBufSize = 1 << 20;

char* ioBuffer() {
    thread_local std::unique_ptr<char[]> buf(new char[kCasBufSize]);
    return buf.get();
}

ssize_t readSome(int fd, char* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}


std::string randomSuffix() { return crypto::hexEncode(crypto::randomBytes(8)); }

bool validUtf8(std::string_view s) {
    while (!s.empty()) {
        if (static_cast<unsigned char>(s[0]) < 0x80) {
            s.remove_prefix(1);
            continue;
        }
        text::Rune r = text::decodeRune(s);
        if (r.cp == 0xFFFD && r.size == 1) return false;
        s.remove_prefix(r.size);
    }
    return true;
}

// Temporary file in the objects directory; removed on every way out unless
// it was renamed into place.
struct TempObject {
    std::string path;
    UniqueFd fd;
    bool placed = false;
    ~TempObject() {
        fd.reset();
        if (!placed && !path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

bool isDigest(std::string_view s) {
    if (s.size() != 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isTemporaryName(std::string_view name) {
    if (text::startsWith(name, ".cas-put-")) return true;
    return name.size() > 1 && name[0] == '.' && name.find(".tmp-", 1) != std::string_view::npos;
}

std::string encodeManifest(const BlobManifest& m) {
    Value v = Value::object();
    v.reserve(3);
    v.append("name", m.Name);
    v.append("created_at", m.CreatedAt);
    v.append("objects", Value::sortedObject(m.Objects));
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
        // nlohmann keeps object keys sorted: each entry goes in at the end.
        for (auto& [k, d] : it->items()) {
            if (d.is_null()) {
                m.Objects.emplace_hint(m.Objects.end(), k, "");  // a null value reads as the empty text
                continue;
            }
            if (!d.is_string()) throw Error(std::string("cannot unmarshal ") + d.type_name() + " into objects value");
            m.Objects.emplace_hint(m.Objects.end(), k, d.get<std::string>());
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

CASStore::CASStore(std::string baseDir)
    : baseDir_(std::move(baseDir)),
      objectsDir_(fs::join(baseDir_, "objects")),
      refsDir_(fs::join(baseDir_, "refs")),
      layersDir_(fs::join(baseDir_, "layers")) {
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
    try {
        return StoreLock(fs::lockFile(fs::join(baseDir_, kLockFileName), exclusive));
    } catch (const Error& e) {
        if (mustHold) throw Error::wrap("cas lock", e);
        return StoreLock();
    }
}

StoreLock CASStore::lockShared() const {
    Init();
    return lock(false, true);
}

StoreLock CASStore::lockExclusive() const { return lock(true, true); }

void CASStore::syncObjects() const {
    UniqueFd fd(::open(objectsDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw Error::wrap("cas sync", pathError("open", objectsDir_, errno));
    if (::syncfs(fd.get()) != 0) throw Error::wrap("cas sync", pathError("syncfs", objectsDir_, errno));
}

namespace {

// Where the bytes of a stream go: the open temporary file and the hasher.
struct Sink {
    TempObject& tmp;
    crypto::Hasher& hash;
    int64_t total = 0;
    bool holes = false;  // skipped ranges: the length must be set at the end

    void data(const char* p, size_t n) {
        hash.update(std::string_view(p, n));
        try {
            fs::writeAll(tmp.fd.get(), std::string_view(p, n), tmp.path);
        } catch (const Error& e) {
            throw Error::wrap("cas put: copy", e);
        }
        total += static_cast<int64_t>(n);
    }
    // n zero bytes that stay a hole: hashed, skipped in the file.
    void hole(int64_t n) {
        static const std::string kZeros(kCasBufSize, '\0');
        for (int64_t left = n; left > 0;) {
            size_t k = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kCasBufSize)));
            hash.update(std::string_view(kZeros.data(), k));
            left -= static_cast<int64_t>(k);
        }
        if (::lseek(tmp.fd.get(), n, SEEK_CUR) < 0)
            throw Error::wrap("cas put: copy", pathError("seek", tmp.path, errno));
        total += n;
        holes = true;
    }
};

// Copies a readable stream into the sink until it ends.
template <typename Reader>
void copyStream(Sink& sink, Reader&& readChunk) {
    char* buf = ioBuffer();
    for (;;) {
        size_t r = readChunk(buf, kCasBufSize);
        if (r == 0) break;
        sink.data(buf, r);
    }
}

size_t readFd(int fd, char* buf, size_t n) {
    ssize_t r = readSome(fd, buf, n);
    if (r < 0) throw Error::wrap("cas put: copy", sysError("read", errno));
    return static_cast<size_t>(r);
}

// A regular file with holes, from its offset to its size: the data ranges
// are copied, the holes hashed as zeros and left unwritten. False when the
// file cannot tell its holes (then the caller reads it plainly).
bool copySparse(Sink& sink, int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Fewer blocks than the size needs: there are holes worth keeping.
    if (st.st_blocks * 512 >= st.st_size) return false;
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0) return false;
    const off_t end = st.st_size;
    off_t data = ::lseek(fd, pos, SEEK_DATA);
    if (data < 0 && errno != ENXIO) return false;  // no SEEK_DATA here
    while (pos < end) {
        if (data < 0) data = end;  // ENXIO: nothing but a hole up to the end
        if (data > pos) sink.hole(data - pos);
        if (data >= end) break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0 || hole > end) hole = end;
        if (::lseek(fd, data, SEEK_SET) < 0) throw Error::wrap("cas put: copy", sysError("seek", errno));
        char* buf = ioBuffer();
        for (off_t at = data; at < hole;) {
            size_t want = static_cast<size_t>(std::min<off_t>(hole - at, static_cast<off_t>(kCasBufSize)));
            size_t r = readFd(fd, buf, want);
            if (r == 0) return true;  // shrank while read: store what was there
            sink.data(buf, r);
            at += static_cast<off_t>(r);
        }
        pos = hole;
        if (pos >= end) break;
        data = ::lseek(fd, pos, SEEK_DATA);
        if (data < 0 && errno != ENXIO) throw Error::wrap("cas put: copy", sysError("seek", errno));
    }
    return true;
}

// One pass over the source: hash and write together; the object name comes
// into being only by the rename of the complete temporary file.
// init false: the caller has run Init already (an ingest, once for all files).
template <typename Fill>
PutResult putStream(const CASStore& store, bool init, Fill&& fill) {
    if (init) store.Init();
    TempObject tmp;
    tmp.path = fs::join(store.objectsDir(), ".cas-put-" + randomSuffix());
    tmp.fd.reset(::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!tmp.fd) {
        int err = errno;
        std::string p = std::exchange(tmp.path, "");
        throw Error::wrap("cas put: create temp", pathError("open", p, err));
    }
    ::fchmod(tmp.fd.get(), 0600);
    crypto::Hasher h;
    Sink sink{tmp, h};
    fill(sink);
    // Holes at the end are not written: the length is set instead.
    if (sink.holes && ::ftruncate(tmp.fd.get(), sink.total) != 0)
        throw Error::wrap("cas put: copy", pathError("truncate", tmp.path, errno));
    if (::close(tmp.fd.release()) != 0) throw Error::wrap("cas put: close temp", pathError("close", tmp.path, errno));
    std::string digest = h.finishHex();
    std::string dst = store.GetPath(digest);
    // Equal content gives equal bytes, so whichever writer renames first
    // wins and the others drop their copies.
    struct stat st;
    if (::stat(dst.c_str(), &st) != 0) {
        if (::rename(tmp.path.c_str(), dst.c_str()) != 0)
            throw Error::wrap("cas put: rename", pathError("rename", tmp.path, errno));
        tmp.placed = true;
    }
    return {digest, sink.total};
}

PutResult putFd(const CASStore& store, int in, bool init) {
    return putStream(store, init, [in](Sink& sink) {
        if (!copySparse(sink, in)) copyStream(sink, [in](char* buf, size_t n) { return readFd(in, buf, n); });
    });
}

}  // namespace

PutResult CASStore::Put(int in) const { return putFd(*this, in, true); }

PutResult CASStore::Put(std::istream& in) const {
    return putStream(*this, true, [&in](Sink& sink) {
        copyStream(sink, [&in](char* buf, size_t n) -> size_t {
            if (!in) return 0;
            in.read(buf, static_cast<std::streamsize>(n));
            if (in.bad()) throw Error("cas put: copy: read failed");
            return static_cast<size_t>(in.gcount());
        });
    });
}

PutResult CASStore::putBytes(std::string_view data) const {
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
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) throw Error::wrap("cas put file", pathError("open", path, errno));
    return putOpenFile(*this, fd.get(), path);
}

bool CASStore::Exists(const std::string& digest) const {
    struct stat st;
    return ::stat(GetPath(digest).c_str(), &st) == 0;
}

void CASStore::Delete(const std::string& digest) const {
    std::string p = GetPath(digest);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw Error::wrap("cas delete", pathError("remove", p, errno));
}

std::string CASStore::GetPath(const std::string& digest) const { return objectsDir_ + "/" + digest; }

std::string CASStore::SaveManifest(const BlobManifest& m) const {
    checkManifestName(m.Name);
    Init();
    std::string bytes;
    try {
        // JSON writes invalid UTF-8 as U+FFFD: such a path would come back
        // as another name, and two of them as one key.
        for (const auto& [rel, digest] : m.Objects)
            if (!validUtf8(rel) || !validUtf8(digest))
                throw Error("path " + text::quote(rel) + " is not valid UTF-8");
        if (!validUtf8(m.CreatedAt)) throw Error("created_at is not valid UTF-8");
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
        bytes = fs::readFileCapped(fs::join(refsDir_, fileName), fs::kMaxStateFile);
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
    // One stat per entry: the existence test also gives the size that
    // assembly reports.
    UniqueFd dir(::open(objectsDir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const auto& [rel, digest] : m.Objects) {
        struct stat st;
        std::string path = GetPath(digest);
        // A digest is one plain name, so it can be looked up in the directory.
        if (isDigest(digest) &&
            (dir ? ::fstatat(dir.get(), digest.c_str(), &st, 0) : ::stat(path.c_str(), &st)) == 0) {
            out.push_back({rel, digest, std::move(path), static_cast<int64_t>(st.st_size)});
        } else {
            missing.push_back(digest);
        }
    }
    if (!missing.empty()) {
        std::vector<std::string> first(missing.begin(), missing.begin() + std::min<size_t>(5, missing.size()));
        throw Error("cas resolve: " + std::to_string(missing.size()) + " missing blobs: " + text::join(first, ", "));
    }
    return out;
}

IngestResult CASStore::ingest(const std::string& dir, const IngestOptions& opts) const {
    auto start = std::chrono::steady_clock::now();
    IngestResult r;
    BlobManifest m;
    m.Name = opts.name;
    m.CreatedAt = opts.createdAt.empty() ? time::format(time::now(), time::Layout::RFC3339) : opts.createdAt;
    try {
        checkManifestName(m.Name);
    } catch (const std::exception& e) {
        throw Error::wrap(opts.savePrefix, e);
    }
    // Shared lock from the first object to the saved manifest: a collection
    // in another process waits instead of sweeping our new objects.
    StoreLock guard = lockShared();
    if (opts.started) opts.started();
    const std::string root = fs::clean(dir);

    // A failed entry: reported and left out, or the end of the ingest.
    auto fail = [&](IngestEvent::Kind kind, const std::string& rel, const std::string& cause,
                    const std::string& asError, bool link = false) {
        if (!opts.report) throw Error(opts.entryPrefix + " " + rel + ": " + asError);
        ++(kind == IngestEvent::Kind::Unreadable ? r.unreadable : r.notStored);
        opts.report({kind, rel, "", cause, link});
    };
    walkIngestTree(dir, [&](const IngestEntry& e) {
        ++r.totalFiles;
        if (!validUtf8(e.relPath)) {
            // Shown quoted: the raw bytes would garble a terminal or a log.
            fail(IngestEvent::Kind::NotStored, text::quote(e.relPath), "file name is not valid UTF-8",
                 "file name is not valid UTF-8");
            return true;
        }
        if (!e.fd) {
            fail(IngestEvent::Kind::Unreadable, e.relPath, e.error,
                 std::string("cas put file") + (e.readFailed ? ": hash: " : ": ") + e.error, e.link);
            return true;
        }
        const std::string shown = e.relPath == "." ? root : fs::join(root, e.relPath);
        std::string digest;
        int64_t bytes = 0;
        try {
            digest = hashFd(e.fd.get(), shown, &bytes);
        } catch (const std::exception& ex) {
            fail(IngestEvent::Kind::Unreadable, e.relPath, ex.what(), std::string("cas put file: hash: ") + ex.what());
            return true;
        }
        IngestEvent ev{IngestEvent::Kind::Deduplicated, e.relPath, digest, ""};
        if (!Exists(digest)) {
            ev.kind = IngestEvent::Kind::Stored;
            try {
                if (::lseek(e.fd.get(), 0, SEEK_SET) < 0) throw Error::wrap("cas put file: seek", sysError("seek", errno));
                // Changed between the two reads: the object holds other bytes
                // than the digest the manifest would record.
                if (putFd(*this, e.fd.get(), false).digest != digest)
                    throw Error("file changed while it was stored");
            } catch (const std::exception& ex) {
                // The object was not written: the entry stays out of the
                // manifest, which must never name an absent object.
                fail(IngestEvent::Kind::NotStored, e.relPath, ex.what(), ex.what());
                return true;
            }
        }
        ++(ev.kind == IngestEvent::Kind::Stored ? r.stored : r.deduplicated);
        // The walk visits names in byte order, so entries mostly arrive
        // sorted and go in at the end.
        m.Objects.emplace_hint(m.Objects.end(), e.relPath, digest);
        r.bytes += bytes;
        if (opts.report) opts.report(ev);
        return true;
    });
    try {
        // Also when every object was there already: an earlier ingest that
        // was killed may have left them renamed into place but not on disk.
        if (!m.Objects.empty()) syncObjects();
        r.manifestPath = SaveManifest(m);
    } catch (const std::exception& e) {
        throw Error::wrap(opts.savePrefix, e);
    }
    r.entries = m.Objects.size();
    r.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return r;
}

BuildResult CASStore::BuildFromDir(const std::string& dir, const std::string& name) const {
    IngestResult r = ingest(dir, {.name = name.empty() ? fs::baseName(dir) : name});
    return {r.manifestPath, r.stored, r.deduplicated, r.totalFiles, r.duration};
}

SnapshotResult CASStore::SnapshotWritableLayer(const WritableLayer& layer) const {
    IngestResult r = ingest(layer.UpperDir, {.name = layer.ID + "-snapshot",
                                             .entryPrefix = "snapshot",
                                             .savePrefix = "snapshot save manifest"});
    return {r.manifestPath, r.stored, r.deduplicated, r.totalFiles, r.duration};
}

std::optional<std::string> findManifestByName(const CASStore& store, const std::string& name, bool exactFirst) {
    std::vector<std::string> names;
    UniqueDir d = UniqueDir::open(store.refsDir().c_str());
    if (!d) return std::nullopt;
    while (struct dirent* de = ::readdir(d.get())) {
        std::string n = de->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    d.reset();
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
