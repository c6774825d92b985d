#pragma once
// Fixed locations of the workload layer.
namespace zaro::workload {
inline constexpr const char* kStateFile = "/var/lib/zaro/workload-state.json";
inline constexpr const char* kMachinesDir = "/var/lib/machines";
inline constexpr const char* kHybridDir = "/var/lib/zaro/hybrid";
inline constexpr const char* kVMsDir = "/var/lib/zaro/vms";
inline constexpr const char* kUnitDir = "/etc/systemd/system";
inline constexpr const char* kImagesDir = "/var/lib/zaro/images";
inline constexpr const char* kCASDir = "/var/lib/zaro/cas";
inline constexpr const char* kDavuRorDir = "/var/lib/zaro/davuror";
// A dash in a slice name nests it: zaro-hybrid.slice lives inside zaro.slice.
inline constexpr const char* kHybridCgroup = "/sys/fs/cgroup/zaro.slice/zaro-hybrid.slice";
inline constexpr const char* kMachineCgroup = "/sys/fs/cgroup/machine.slice";
}  // namespace zaro::workload
