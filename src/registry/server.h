#pragma once
// The registry's HTTP API over the records of registry.h and the store's
// objects directory: routing, access, errors, catalog, tags, manifests,
// blobs and blob uploads. Transport lives in httpd.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/crypto.h"
#include "httpd/httpd.h"
#include "registry/registry.h"
#include "storage/cas.h"

namespace zaro::registry {

struct registryConfig {
    int Port = 5000;
    bool TLS = false;
    std::string CertFile;
    std::string KeyFile;
    bool ReadOnly = false;
    bool Public = true;
    std::string TokenKey;
};

struct registryUploadSession {
    std::string UUID;
    std::string Repo;
    int64_t StartedAt = 0;  // Unix seconds
    int64_t BytesRecv = 0;  // what the data file holds, appended before a restart too
    std::string FilePath;
    // The digest of the data file so far, taken as the bytes arrive, and
    // the file as it was when the digest last caught up with it (size,
    // inode, change time). Absent (a session found on disk after a
    // restart, an append that failed), or when the file no longer looks
    // like that, completion hashes the file instead.
    std::optional<crypto::Hasher> digest;
    struct stat digested {};
    // Held by every append and by completion, so no append lands after the
    // hash is taken; done once completion has removed the upload.
    httpd::Mutex write;  // held across body reads
    bool done = false;
};

class registryServer {
public:
    registryServer(registryConfig config, std::string root = kRegistryRoot, std::string casDir = kCASDir);

    httpd::Response handleRoot(httpd::Request& req);
    // Expires sessions older than an hour and orphaned upload directories
    // older than two hours, as of now (Unix seconds).
    void cleanupStalledUploads(int64_t now);

    // The clock of sessions and the token check; tests replace it.
    std::function<int64_t()> clock;
    // Removes an upload tree the cleanup has set aside (throws Error); tests
    // replace it to see what the removal runs beside.
    std::function<void(const std::string&)> removeUploadTree;

    const std::string& root() const { return root_; }

private:
    using Response = httpd::Response;
    using Request = httpd::Request;
    using SessionPtr = std::shared_ptr<registryUploadSession>;

    Response handleV2Check(Request& req);
    Response handleCatalog(Request& req);
    Response handleTagsList(Request& req, const std::string& name);
    Response handleManifest(Request& req, const std::string& name, const std::string& ref);
    Response handleManifestGet(Request& req, const std::string& name, const std::string& ref, bool head);
    Response handleManifestPut(Request& req, const std::string& name, const std::string& ref);
    Response handleManifestDelete(Request& req, const std::string& name, const std::string& ref);
    // The blocking halves of manifest PUT and DELETE, run on the pool.
    std::optional<Response> storeManifest(const std::string& name, const std::string& ref, const std::string& body,
                                          const std::string& digest);
    Response deleteManifest(const std::string& name, const std::string& ref);
    Response handleBlob(Request& req, const std::string& name, const std::string& digest);
    Response handleBlobDelete(Request& req, const std::string& digest);
    Response handleBlobUpload(Request& req, const std::string& name, const std::string& rest);
    Response handleBlobUploadInit(Request& req, const std::string& name);
    Response handleBlobUploadPatch(Request& req, const std::string& name, const std::string& id);
    Response handleBlobUploadComplete(Request& req, const std::string& name, const std::string& id);
    Response completeUpload(const std::string& name, const std::string& id, const std::string& digest,
                            Request* finalBody);
    // Hashes the data, moves a verified blob into the store and indexes it;
    // blocking work, run on the pool with the session's write lock held.
    Response storeUpload(registryUploadSession& s, const std::string& name, const std::string& id,
                         const std::string& digest);
    // A failure of the stalled-upload cleanup, on stderr once per cause.
    void reportCleanupFailure(const std::string& cause);
    // The session of an id; one is made (and recorded) for upload data left
    // without a session, e.g. by a restart. nullptr when there is neither.
    SessionPtr lookupSession(const std::string& id, const std::string& name);
    // Appends the request body to the session's data file; the caller holds
    // the session's write lock. Throws Error.
    int64_t writeUploadData(registryUploadSession& s, Request& req, bool create);
    void dropSession(const std::string& id);
    // Ends an upload that will not be completed: its tree goes and its
    // session is dropped (a tree that cannot be removed is left to the
    // cleanup). The caller holds the session's write lock.
    void endUpload(registryUploadSession& s, const std::string& id);

    bool checkAuth(const Request& req, bool write) const;
    bool validateToken(std::string_view token, bool write) const;
    // nullopt when the write may go on; else the 403 or 401.
    std::optional<Response> checkWrite(const Request& req) const;
    std::string uploadDir(const std::string& id) const;

    registryConfig config_;
    std::string root_;
    storage::CASStore cas_;
    std::shared_mutex mu_;
    std::map<std::string, SessionPtr> uploads_;
    std::mutex reportedMu_;
    std::set<std::string> reported_;
};

// A line on the server's log (stderr), control characters escaped.
void logLine(const std::string& line);
// An error reply for a failure whose cause is the server's own (host paths,
// parser text): the client gets the code and the short message, the cause
// goes to the log. A server-side failure (500) carries the code UNKNOWN.
// The reply to a body that finds no room in the server's budget of bodies
// in memory (httpd::BodyOverBudget): 429, try again, its body unread.
httpd::Response writeBusy();
httpd::Response writeFailure(int status, const std::string& code, const std::string& message,
                             const std::string& cause);
// The error reply: {"errors":[{"code","message","detail"}]} and a newline.
httpd::Response writeError(int status, const std::string& code, const std::string& message,
                           const std::string& detail = "");
httpd::Response writeUnauthorized();

}  // namespace zaro::registry
