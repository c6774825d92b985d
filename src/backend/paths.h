#pragma once
// Fixed host paths of the container backends.

namespace zaro::backend {

inline constexpr const char* ContainerBaseDir = "/var/lib/zaro/containers";
inline constexpr const char* ImageBaseDir = "/var/lib/zaro/images";
inline constexpr const char* SystemdUnitDir = "/etc/systemd/system";
inline constexpr const char* NspawnDir = "/etc/systemd/nspawn";
// Where `systemctl set-property` keeps its persistent drop-ins.
inline constexpr const char* SystemdControlDir = "/etc/systemd/system.control";
inline constexpr const char* DefaultBridge = "zarobr0";
inline constexpr const char* MountInfo = "/proc/self/mountinfo";

}  // namespace zaro::backend
