#pragma once
// Fixed locations of the VM definitions, their units and the outside runtime.
namespace zaro::vm {

inline constexpr const char* kVMsDir = "/var/lib/zaro/vms";
inline constexpr const char* kUnitDir = "/etc/systemd/system";
inline constexpr const char* kRuntimeBinary = "/usr/bin/zaro-runtime";

// Inside a VM directory.
inline constexpr const char* kConfigFile = "config.yaml";
inline constexpr const char* kEnvironmentFile = "environment";
inline constexpr const char* kMountsDir = "mounts";
inline constexpr const char* kStrandConfFile = "strand.conf";
// The guest's own tree, and a file in it as the guest names it.
inline constexpr const char* kGuestRoot = "rootfs";
inline constexpr const char* kGuestStrandSettings = "etc/strand/server.json";

}  // namespace zaro::vm
