#pragma once
// Fixed locations of the store and the records it reads. No flag or
// environment variable moves them; tests move the world instead.
namespace zaro::storage {

inline constexpr const char* kDefaultCASDir = "/var/lib/zaro/cas";
inline constexpr const char* kDefaultObjectsDir = "/var/lib/zaro/cas/objects";
inline constexpr const char* kDefaultRefsDir = "/var/lib/zaro/cas/refs";
inline constexpr const char* kDavuRorDir = "/var/lib/zaro/davuror";
inline constexpr const char* kRegistryDir = "/var/lib/zaro/registry";
inline constexpr const char* kRetentionConfigPath = "/etc/zaro/cas-retention.yaml";

// Taken shared by ingest and exclusive by collection, so a sweep never
// removes objects of a manifest that another process is about to save.
inline constexpr const char* kLockFileName = ".lock";

}  // namespace zaro::storage
