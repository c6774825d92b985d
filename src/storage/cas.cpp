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
#include "storage/objects.h"

namespace zaro::storage {

bool isDigest(std::string_view s) {
    if (s.size() != 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isTemporaryName(std::string_view name) {
    if (text::startsWith(name, ".cas-put-")) return true;
    return name.size() > 1 && name[0] == '.' && name.find(".tmp-", 1) != std::string_view::npos;
}

namespace {

// A JSON string as json::quote writes it; text that needs no escape (plain
// printable ASCII, as paths and digests mostly are) is copied in one piece.
void appendManifestText(std::string& out, std::string_view s) {
    bool plain = std::all_of(s.begin(), s.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    });
    if (!plain) {
        out += json::quote(s);
        return;
    }
    out += '"';
    out += s;
    out += '"';
}

}  // namespace

// The bytes json::dump gives the document, written directly: a manifest of
// many entries is not copied into a Value tree first.
std::string encodeManifest(const BlobManifest& m) {
    size_t size = 64 + m.Name.size() + m.CreatedAt.size();
    for (const auto& [rel, digest] : m.Objects) size += rel.size() + digest.size() + 12;
    std::string out;
    out.reserve(size);
    out += "{\n  \"name\": ";
    appendManifestText(out, m.Name);
    out += ",\n  \"created_at\": ";
    appendManifestText(out, m.CreatedAt);
    out += ",\n  \"objects\": {";
    const char* sep = "\n    ";
    for (const auto& [rel, digest] : m.Objects) {
        out += sep;
        sep = ",\n    ";
        appendManifestText(out, rel);
        out += ": ";
        appendManifestText(out, digest);
    }
    out += m.Objects.empty() ? "}\n}" : "\n  }\n}";
    return out;
}

// Entries go straight from the parser into the map: no tree of the whole
// document is built, and members other than the three are skipped as met,
// so memory follows the manifest read, not the text around it. Duplicate
// members and keys keep the last value, as a tree would, and type errors are
// reported in member order once the whole text has parsed.
BlobManifest decodeManifest(std::string_view bytes, size_t maxObjects) {
    using Ev = nlohmann::json::parse_event_t;
    BlobManifest m;
    std::string rootType;                      // a top-level array, left out unread
    std::string member;                        // the top-level member being read
    std::map<std::string, std::string> wrong;  // member or entry key -> the type it held
    std::map<std::string, std::string> wrongValues;
    std::string key;
    size_t entries = 0;
    auto text = [&](std::string& out, Ev ev, nlohmann::json& v) {
        wrong.erase(member);
        out.clear();
        if (ev == Ev::value && v.is_string()) {
            out = std::move(v.get_ref<std::string&>());
        } else if (!(ev == Ev::value && v.is_null())) {
            wrong[member] = ev == Ev::object_start ? "object" : ev == Ev::array_start ? "array" : v.type_name();
        }
    };
    nlohmann::json j = json::parse(bytes, [&](int depth, Ev ev, nlohmann::json& v) {
        if (ev == Ev::object_end || ev == Ev::array_end) return depth == 0;
        if (depth == 0) {
            if (ev == Ev::array_start) rootType = "array";
            return ev != Ev::array_start;
        }
        if (depth == 1) {
            if (ev == Ev::key) {
                member = v.get<std::string>();
                return member == "name" || member == "created_at" || member == "objects";
            }
            if (member == "name") {
                text(m.Name, ev, v);
            } else if (member == "created_at") {
                text(m.CreatedAt, ev, v);
            } else {
                // A later `objects` replaces an earlier one.
                m.Objects.clear();
                wrongValues.clear();
                wrong.erase(member);
                if (ev == Ev::object_start) return true;  // its entries come next, at depth 2
                if (!(ev == Ev::value && v.is_null()))
                    wrong[member] = ev == Ev::array_start ? "array" : v.type_name();
            }
            return false;
        }
        // An entry of `objects`, the only container kept below the top.
        if (ev == Ev::key) {
            if (++entries > maxObjects) throw Error("lists more than " + std::to_string(maxObjects) + " objects");
            key = v.get<std::string>();
            return true;
        }
        if (ev == Ev::value && (v.is_string() || v.is_null())) {
            // A null value reads as the empty text. The copy is made to size:
            // the parser's own buffer has room to spare.
            m.Objects.insert_or_assign(key, v.is_null() ? std::string() : v.get<std::string>());
            if (!wrongValues.empty()) wrongValues.erase(key);
        } else {
            m.Objects.erase(key);
            wrongValues[key] = ev == Ev::object_start ? "object" : ev == Ev::array_start ? "array" : v.type_name();
        }
        return false;
    });
    if (!rootType.empty() || !j.is_object())
        throw Error("cannot unmarshal " + (rootType.empty() ? std::string(j.type_name()) : rootType) + " into manifest");
    for (const char* field : {"name", "created_at", "objects"})
        if (auto it = wrong.find(field); it != wrong.end())
            throw Error("cannot unmarshal " + it->second + " into field " + field);
    if (!wrongValues.empty()) throw Error("cannot unmarshal " + wrongValues.begin()->second + " into objects value");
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
        withContext([&] { return "cas init " + *d; }, [&] { fs::mkdirAll(*d, 0755); });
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

// One pass over the source: hash and write together; the object name comes
// into being only once the content is whole.
template <typename Fill>
PutResult putStream(const CASStore& store, Fill&& fill) {
    store.Init();
    ObjectsDir dir(store.objectsDir());
    NewObject obj(dir, true);
    fill(obj);
    std::string digest = obj.digest();
    // Equal content gives equal bytes: an object already there stays.
    obj.place(digest);
    return {digest, obj.size()};
}

}  // namespace

PutResult CASStore::Put(int in) const {
    return putStream(*this, [in](NewObject& obj) { obj.copyFrom(in); });
}

PutResult CASStore::Put(std::istream& in) const {
    return putStream(*this, [&in](NewObject& obj) {
        char* buf = objectBuffer();
        while (in) {
            in.read(buf, static_cast<std::streamsize>(kObjectBufSize));
            if (in.bad()) throw Error("cas put: copy: read failed");
            if (in.gcount() > 0) obj.write(std::string_view(buf, static_cast<size_t>(in.gcount())));
        }
    });
}

PutResult CASStore::putBytes(std::string_view data) const {
    std::string s(data);
    std::istringstream in(s);
    return Put(in);
}

namespace {

PutFileResult putOpenFile(const CASStore& store, int fd, const std::string& shown) {
    std::string digest = withContext("cas put file: hash", [&] { return hashFd(fd, shown); });
    if (store.Exists(digest)) return {digest, true};
    if (::lseek(fd, 0, SEEK_SET) < 0) throw Error::wrap("cas put file: seek", sysError("seek", errno));
    store.Put(fd);
    return {digest, false};
}

}  // namespace

PutFileResult CASStore::PutFile(const std::string& path) const {
    // Looked at before it is opened: a FIFO or device node is refused unopened.
    UniqueFd fd = fs::openRegularAt(AT_FDCWD, path, O_RDONLY);
    if (!fd) {
        if (errno == EISDIR) throw Error::wrap("cas put file: hash", pathError("read", path, EISDIR));
        if (errno == ENXIO) throw Error("cas put file: read " + path + ": not a regular file");
        throw Error::wrap("cas put file", pathError("open", path, errno));
    }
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
    std::string bytes = withContext("cas save manifest: marshal", [&] {
        // JSON writes invalid UTF-8 as U+FFFD: such a path would come back
        // as another name, and two of them as one key.
        for (const auto& [rel, digest] : m.Objects)
            if (!text::validUtf8(rel) || !text::validUtf8(digest))
                throw Error("path " + text::quote(rel) + " is not valid UTF-8");
        if (!text::validUtf8(m.CreatedAt)) throw Error("created_at is not valid UTF-8");
        return encodeManifest(m);
    });
    std::string path = fs::join(refsDir_, manifestFileName(m.Name, bytes));
    withContext("cas save manifest: write", [&] { fs::writeFileAtomic(path, bytes, 0644); });
    return path;
}

BlobManifest CASStore::LoadManifest(const std::string& fileName) const {
    if (!fs::safeComponent(fileName))
        throw Error("cas load manifest: invalid manifest file name " + text::quote(fileName));
    std::string bytes = withContext("cas load manifest", [&] {
        return fs::readFileCapped(fs::join(refsDir_, fileName), fs::kMaxStateFile);
    });
    return withContext("cas load manifest: unmarshal", [&] { return decodeManifest(bytes); });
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
