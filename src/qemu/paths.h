#pragma once
// Fixed locations of the assembled QEMU profiles and of the store they come from.
#include "storage/paths.h"

namespace zaro::qemu {

inline constexpr const char* kProfilesDir = "/var/lib/zaro/qemu";
inline constexpr const char* kCASObjectsDir = storage::kDefaultObjectsDir;
inline constexpr const char* kCASRefsDir = storage::kDefaultRefsDir;
inline constexpr const char* kKVMDevice = "/dev/kvm";

}  // namespace zaro::qemu
