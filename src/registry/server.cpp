// Routing, access, errors, catalog, tag lists, manifests and blobs.
#include "registry/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/syserror.h"
#include "base/terminal.h"
#include "base/text.h"
#include "base/tree.h"
#include "registry/kept.h"
#include "storage/helpers.h"
#include "storage/regmanifest.h"

namespace zaro::registry {

using httpd::Request;
using httpd::Response;

namespace {

// Sent as the Allow header of a 405, so it has to list the same methods that handleManifest
// dispatches. kBlobAllow stands in the same relation to the method test in handleBlob.
constexpr const char* kManifestAllow = "GET, HEAD, PUT, DELETE";
constexpr const char* kBlobAllow = "GET, HEAD, DELETE";

Response jsonReply(int status, const Value& v) {
    Response r(status);
    r.set("Content-Type", "application/json");
    r.body(json::dump(v, 0, true));
    return r;
}

// One page of sorted entries by the n/last query values.
struct Page {
    std::vector<std::string> items;
    bool more = false;
    // The size the client asked for, not the number of items: it goes unchanged into the Link of
    // the next page, so later pages keep the same size.
    int64_t n = 100;
};

// Cuts one page out of the list in the order given, starting one past the entry that equals last.
// With a, b, c, d, e and n=2, last=b: start is 2, end is 4, the page is c, d, and more is true
// because 4 < 5.
Page paginate(const std::vector<std::string>& all, const Request& req) {
    Page p;
    std::string ns = req.query("n");
    // A page size that is no number keeps the default.
    int64_t v = 0;
    // The whole value has to be a number: "10x" stops before the end of the string and a number
    // too large for int64_t sets ec. These, like "0" and "-5", leave n at 100.
    auto parsed = std::from_chars(ns.data(), ns.data() + ns.size(), v);
    if (!ns.empty() && parsed.ec == std::errc() && parsed.ptr == ns.data() + ns.size() && v >= 1) p.n = v;
    std::size_t start = 0;
    std::string last = req.query("last");
    if (!last.empty()) {
        auto it = std::find(all.begin(), all.end(), last);
        if (it != all.end()) start = static_cast<std::size_t>(it - all.begin()) + 1;
    }
    // n is cut to the list size before it is added, so a huge n cannot overflow the sum: with 5
    // entries, n=9223372036854775807 adds 5. The result can still pass the end when start is above
    // 0, hence the second cut.
    std::size_t end = start + static_cast<std::size_t>(std::min<int64_t>(p.n, static_cast<int64_t>(all.size())));
    if (end > all.size()) end = all.size();
    // When last is the final entry, start equals the list size and the page comes out empty, with
    // more false.
    p.items.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(start, all.size())),
                   all.begin() + static_cast<std::ptrdiff_t>(end));
    // True only when the page has at least one item: entries remain and n is at least 1. The
    // callers rely on this when they take items.back() for the Link header.
    p.more = end < all.size();
    return p;
}

// Drops the seven characters of "sha256:". The digest must have passed validDigest or been built
// with that prefix; substr throws on a string shorter than seven.
std::string hexOf(const std::string& digest) { return digest.substr(7); }

}  // namespace

Response writeError(int status, const std::string& code, const std::string& message, const std::string& detail) {
    Value e = Value::object();
    e.set("code", code).set("message", message);
    // An empty detail leaves the key out of the reply instead of sending an empty string.
    if (!detail.empty()) e.set("detail", detail);
    Value v = Value::object();
    v.set("errors", Value::array({e}));
    return jsonReply(status, v);
}

void logLine(const std::string& line) {
    terminal::printErr("zaro: {}\n", line);
}

Response writeFailure(int status, const std::string& code, const std::string& message, const std::string& cause) {
    logLine("registry: " + message + ": " + cause);
    return writeError(status, code, message);
}

Response writeBusy() {
    Response r = writeError(429, "TOOMANYREQUESTS", "too many request bodies in memory at once, try again later");
    r.set("Retry-After", "1");
    // The request body is still unread, and on a kept connection its bytes would be taken for the
    // next request.
    r.close = true;
    return r;
}

Response writeUnauthorized() {
    Response r = writeError(401, "UNAUTHORIZED", "authentication required");
    // HTTP requires a challenge with a 401. It names Bearer, though checkAuth also takes the token
    // as the password of Basic credentials.
    r.set("WWW-Authenticate", "Bearer realm=\"zaro-registry\",service=\"zaro-registry\"");
    return r;
}

registryServer::registryServer(registryConfig config, std::string root, std::string casDir)
    : config_(std::move(config)), root_(std::move(root)), cas_(storage::NewCASStore(casDir)) {
    // The parameter root has been moved from by now, so the member is what gets passed on.
    cas_.setRegistryDir(root_);
    // Both hooks need a target before the first request or cleanup, since calling an empty
    // std::function throws.
    clock = [] { return static_cast<int64_t>(::time(nullptr)); };
    removeUploadTree = [](const std::string& path) { fs::removeTree(path); };
}

bool registryServer::validateToken(std::string_view token, bool write) const {
    return registryCheckToken(config_.TokenKey, token, write, clock());
}

bool registryServer::checkAuth(const Request& req, bool write) const {
    // On a public registry a read is let through before the header is looked at, so even a wrong
    // token does not stop it. Writes need a valid token whether or not the registry is public.
    if (config_.Public && !write) return true;
    auto h = req.header("Authorization");
    if (!h || h->empty()) return false;
    std::string token;
    if (text::startsWith(*h, "Bearer ")) {
        token = h->substr(7);
    } else if (text::startsWith(*h, "Basic ")) {
        // Credentials that do not decode authorise nothing; the client gets the challenge.
        auto decoded = registryDecodeBasicAuth(*h);
        if (!decoded) return false;
        // The split is at the first colon and the user name is ignored: "bob:abc:d" gives the
        // token "abc:d".
        auto colon = decoded->find(':');
        if (colon == std::string::npos) return false;
        token = decoded->substr(colon + 1);
    } else {
        return false;
    }
    return validateToken(token, write);
}

std::optional<Response> registryServer::checkWrite(const Request& req) const {
    // Tested before the token, so in read-only mode a client with a valid write token gets the 403
    // too, and one without a token is not asked to log in for nothing.
    if (config_.ReadOnly) return writeError(403, "DENIED", "registry is in read-only mode");
    if (!checkAuth(req, true)) return writeUnauthorized();
    return std::nullopt;
}

Response registryServer::handleRoot(Request& req) {
    const std::string& path = req.path;
    if (path.size() < 3 || !text::startsWith(path, "/v2")) return httpd::notFound();
    // The routing runs inside a lambda so that its many returns meet in one place, where the
    // version header is added.
    Response r = [&]() -> Response {
        if (path == "/v2/" || path == "/v2") return handleV2Check(req);
        // Another method on this path falls through to the markers, matches none of them and ends
        // as a 404.
        if (path == "/v2/_catalog" && req.method == "GET") return handleCatalog(req);
        std::string rest = text::startsWith(path, "/v2/") ? path.substr(4) : path;
        struct Marker {
            const char* text;
            int kind;
        };
        // The order matters: "/blobs/uploads" contains "/blobs/", so the upload marker has to be
        // tried first or uploads would be routed as blob reads. For /v2/team/app/blobs/uploads/17,
        // rest is "team/app/blobs/uploads/17", the marker is found at 8 and the name is
        // "team/app".
        for (Marker m : {Marker{"/blobs/uploads", 0}, Marker{"/blobs/", 1}, Marker{"/manifests/", 2},
                         Marker{"/tags/list", 3}}) {
            auto at = rest.find(m.text);
            if (at == std::string::npos) continue;
            std::string name = rest.substr(0, at);
            if (!validName(name)) return writeError(400, "NAME_INVALID", "invalid repository name", name);
            std::string after = rest.substr(at + std::strlen(m.text));
            switch (m.kind) {
                // Unlike the other handlers, this one gets the marker along with what follows it,
                // because handleBlobUpload strips the marker itself.
                case 0: return handleBlobUpload(req, name, rest.substr(at));
                case 1: return handleBlob(req, name, after);
                case 2: return handleManifest(req, name, after);
                default:
                    if (req.method != "GET") return httpd::notFound();
                    return handleTagsList(req, name);
            }
        }
        return httpd::notFound();
    }();
    // A 404 that carries X-Content-Type-Options goes out as it is, without the registry header.
    // writeError does not set that header on the registry's own 404 replies.
    if (r.status == 404 && r.get("X-Content-Type-Options")) return r;
    r.set("Docker-Distribution-API-Version", "registry/2.0");
    return r;
}

Response registryServer::handleV2Check(Request& req) {
    // Clients probe this path to learn whether they must authenticate, so the 401 with its
    // challenge is as useful an answer as the 200.
    if (!checkAuth(req, false)) return writeUnauthorized();
    Response r(200);
    r.set("Content-Type", "application/json");
    r.body("{}");
    return r;
}

Response registryServer::handleCatalog(Request& req) {
    if (!checkAuth(req, false)) return writeUnauthorized();
    auto repos = registryListRepos(root_);
    Page p = paginate(repos, req);
    Value v = Value::object();
    // With no repositories at all the value is a default Value, not an array. A page past the last
    // entry still gives an array, an empty one.
    v.set("repositories", repos.empty() ? Value() : Value::arrayOf(p.items));
    Response r = jsonReply(200, v);
    if (p.more)
        r.set("Link", "</v2/_catalog?n=" + std::to_string(p.n) + "&last=" + p.items.back() + ">; rel=\"next\"");
    return r;
}

Response registryServer::handleTagsList(Request& req, const std::string& name) {
    if (!checkAuth(req, false)) return writeUnauthorized();
    registryTagIndex idx;
    try {
        idx = registryLoadTags(name, root_);
    } catch (const std::exception& e) {
        return writeFailure(500, "UNKNOWN", "failed to read tag index", e.what());
    }
    // An empty index alone does not mean an unknown repository: storeManifest creates the
    // manifests directory for a push by digest as well, which adds no tag. Such a repository
    // answers 200 with an empty list.
    if (idx.Tags.empty() && !fs::isDir(fs::join(root_, "manifests", name)))
        return writeError(404, "NAME_UNKNOWN", "repository name not known to registry", name);
    std::vector<std::string> tags;
    for (const auto& [t, d] : idx.Tags) tags.push_back(t);
    Page p = paginate(tags, req);
    Value v = Value::object();
    v.set("name", name).set("tags", Value::arrayOf(p.items));
    Response r = jsonReply(200, v);
    if (p.more)
        r.set("Link", "</v2/" + name + "/tags/list?n=" + std::to_string(p.n) + "&last=" + p.items.back() +
                          ">; rel=\"next\"");
    return r;
}

Response registryServer::handleManifest(Request& req, const std::string& name, const std::string& ref) {
    if (req.method == "GET") return handleManifestGet(req, name, ref, false);
    if (req.method == "HEAD") return handleManifestGet(req, name, ref, true);
    if (req.method == "PUT") return handleManifestPut(req, name, ref);
    if (req.method == "DELETE") return handleManifestDelete(req, name, ref);
    Response r = writeError(405, "UNSUPPORTED", "method not allowed", req.method);
    r.set("Allow", kManifestAllow);
    return r;
}

Response registryServer::handleManifestGet(Request& req, const std::string& name, const std::string& ref, bool head) {
    if (!checkAuth(req, false)) return writeUnauthorized();
    // resolveManifest
    std::string digest = ref;
    // A ref that is not a digest is only looked up as a key in the tag index and never becomes
    // part of a path. A tag whose stored value is no digest counts as unknown, so what reaches
    // registryManifestPath is a well-formed digest.
    if (!validDigest(ref)) {
        registryTagIndex idx;
        try {
            idx = registryLoadTags(name, root_);
        } catch (const std::exception& e) {
            return writeFailure(500, "UNKNOWN", "failed to read tag index", e.what());
        }
        auto it = idx.Tags.find(ref);
        if (it == idx.Tags.end() || !validDigest(it->second))
            return writeError(404, "MANIFEST_UNKNOWN", "manifest unknown to registry", ref);
        digest = it->second;
    }
    std::string body;
    try {
        // The cap is the one handleManifestPut sets on the body, so a manifest accepted there also
        // fits here. Lowering it would make larger stored manifests unknown to clients.
        body = fs::readFileCapped(registryManifestPath(name, digest, root_), kMaxManifestBytes);
    } catch (const std::exception&) {
        // A manifest that cannot be read is not served; to the client it is unknown.
        return writeError(404, "MANIFEST_UNKNOWN", "manifest unknown to registry", ref);
    }
    // Bytes that no longer hash to the digest (a damaged or replaced file)
    // are not that manifest, and a client would take them for it.
    if (digest != "sha256:" + storage::sha256String(body))
        return writeError(404, "MANIFEST_UNKNOWN", "manifest unknown to registry", ref);
    // Read as a push is read: one stored before that bound (nested too deep,
    // no JSON) is damaged, and is not served.
    std::string type;
    try {
        type = storage::readRegistryManifest(body, false).type;
    } catch (const Error&) {
        return writeError(404, "MANIFEST_UNKNOWN", "manifest unknown to registry", ref);
    }
    Response r(200);
    r.set("Content-Type", type);
    r.set("Docker-Content-Digest", digest);
    // Taken before the body is moved into the reply. A HEAD gets the same headers as a GET, with
    // the length of the body it does not receive.
    r.set("Content-Length", std::to_string(body.size()));
    r.set("ETag", "\"" + digest + "\"");
    if (!head) r.body(std::move(body));
    return r;
}

Response registryServer::handleManifestPut(Request& req, const std::string& name, const std::string& ref) {
    // Access is settled before the body is read, so a refused client does not take up memory with
    // its manifest.
    if (auto deny = checkWrite(req)) return *deny;
    bool byDigest = validDigest(ref);
    if (!byDigest && !validTag(ref)) return writeError(400, "MANIFEST_INVALID", "invalid tag", ref);
    std::string body;
    bool fits;
    try {
        fits = req.readBody(body, kMaxManifestBytes);
    } catch (const httpd::BodyOverBudget&) {
        return writeBusy();
    } catch (const std::exception& e) {
        return writeFailure(400, "MANIFEST_INVALID", "failed to read manifest body", e.what());
    }
    if (!fits) {
        Response r = writeError(413, "MANIFEST_INVALID", "manifest too large",
                                "limit " + std::to_string(kMaxManifestBytes) + " bytes");
        // Part of the body may still be on the connection, where it would be read as the next
        // request.
        r.close = true;
        return r;
    }
    // Read before anything is written, by the reader (and within the bounds)
    // that every later reader of the stored manifest uses.
    try {
        // Called for its exception alone; the parsed result is not needed here.
        storage::readRegistryManifest(body, false);
    } catch (const Error& e) {
        return writeError(400, "MANIFEST_INVALID", "manifest invalid", e.what());
    }
    // Hashed over the bytes as received, which are also the bytes stored. Parsing and writing the
    // JSON anew could change spacing or key order, and with that the digest.
    std::string hex = storage::sha256String(body);
    std::string digest = "sha256:" + hex;
    if (byDigest && ref != digest)
        return writeError(400, "DIGEST_INVALID", "digest mismatch: expected " + ref + ", got " + digest);

    // Store and index writes, under locks that other processes may hold,
    // wait on the pool.
    auto failed = httpd::blockingCall([&] { return storeManifest(name, ref, body, digest); });
    // The lambda refers to locals of this function, which works because the call comes back only
    // with the result of storeManifest.
    if (failed) return *failed;
    Response r(201);
    r.set("Docker-Content-Digest", digest);
    // Names the digest even after a push by tag, so it keeps pointing at these bytes when the tag
    // moves on.
    r.set("Location", "/v2/" + name + "/manifests/" + digest);
    return r;
}

std::optional<Response> registryServer::storeManifest(const std::string& name, const std::string& ref,
                                                      const std::string& body, const std::string& digest) {
    const std::string hex = hexOf(digest);
    const bool byDigest = validDigest(ref);
    // The inner handlers only give each step its own message; the outer one catches the rest, such
    // as a store lock that cannot be taken.
    try {
        // Shared store lock: a sweep cannot run between writing the object
        // and the manifest file that names it.
        storage::StoreLock lock = cas_.lockShared();
        std::string obj = cas_.GetPath(hex);
        // An existing object may be hard-linked into assembled trees: never
        // rewrite it; the bytes are equal anyway.
        if (!fs::exists(obj)) {
            try {
                fs::writeFileAtomic(obj, body, 0644);
            } catch (const std::exception& e) {
                return writeFailure(500, "UNKNOWN", "failed to store manifest", e.what());
            }
        }
        std::string dir = fs::join(root_, "manifests", name);
        try {
            fs::mkdirAll(dir, 0755);
        } catch (const std::exception& e) {
            return writeFailure(500, "UNKNOWN", "failed to create manifest directory", e.what());
        }
        // The manifest file, the blob index and the tag change together
        // under the repository's lock.
        try {
            // The repository lock is taken while the store lock is held, the same order as in
            // storeUpload. Taking them the other way round elsewhere could deadlock the two.
            UniqueFd repoLock = registryLockRepo(name, root_);
            // A tag index that cannot be read stops the push before anything is written.
            registryTagIndex idx;
            // Loaded under the lock because the whole index is written back below; with an older
            // copy, a tag pushed at the same time would be lost.
            if (!byDigest) idx = registryLoadTags(name, root_);
            // The tag comes last, so it never names a manifest that has not been written and
            // indexed. If a step before it fails, the tag keeps its old value and the push can be
            // repeated.
            fs::writeFileAtomic(fs::join(dir, digest), body, 0644);
            registryIndexManifest(name, hex, body, root_);
            if (!byDigest) {
                // An existing tag is moved to the new digest. The manifest it named before stays
                // on disk and can still be fetched by digest.
                idx.Tags[ref] = digest;
                registrySaveTags(name, idx, root_);
            }
        } catch (const std::exception& e) {
            return writeFailure(500, "UNKNOWN", "failed to index manifest", e.what());
        }
    } catch (const std::exception& e) {
        return writeFailure(500, "UNKNOWN", "failed to store manifest", e.what());
    }
    return std::nullopt;
}

Response registryServer::handleManifestDelete(Request& req, const std::string& name, const std::string& ref) {
    if (auto deny = checkWrite(req)) return *deny;
    return httpd::blockingCall([&] { return deleteManifest(name, ref); });
}

Response registryServer::deleteManifest(const std::string& name, const std::string& ref) {
    // Declared outside the try so that the lock lasts until the function returns and covers the
    // index, the manifest file and the tags.
    UniqueFd repoLock;
    try {
        repoLock = registryLockRepo(name, root_);
    } catch (const std::exception& e) {
        return writeFailure(500, "UNKNOWN", "failed to delete manifest", e.what());
    }
    std::string digest = ref;
    // Deleting by tag removes the manifest too, not just the tag. If v1 and latest name the same
    // digest, DELETE of v1 drops v1 here, then the manifest, and latest goes in the last step.
    if (!validDigest(ref)) {
        registryTagIndex idx;
        try {
            idx = registryLoadTags(name, root_);
        } catch (const std::exception& e) {
            return writeFailure(500, "UNKNOWN", "failed to delete manifest", e.what());
        }
        auto it = idx.Tags.find(ref);
        if (it == idx.Tags.end()) return writeError(404, "MANIFEST_UNKNOWN", "manifest unknown to registry", ref);
        // Copied first, since the erase below ends the life of the entry it comes from.
        digest = it->second;
        idx.Tags.erase(it);
        try {
            registrySaveTags(name, idx, root_);
        } catch (const std::exception& e) {
            // Nothing is deleted yet: the tag and its manifest stay for another try.
            return writeFailure(500, "UNKNOWN", "failed to delete manifest", e.what());
        }
        // A tag whose stored value is no digest leads to no manifest file, so dropping the tag was
        // the whole job. Going on would build a path from that value.
        if (!validDigest(digest)) return Response(202);
    }
    std::string path = registryManifestPath(name, digest, root_);
    // The blobs it names leave the index first: a failure half-way leaves the
    // manifest in place for a second DELETE, never index entries of a
    // manifest that is gone.
    struct stat st;
    // lstat does not follow a link, so a symlink at this path is never read as a manifest. Without
    // a regular file here the index step is skipped.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        try {
            std::string body;
            // A file above the cap is not read, and the index step gets an empty body for it.
            if (st.st_size <= static_cast<off_t>(kMaxManifestBytes)) body = fs::readFileCapped(path, kMaxManifestBytes);
            registryUnindexManifest(name, hexOf(digest), body, root_);
        } catch (const std::exception& e) {
            return writeFailure(500, "UNKNOWN", "failed to delete manifest", e.what());
        }
    }
    // A file already gone is no failure: the tags still have to be cleared below, which is what
    // lets a second DELETE finish the work.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return writeFailure(500, "UNKNOWN", "failed to delete manifest", pathError("remove", path, errno).what());
    try {
        // Loaded afresh because a delete by digest has not read the index yet, and after a delete
        // by tag other tags may still name the digest. It is saved only if an entry was removed.
        registryTagIndex idx = registryLoadTags(name, root_);
        if (std::erase_if(idx.Tags, [&](const auto& t) { return t.second == digest; }) > 0)
            registrySaveTags(name, idx, root_);
    } catch (const std::exception& e) {
        // The manifest is gone but tags still name it: a second DELETE of the digest removes them.
        return writeFailure(500, "UNKNOWN", "manifest deleted, but its tags could not be removed", e.what());
    }
    return Response(202);
}

Response registryServer::handleBlob(Request& req, const std::string& name, const std::string& digest) {
    bool del = req.method == "DELETE";
    if (req.method != "GET" && req.method != "HEAD" && !del) {
        Response r = writeError(405, "UNSUPPORTED", "method not allowed", req.method);
        r.set("Allow", kBlobAllow);
        return r;
    }
    // Access comes before the digest check, so a client without it gets the same refusal whatever
    // digest it sends.
    if (del) {
        if (auto deny = checkWrite(req)) return *deny;
    } else if (!checkAuth(req, false)) {
        return writeUnauthorized();
    }
    if (!validDigest(digest)) return writeError(400, "DIGEST_INVALID", "invalid digest format", digest);
    if (del) return httpd::blockingCall([&] { return handleBlobDelete(req, digest); });

    std::string hex = hexOf(digest);
    // Only what the registry's records name: other store objects (root
    // filesystems, backups) are not the registry's to hand out.
    if (!cas_.Exists(hex) || !registryNamesBlob(name, hex, clock(), root_))
        return writeError(404, "BLOB_UNKNOWN", "blob unknown to registry", digest);
    std::string path = cas_.GetPath(hex);
    // From here on the open descriptor is used, not the path: on POSIX the bytes stay readable
    // even if a DELETE unlinks the object meanwhile. O_NOFOLLOW makes a symlink in the object's
    // place fail to open.
    auto fd = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    if (!*fd) {
        // The object can vanish between the existence check and the open, which the client sees as
        // an unknown blob, not a server error.
        if (errno == ENOENT) return writeError(404, "BLOB_UNKNOWN", "blob unknown to registry", digest);
        return writeFailure(500, "UNKNOWN", "failed to open blob", pathError("open", path, errno).what());
    }
    // Opening a directory read-only succeeds, so the type has to be checked on the descriptor.
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode))
        return writeError(404, "BLOB_UNKNOWN", "blob unknown to registry", digest);
    Response r;
    if (req.method == "HEAD") {
        r.status = 200;
        r.set("Content-Length", std::to_string(st.st_size));
        r.set("Content-Type", "application/octet-stream");
        r.set("Accept-Ranges", "bytes");
    } else {
        // The quoted digest serves as ETag, since other content would have another digest.
        r = httpd::serveFile(req, fd, st, "application/octet-stream", "\"" + digest + "\"");
    }
    r.set("Docker-Content-Digest", digest);
    return r;
}

Response registryServer::handleBlobDelete(Request&, const std::string& digest) {
    std::string hex = hexOf(digest);
    try {
        // Exclusive: no ingest is between storing objects and naming them.
        storage::StoreLock lock = cas_.lockExclusive();
        // Gathered under the exclusive lock, so the set still holds when the object is deleted
        // below. If gathering it throws, the reply is a 500 and nothing is deleted.
        auto named = storage::strictManifestRefs(cas_, "registry blob delete");
        if (named.count(hex)) {
            Response r = writeError(405, "UNSUPPORTED", "blob is part of a store manifest", digest);
            // Shorter than kBlobAllow, because DELETE is refused for this particular blob.
            r.set("Allow", "GET, HEAD");
            return r;
        }
        if (!cas_.Exists(hex)) return writeError(404, "BLOB_UNKNOWN", "blob unknown to registry", digest);
        // Only the object goes; the repository's records are not touched here. A later GET still
        // answers 404, as handleBlob asks the store before it asks the records.
        cas_.Delete(hex);
    } catch (const std::exception& e) {
        return writeFailure(500, "UNKNOWN", "failed to delete blob", e.what());
    }
    return Response(202);
}

}  // namespace zaro::registry
