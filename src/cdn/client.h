#pragma once
// The CDN client: public GET and HEAD of blobs and manifests under two base
// URLs, and PUT (and authenticated reads) against one storage zone of the
// provider's storage API, with the zone's access key in an AccessKey header.
// Blobs are named "sha256:<hash of their content>"; each manifest has one
// current copy, "v2/public/<name>/latest.json".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cdn/http.h"
#include "storage/cas.h"

namespace zaro::cdn {

inline constexpr const char* kConfigPath = "/etc/zaro/config.yaml";
inline constexpr const char* kDefaultBlobsURL = "https://blobs.zaro.dev";
inline constexpr const char* kDefaultManifestsURL = "https://manifests.zaro.dev";
// Storage endpoints are https://<region>.<kStorageDomain>.
inline constexpr const char* kStorageDomain = "storage.bunnycdn.com";
inline constexpr const char* kDefaultRegion = "ny";
inline constexpr long kRequestTimeoutSeconds = 300;
// Ceilings for what a download may grow to: a blob (stored or, after
// decompression, plain; `cdn.max_blob_size` sets another) and a manifest.
inline constexpr uint64_t kMaxBlobBytes = uint64_t(64) << 30;
inline constexpr uint64_t kMaxManifestBytes = uint64_t(64) << 20;
// A manifest read from the CDN lists at most this many objects, and a push
// sends none that lists more.
inline constexpr size_t kMaxManifestObjects = 500000;

using Manifest = storage::BlobManifest;

// The `cdn` mapping of the platform configuration.
struct CDNConfig {
    std::string BlobsURL;
    std::string ManifestsURL;
    std::string StorageAPIKey;
    std::string StorageZone;
    std::string Region;
    // A size as `truncate -s` reads it ("100G"); empty or malformed gives kMaxBlobBytes.
    std::string MaxBlobSize;
};

// The values of the text's `cdn` mapping; all empty when the text does not
// decode as a whole (a syntax error anywhere, a mapping where text belongs).
CDNConfig parseConfig(std::string_view yamlText);
// Shell-style ${NAME} and $NAME references, but only in a value holding "${".
std::string expandEnv(std::string_view value);
// The first 12 characters, or the whole text when shorter.
std::string shortHash(std::string_view hash);
// Refuses a received manifest before anything of it is saved: a name that is
// no single file-name component, a digest that is not 64 lower-case hex
// digits, a path that is empty, absolute or holds "..".
void checkReceivedManifest(const Manifest& m);
// Refuses a manifest of more objects than a pull reads: "<n> objects, more
// than the <max> a pull reads".
void checkManifestCount(const Manifest& m);

// What the CDN holds under a blob's name: nothing, or a file of the size
// it reports (none when it reports no size).
struct RemoteBlob {
    bool present = false;
    std::optional<uint64_t> size;
};

// What the transfer commands need of a client; the plain client and the
// encrypting one are both one.
class Transport {
public:
    virtual ~Transport() = default;
    virtual RemoteBlob statBlob(const std::string& hash) = 0;
    virtual Manifest PullManifest(const std::string& name) = 0;
    virtual void PushManifest(const std::string& name, const Manifest& m) = 0;
    // Downloads a blob into objectsDir under its hash, checked against it;
    // returns its size. On any failure nothing appears under the name.
    // storage::WriteError: the local write failed.
    virtual uint64_t pullInto(const std::string& objectsDir, const std::string& hash) = 0;
    // Uploads the object open at fd (size bytes) under hash; scratchDir may
    // take a nameless work file as large as the object. The upload is left
    // out, and false returned, only when onCDN (what statBlob found) has
    // exactly the size of the bytes this upload would send: a shorter copy
    // (a cut-off upload) is replaced, and so is one whose size is unknown.
    virtual bool pushFrom(const std::string& hash, int fd, uint64_t size, const std::string& scratchDir,
                          const RemoteBlob& onCDN) = 0;
};

class Client : public Transport {
public:
    std::string BlobsBaseURL;
    std::string ManifestsBaseURL;
    std::string StorageAPIKey;
    std::string StorageZoneName;
    std::string Region;
    // No blob download, stored or decompressed, grows past this.
    uint64_t MaxBlobBytes = kMaxBlobBytes;

    // Values of the file (expanded), else the environment, else the defaults.
    explicit Client(const CDNConfig& fileValues);

    std::string publicBlobURL(const std::string& hash) const;
    std::string publicManifestURL(const std::string& name) const;
    // Throws when the region is no plain host-name label.
    std::string storageBlobURL(const std::string& hash) const;
    std::string storageManifestURL(const std::string& name) const;

    std::string PullBlob(const std::string& hash);
    bool BlobExists(const std::string& hash);
    RemoteBlob statBlob(const std::string& hash) override;
    Manifest PullManifest(const std::string& name) override;
    void PushBlob(const std::string& hash, std::string_view data);
    void PushManifest(const std::string& name, const Manifest& m) override;
    std::string StorageReadBlob(const std::string& hash);
    bool StorageBlobExists(const std::string& hash);
    // The same answer with the size the storage API reports.
    RemoteBlob storageStatBlob(const std::string& hash);

    uint64_t pullInto(const std::string& objectsDir, const std::string& hash) override;
    bool pushFrom(const std::string& hash, int fd, uint64_t size, const std::string& scratchDir,
                  const RemoteBlob& onCDN) override;

    // The stored bytes of a blob from the public URL, unchecked, to sink;
    // refused the moment they pass MaxBlobBytes.
    void fetchBlob(const std::string& hash, const std::function<void(std::string_view)>& sink);
    // PUT of stored bytes (a buffer, or size bytes from fd) to the storage
    // blob URL; checks key and zone first.
    void putBlob(const std::string& hash, std::string_view body, int fd, uint64_t size);
    // Checks key then zone; throws "<what>: StorageAPIKey not configured", ...
    void requireStorage(const std::string& what, bool needZone = true) const;

private:
    // Sends; a transport failure becomes "<prefix>: <reason>".
    HttpResponse send(const std::string& prefix, const HttpRequest& req);
    // PUT with the access key; 200 and 201 succeed.
    void storagePut(const std::string& prefix, const std::function<std::string()>& url, const char* contentType,
                    std::string_view body, int fd, uint64_t size);
    std::string storageBase() const;
    std::vector<std::string> authHeaders(std::vector<std::string> more = {}) const;
    // A response body for an error message: short, printable, never the key.
    std::string errorBody(const std::string& body) const;

    std::shared_ptr<HttpClient> http_;
};

Client NewClientFromConfigFile(const std::string& path);
Client NewClient();

}  // namespace zaro::cdn
