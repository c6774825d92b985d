#pragma once
// Fixed host paths of the container backends.

namespace zaro::backend {

inline constexpr const char* kContainerBaseDir = "/var/lib/zaro/containers";
// Beneath the containers' base: the file a deploy holds (a flock naming its
// holder) for each instance it works on, "<instance>.lock".
inline constexpr const char* kDeployLocksDir = ".deploy-locks";
inline constexpr const char* kImageBaseDir = "/var/lib/zaro/images";
// The proot backend's data directory: its containers, images and scratch space.
inline constexpr const char* kProotDataDir = "/var/lib/zaro/proot";
inline constexpr const char* kSystemdUnitDir = "/etc/systemd/system";
inline constexpr const char* kNspawnDir = "/etc/systemd/nspawn";
// Where `systemctl set-property` keeps its persistent drop-ins.
inline constexpr const char* kSystemdControlDir = "/etc/systemd/system.control";
inline constexpr const char* kDefaultBridge = "zarobr0";
// A network link exists while its directory here does.
inline constexpr const char* kNetClassDir = "/sys/class/net";

}  // namespace zaro::backend
