#pragma once
// Fixed host paths of the deploy commands.

namespace zaro::deploy {

inline constexpr const char* kContainerBaseDir = "/var/lib/zaro/containers";
inline constexpr const char* kCASBaseDir = "/var/lib/zaro/cas";
inline constexpr const char* kHistoryDir = "/var/lib/zaro/deployments";

}  // namespace zaro::deploy
