// Blob uploads: sessions, appends, completion into the store's objects
// directory and the stalled-upload cleanup.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"
#include "registry/server.h"
#include "storage/helpers.h"

namespace zaro::registry {

using httpd::Request;
using httpd::Response;

namespace {

constexpr const char* kUploadsMarker = "/blobs/uploads";
constexpr int64_t kSessionMaxAge = 3600;
constexpr int64_t kOrphanMaxAge = 7200;

// Upload trees go through a name of this form on their way out; no upload
// id looks like it.
constexpr const char* kAsidePrefix = ".removing-";


Response uploadUnknown(const std::string& id) {
    return writeError(404, "BLOB_UPLOAD_UNKNOWN", "upload session not found", id);
}

// The data file is still the one a running digest was taken of.
bool uploadSameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// An append that failed: a body the client framed wrongly or broke off is
// its fault (400, and the connection ends, as its framing is lost); one the
// server has no room for now is tried again later (429); a failure to store
// the bytes is ours (500).
Response appendFailed(const std::exception& e, const std::string& message) {
    if (dynamic_cast<const httpd::BodyOverBudget*>(&e) != nullptr) return writeBusy();
    if (dynamic_cast<const httpd::BodyError*>(&e) == nullptr)
        return writeFailure(500, "UNKNOWN", message, e.what());
    Response r = writeFailure(400, "BLOB_UPLOAD_INVALID", message, e.what());
    r.close = true;
    return r;
}

Response accepted(const std::string& name, const std::string& id, const std::string& range) {
    Response r(202);
    r.set("Location", "/v2/" + name + "/blobs/uploads/" + id);
    r.set("Docker-Upload-UUID", id);
    r.set("Range", range);
    r.set("Content-Length", "0");
    return r;
}

}  // namespace

std::string registryServer::uploadDir(const std::string& id) const { return fs::join(root_, "uploads", id); }

registryServer::SessionPtr registryServer::lookupSession(const std::string& id, const std::string& name) {
    {
        std::shared_lock<std::shared_mutex> l(mu_);
        auto it = uploads_.find(id);
        if (it != uploads_.end()) return it->second;
    }
    std::string data = fs::join(uploadDir(id), "data");
    struct stat st;
    if (::lstat(data.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    std::unique_lock<std::shared_mutex> l(mu_);
    auto& slot = uploads_[id];
    if (!slot) {
        slot = std::make_shared<registryUploadSession>();
        slot->UUID = id;
        slot->Repo = name;
        slot->StartedAt = clock();
        // What the file holds (appended before a restart, say), so the
        // Range a resuming client gets is where its next bytes go.
        slot->BytesRecv = st.st_size;
        slot->FilePath = data;
    }
    return slot;
}

void registryServer::dropSession(const std::string& id) {
    std::unique_lock<std::shared_mutex> l(mu_);
    uploads_.erase(id);
}

int64_t registryServer::writeUploadData(registryUploadSession& s, Request& req, bool create) {
    int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    UniqueFd fd(::open(s.FilePath.c_str(), flags, 0644));
    if (!fd) throw pathError("open", s.FilePath, errno);
    // What the file held before this append is what was acknowledged; a
    // failed append (client gone, disk full) is cut off again, so the next
    // Range and the digest count only acknowledged bytes.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw pathError("stat", s.FilePath, errno);
    // The digest goes on from where it stopped, as the bytes are written,
    // so completion need not read the blob again.
    if (s.digest && !uploadSameFile(s.digested, st)) s.digest.reset();
    crypto::Hasher* h = s.digest ? &*s.digest : nullptr;
    int64_t n;
    try {
        n = req.readBodyTo(fd.get(), h ? std::function<void(std::string_view)>([h](std::string_view d) { h->update(d); })
                                        : nullptr);
    } catch (const std::exception&) {
        s.digest.reset();  // it may have taken bytes now cut off
        if (::ftruncate(fd.get(), st.st_size) != 0) {
            int err = errno;
            throw pathError("truncate", s.FilePath, err);
        }
        throw;
    }
    if (s.digest && ::fstat(fd.get(), &s.digested) != 0) s.digest.reset();
    std::unique_lock<std::shared_mutex> l(mu_);
    s.BytesRecv = st.st_size + n;
    return n;
}

Response registryServer::handleBlobUpload(Request& req, const std::string& name, const std::string& rest) {
    std::string after = rest.substr(std::strlen(kUploadsMarker));
    if (req.method == "POST" && (after.empty() || after == "/")) return handleBlobUploadInit(req, name);
    if ((req.method == "PATCH" || req.method == "PUT") && text::startsWith(after, "/")) {
        std::string id = after.substr(1);
        if (text::endsWith(id, "/")) id.pop_back();
        return req.method == "PATCH" ? handleBlobUploadPatch(req, name, id) : handleBlobUploadComplete(req, name, id);
    }
    return writeError(405, "UNSUPPORTED", "unsupported upload method", req.method);
}

Response registryServer::handleBlobUploadInit(Request& req, const std::string& name) {
    if (auto deny = checkWrite(req)) return *deny;
    // A digest that cannot be one is refused before a session is made.
    const std::string digest = req.query("digest");
    if (!digest.empty() && !validDigest(digest))
        return writeError(400, "DIGEST_INVALID", "invalid digest format", digest);
    std::string id = registryNewUUID();
    std::string dir = uploadDir(id), data = fs::join(dir, "data");
    if (::mkdir(dir.c_str(), 0755) != 0) {
        int err = errno;
        if (err == ENOENT) {
            try {
                fs::mkdirAll(dir, 0755);
                err = 0;
            } catch (const std::exception& e) {
                return writeFailure(500, "UNKNOWN", "failed to create upload session", e.what());
            }
        }
        if (err != 0)
            return writeFailure(500, "UNKNOWN", "failed to create upload session",
                              pathError("mkdir", dir, err).what());
    }
    struct stat made {};
    {
        UniqueFd fd(::open(data.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd) {
            int err = errno;
            ::rmdir(dir.c_str());  // empty, and no session names it
            return writeFailure(500, "UNKNOWN", "failed to create upload file", pathError("open", data, err).what());
        }
        if (::fstat(fd.get(), &made) != 0) made.st_ino = 0;  // no running digest then
    }
    auto s = std::make_shared<registryUploadSession>();
    s->UUID = id;
    s->Repo = name;
    s->StartedAt = clock();
    s->FilePath = data;
    if (made.st_ino != 0) {
        s->digest.emplace();
        s->digested = made;
    }
    // Held until this request is answered: until then nobody else knows the
    // upload, and one that fails is ended here, leaving nothing behind.
    std::lock_guard<httpd::Mutex> w(s->write);
    {
        std::unique_lock<std::shared_mutex> l(mu_);
        uploads_[id] = s;
    }
    Response r = [&] {
        if (!digest.empty()) {
            // handleBlobUploadMonolithic
            try {
                writeUploadData(*s, req, true);
            } catch (const std::exception& e) {
                return appendFailed(e, "failed to write upload data");
            }
            return httpd::blockingCall([&] { return storeUpload(*s, name, id, digest); });
        }
        if ((req.contentLength && *req.contentLength > 0) || req.header("Content-Type")) {
            try {
                writeUploadData(*s, req, true);
            } catch (const std::exception& e) {
                return appendFailed(e, "failed to write upload data");
            }
        }
        return accepted(name, id, "0-0");
    }();
    // A one-request upload ends with its request, stored or not.
    if (!s->done && (!digest.empty() || r.status != 202)) endUpload(*s, id);
    return r;
}

Response registryServer::handleBlobUploadPatch(Request& req, const std::string& name, const std::string& id) {
    if (auto deny = checkWrite(req)) return *deny;
    if (!validUploadId(id)) return uploadUnknown(id);
    SessionPtr s = lookupSession(id, name);
    if (!s) return uploadUnknown(id);
    std::lock_guard<httpd::Mutex> w(s->write);
    if (s->done) return uploadUnknown(id);
    UniqueFd probe(::open(s->FilePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (!probe) {
        if (errno == ENOENT) return uploadUnknown(id);
        return writeFailure(500, "UNKNOWN", "failed to open upload file",
                          pathError("open", s->FilePath, errno).what());
    }
    probe.reset();
    try {
        writeUploadData(*s, req, false);
    } catch (const std::exception& e) {
        return appendFailed(e, "failed to write upload data");
    }
    int64_t count;
    {
        std::shared_lock<std::shared_mutex> l(mu_);
        count = s->BytesRecv;
    }
    // An empty upload says "0-0", as the POST does, not "0--1".
    return accepted(name, id, "0-" + std::to_string(std::max<int64_t>(count - 1, 0)));
}

Response registryServer::handleBlobUploadComplete(Request& req, const std::string& name, const std::string& id) {
    if (auto deny = checkWrite(req)) return *deny;
    if (!validUploadId(id)) return uploadUnknown(id);
    std::string digest = req.query("digest");
    if (digest.empty()) return writeError(400, "DIGEST_INVALID", "digest query parameter is required");
    if (!validDigest(digest)) return writeError(400, "DIGEST_INVALID", "invalid digest format", digest);
    return completeUpload(name, id, digest, &req);
}

Response registryServer::completeUpload(const std::string& name, const std::string& id, const std::string& digest,
                                        Request* finalBody) {
    SessionPtr s = lookupSession(id, name);
    if (!s) return uploadUnknown(id);
    // Held to the end: no append can land between the hash and the rename.
    std::lock_guard<httpd::Mutex> w(s->write);
    if (s->done) return uploadUnknown(id);
    if (finalBody && finalBody->contentLength && *finalBody->contentLength > 0) {
        try {
            writeUploadData(*s, *finalBody, true);
        } catch (const std::exception& e) {
            return appendFailed(e, "failed to write final upload data");
        }
    }
    // Hashing, moving and indexing a blob of any size, and the store's
    // lock (which `registry gc` may hold), wait on the pool, not the loop.
    return httpd::blockingCall([&] { return storeUpload(*s, name, id, digest); });
}

Response registryServer::storeUpload(registryUploadSession& s, const std::string& name, const std::string& id,
                                     const std::string& digest) {
    std::string hex;
    try {
        // The digest taken as the bytes came, when the file is still what
        // it was taken of; else the file is read and hashed now.
        struct stat st;
        if (s.digest && ::lstat(s.FilePath.c_str(), &st) == 0 && uploadSameFile(s.digested, st))
            hex = s.digest->finishHex();
        else
            hex = storage::hashFile(s.FilePath);
        s.digest.reset();
    } catch (const std::exception& e) {
        return writeFailure(500, "UNKNOWN", "failed to hash upload data", e.what());
    }
    if (hex != digest.substr(7)) {
        endUpload(s, id);
        return writeError(400, "DIGEST_INVALID", "digest mismatch: expected " + digest + ", got sha256:" + hex);
    }
    try {
        storage::StoreLock lock = cas_.lockShared();
        if (!cas_.Exists(hex)) {
            std::string obj = cas_.GetPath(hex);
            if (::rename(s.FilePath.c_str(), obj.c_str()) != 0) storage::copyFile(s.FilePath, obj);
        }
        // Named by the repository from now on, so its Location answers at
        // once and no collector takes it (an object stored long ago keeps its
        // old time) before the manifest that names it arrives.
        UniqueFd repoLock = registryLockRepo(name, root_);
        registryIndexUpload(name, hex, root_);
    } catch (const std::exception& e) {
        return writeFailure(500, "UNKNOWN", "failed to store blob in CAS", e.what());
    }
    endUpload(s, id);
    Response r(201);
    r.set("Docker-Content-Digest", digest);
    r.set("Location", "/v2/" + name + "/blobs/" + digest);
    r.set("Content-Length", "0");
    return r;
}

void registryServer::endUpload(registryUploadSession& s, const std::string& id) {
    s.done = true;
    try {
        removeUploadTree(uploadDir(id));
    } catch (const std::exception& e) {
        reportCleanupFailure(e.what());  // no session can find it; the cleanup tries again
    }
    dropSession(id);
}

void registryServer::cleanupStalledUploads(int64_t now) {
    // Under the lock, expired uploads are only renamed aside (no PATCH can
    // find them after that); the trees are removed once it is released, so
    // no append waits for a removal.
    std::string dir = fs::join(root_, "uploads");
    auto setAside = [&](const std::string& id) {
        std::string from = fs::join(dir, id), to = fs::join(dir, kAsidePrefix + id);
        if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
            reportCleanupFailure(pathError("rename", from, errno).what());
    };
    {
        std::unique_lock<std::shared_mutex> l(mu_);
        for (auto it = uploads_.begin(); it != uploads_.end();) {
            auto& s = it->second;
            // A session in the middle of an append is left for the next round.
            if (now - s->StartedAt > kSessionMaxAge && s->write.try_lock()) {
                s->done = true;
                setAside(it->first);
                s->write.unlock();
                it = uploads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    UniqueDir d = UniqueDir::open(dir.c_str());
    if (!d) reportCleanupFailure(pathError("open", dir, errno).what());
    if (d) {
        std::vector<std::string> old;
        while (struct dirent* de = ::readdir(d.get())) {
            std::string n = de->d_name;
            if (n == "." || n == ".." || text::startsWith(n, kAsidePrefix)) continue;
            struct stat st;
            if (::fstatat(::dirfd(d.get()), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
                continue;
            if (now - st.st_mtim.tv_sec > kOrphanMaxAge) old.push_back(n);
        }
        if (!old.empty()) {
            // Owned by no session, checked and set aside in one step, so a
            // PATCH cannot take one up in between.
            std::unique_lock<std::shared_mutex> l(mu_);
            for (const auto& n : old)
                if (!uploads_.count(n)) setAside(n);
        }
    }
    // Everything set aside, this round's and a killed round's.
    if (UniqueDir again = UniqueDir::open(dir.c_str())) {
        std::vector<std::string> aside;
        while (struct dirent* de = ::readdir(again.get()))
            if (text::startsWith(de->d_name, kAsidePrefix)) aside.push_back(de->d_name);
        for (const auto& n : aside) {
            try {
                removeUploadTree(fs::join(dir, n));
            } catch (const std::exception& e) {
                reportCleanupFailure(e.what());  // tried again at the next round
            }
        }
    }
    try {
        registryPruneIndex(now, root_);
    } catch (const std::exception& e) {
        reportCleanupFailure(e.what());
    }
}

void registryServer::reportCleanupFailure(const std::string& cause) {
    std::lock_guard<std::mutex> l(reportedMu_);
    // Each cause once: the same stuck tree is not reported every round.
    if (reported_.size() >= 1024) reported_.clear();
    if (!reported_.insert(cause).second) return;
    logLine("upload cleanup: " + cause);
}

}  // namespace zaro::registry
