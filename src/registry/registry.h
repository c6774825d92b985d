#pragma once
// The registry's records: the tree under /var/lib/zaro/registry (manifests
// by repository and digest, tag indexes, upload data, the token key), the
// name and digest patterns, manifest typing, access tokens, upload ids and
// Basic credentials. Every function takes the registry root so tests can
// move it; the program passes kRegistryRoot.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zaro::registry {

inline constexpr const char* kRegistryRoot = "/var/lib/zaro/registry";
inline constexpr const char* kCASDir = "/var/lib/zaro/cas";
// Bodies of manifest PUTs are refused above this size.
inline constexpr std::size_t kMaxManifestBytes = 10 << 20;

// registryNameRegex, registryDigestRegex, the OCI tag grammar and the form
// of issued upload ids.
bool validName(std::string_view name);
bool validDigest(std::string_view digest);
bool validTag(std::string_view tag);
bool validUploadId(std::string_view id);

// The tag index of one repository (tags.json).
struct registryTagIndex {
    std::map<std::string, std::string> Tags;  // tag -> "sha256:<hex>"
};
// Two-space JSON, tags in byte order, no trailing newline.
std::string encodeTagIndex(const registryTagIndex& idx);
// Lenient: anything that is not such an object gives an empty index;
// members that are not strings are skipped.
registryTagIndex decodeTagIndex(std::string_view bytes);

std::string registryManifestPath(const std::string& repo, const std::string& digest,
                                 const std::string& root = kRegistryRoot);
std::vector<std::string> registryListRepos(const std::string& root = kRegistryRoot);
registryTagIndex registryLoadTags(const std::string& repo, const std::string& root = kRegistryRoot);
// Writes tags.json by temporary file and rename. Throws Error.
void registrySaveTags(const std::string& repo, const registryTagIndex& idx, const std::string& root = kRegistryRoot);
// Read-modify-write of one repository's index under a lock file beside it,
// so concurrent changes (threads or processes) are never lost. change
// returns true when it changed the index; only then is it saved. Throws Error.
void registryUpdateTags(const std::string& repo, const std::function<bool(registryTagIndex&)>& change,
                        const std::string& root = kRegistryRoot);

std::string registryDetectManifestType(std::string_view manifest);
// Object names (digests less "sha256:") of config, layers and manifests, in
// that order, duplicates kept.
std::vector<std::string> registryExtractBlobDigests(std::string_view manifest);

std::string registryLoadOrCreateTokenKey(const std::string& root = kRegistryRoot);
// "<scopes>|<expiry>.<hex HMAC-SHA256>"
std::string registrySignToken(const std::string& key, bool push, int64_t expiryUnix);
// The checking rules: signature, then expiry (valid through its second),
// then "push" in the scopes when write is needed.
bool registryCheckToken(const std::string& key, std::string_view token, bool write, int64_t nowUnix);

std::string registryNewUUID();
// Decodes "Basic <base64>" (the prefix optional). Throws Error.
std::string registryDecodeBasicAuth(std::string_view header);

// Does any record of the registry name this object (digest without
// "sha256:")? The rules of the collectors' kept set, for one object.
bool registryNamesObject(const std::string& hex, const std::string& root = kRegistryRoot);

}  // namespace zaro::registry
