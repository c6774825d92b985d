#pragma once
// The encrypting CDN client: a blob on the CDN is its content compressed as
// one Zstandard frame (or left as it is with NoCompress) and then encrypted
// with age to every recipient, still named by the plain content's hash.
// There is no header: a reader decides by the zstd magic of the decrypted
// bytes. Manifests pass through unencrypted.
#include <string>
#include <vector>

#include "cdn/client.h"

namespace zaro::cdn {

class EncryptedClient : public Transport {
public:
    explicit EncryptedClient(Client inner) : Inner(std::move(inner)) {}

    Client Inner;
    std::vector<std::string> Recipients;
    std::string IdentityPath;
    bool NoCompress = false;
    bool StorageRead = false;

    RemoteBlob statBlob(const std::string& hash) override;
    Manifest PullManifest(const std::string& name) override { return Inner.PullManifest(name); }
    void PushManifest(const std::string& name, const Manifest& m) override { Inner.PushManifest(name, m); }

    // Whole-buffer forms.
    void PushBlob(const std::string& hash, std::string_view plain);
    std::string PullBlob(const std::string& hash);

    // Streaming forms: pulls go download -> age -> zstd -> SHA-256 -> a
    // nameless file in the objects directory, named only when the hash
    // matches; pushes go object -> SHA-256 and zstd -> age -> a nameless
    // file, uploaded once the hash is known to match.
    uint64_t pullInto(const std::string& objectsDir, const std::string& hash) override;
    // The sizes are compared once the encrypted bytes are made: for the same
    // content and recipients they come out the same size.
    bool pushFrom(const std::string& hash, int fd, uint64_t size, const std::string& scratchDir,
                  const RemoteBlob& onCDN) override;

private:
    // The stored bytes of a blob, to sink.
    void fetchRaw(const std::string& hash, const std::function<void(std::string_view)>& sink);
};

// Inner wrapped with the recipients of the key directory.
EncryptedClient NewEncryptedClientFromInner(Client inner, const std::string& keyDir = "/etc/zaro/encryption");
EncryptedClient NewEncryptedClient();

}  // namespace zaro::cdn
