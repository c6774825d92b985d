#pragma once
// What the registry reads of a manifest: its content type and the objects it
// names. One reader for the server (push and pull), the registry's views and
// both collectors of the store's objects, so a manifest stored before a bound
// is read within it like a new one.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zaro::storage {

// A manifest body is at most this large, pushed or stored; a stored one that
// is larger is damaged.
inline constexpr std::size_t kMaxRegistryManifestBytes = 10 << 20;

struct RegistryManifest {
    // "mediaType" when a string; else the image index type for
    // "schemaVersion" 2 with a "manifests" member; else the image manifest type.
    std::string type;
    // Object names (digests less a leading "sha256:") of "config", then of
    // "layers" and "manifests" in their order, duplicates kept; filled only
    // when asked for.
    std::vector<std::string> digests;
};

// Reads a manifest in one pass of json::parse (its nesting bound included)
// that keeps only the members above, so reading costs the body and the
// digests it names, never a tree of everything in it. Throws Error with the
// parser's reason for a body that is no JSON within those bounds, or that is
// over kMaxRegistryManifestBytes: a push refuses it, and a stored one is damaged.
RegistryManifest readRegistryManifest(std::string_view body, bool digests);

}  // namespace zaro::storage
