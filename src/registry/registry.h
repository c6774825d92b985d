#pragma once
// The registry's records: the tree under /var/lib/zaro/registry (manifests
// by repository and digest, tag indexes, upload data, the token key), the
// name and digest patterns, manifest typing, access tokens, upload ids and
// Basic credentials. Every function takes the registry root so tests can
// move it; the program passes kRegistryRoot.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/fd.h"
#include "storage/regmanifest.h"

namespace zaro::registry {

inline constexpr const char* kRegistryRoot = "/var/lib/zaro/registry";
inline constexpr const char* kCASDir = "/var/lib/zaro/cas";
// Bodies of manifest PUTs are refused above this size, and stored manifests
// above it are damaged.
inline constexpr std::size_t kMaxManifestBytes = storage::kMaxRegistryManifestBytes;
// Repository names longer than this are refused: each name is a path under
// the registry root and must fit one path component where it is flattened.
inline constexpr std::size_t kMaxNameLength = 255;

// The file name of a repository's tag index, in tags/<repository>/.
inline constexpr const char* kTagIndexFile = "tags.json";

// registryNameRegex (at most kMaxNameLength characters, and no component
// but the first named kTagIndexFile, which would be another repository's
// index), registryDigestRegex, the OCI tag grammar and the form of issued
// upload ids.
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
// Throws Error when the bytes are not such an object ("tags" missing or
// null is an empty index).
registryTagIndex decodeTagIndex(std::string_view bytes);

std::string registryManifestPath(const std::string& repo, const std::string& digest,
                                 const std::string& root = kRegistryRoot);
std::vector<std::string> registryListRepos(const std::string& root = kRegistryRoot);
// Whether a stored manifest still is the one its digest names, which is the
// only one the server serves. Missing: no file. Unreadable: closed to this
// user (a run without root), so not known. Damaged: bytes that hash to
// another digest, a file the server would not read (too large, not a
// regular file, an invalid digest), or bytes that a push would refuse
// (storage::readRegistryManifest: no JSON, nested too deep).
enum class ManifestState { Intact, Missing, Unreadable, Damaged };
ManifestState registryManifestState(const std::string& repo, const std::string& digest,
                                    const std::string& root = kRegistryRoot);
// The state of each manifest, by repository and digest: of every entry of
// the manifests tree named as a digest, whatever it is (a directory there
// is a damaged manifest, not a repository), and of every digest that
// `tagged` (repository -> its tag index) names, so that what the listing of
// tags and the counts of manifests call damaged is one reading. A tree that
// cannot be read to its end gives what it showed.
using ManifestStates = std::map<std::string, std::map<std::string, ManifestState>>;
ManifestStates registryManifestStates(const std::map<std::string, registryTagIndex>& tagged,
                                      const std::string& root = kRegistryRoot);
// A missing tags.json is an empty index; one that cannot be read or decoded
// throws Error, so no change is ever saved over tags it could not see.
registryTagIndex registryLoadTags(const std::string& repo, const std::string& root = kRegistryRoot);
// Writes tags.json by temporary file and rename. Throws Error.
void registrySaveTags(const std::string& repo, const registryTagIndex& idx, const std::string& root = kRegistryRoot);
// The cross-process lock of one repository (a lock file beside its tag
// index), held while its tag index or blob index changes. Throws Error.
UniqueFd registryLockRepo(const std::string& repo, const std::string& root = kRegistryRoot);
// Read-modify-write of one repository's index under its lock, so concurrent
// changes (threads or processes) are never lost. change returns true when it
// changed the index; only then is it saved. Throws Error.
void registryUpdateTags(const std::string& repo, const std::function<bool(registryTagIndex&)>& change,
                        const std::string& root = kRegistryRoot);

// The index of the blobs each repository names, so a blob request costs the
// same whatever the number of manifests: <root>/named/<repository, "/" as
// ",">/<hex>/ holds "sha256:<manifest hex>" for each manifest of the
// repository that names the blob (its own body, config, layers, child
// manifests) and "named" beside them, and "upload" while an upload into the
// repository committed it less than the collectors' grace ago. Changes are made under the
// repository's lock (registryLockRepo), which the caller holds. Throw Error.
void registryIndexManifest(const std::string& repo, const std::string& manifestHex, std::string_view body,
                           const std::string& root = kRegistryRoot);
void registryUnindexManifest(const std::string& repo, const std::string& manifestHex, std::string_view body,
                             const std::string& root = kRegistryRoot);
void registryIndexUpload(const std::string& repo, const std::string& hex, const std::string& root = kRegistryRoot);
// Whether the repository names the blob, else whether any repository does
// (a blob is served under any repository name). Never fails.
bool registryNamesBlob(const std::string& repo, const std::string& hex, int64_t nowUnix,
                       const std::string& root = kRegistryRoot);
// Builds the index of every repository that has manifests and no index
// (a registry written before the index existed). Throws Error.
void registryBuildIndex(const std::string& root = kRegistryRoot);
// Drops upload entries older than the grace, and blob entries left empty.
// Throws Error, after pruning what it can, when a repository could not be.
void registryPruneIndex(int64_t nowUnix, const std::string& root = kRegistryRoot);

// The two readings of storage::readRegistryManifest that never fail: bytes
// it refuses have the image manifest type and name no object.
std::string registryDetectManifestType(std::string_view manifest);
// Object names (digests less "sha256:") of config, layers and manifests, in
// that order, duplicates kept.
std::vector<std::string> registryExtractBlobDigests(std::string_view manifest);

// The key text; a missing key is made (created exclusively, under a lock,
// so two first uses agree on one key) and a blank one replaced. Throws
// Error when the key cannot be read or written: a token signed with a key
// that no server holds would never validate.
std::string registryLoadOrCreateTokenKey(const std::string& root = kRegistryRoot);
// "<scopes>|<expiry>.<hex HMAC-SHA256>"
std::string registrySignToken(const std::string& key, bool push, int64_t expiryUnix);
// The checking rules: signature, then expiry (valid through its second),
// then "push" in the scopes when write is needed.
bool registryCheckToken(const std::string& key, std::string_view token, bool write, int64_t nowUnix);

std::string registryNewUUID();
// Decodes "Basic <base64>" (the prefix optional); nothing when it is no base64.
std::optional<std::string> registryDecodeBasicAuth(std::string_view header);

}  // namespace zaro::registry
