#pragma once
// Where the access-control store lives. Fixed: nothing moves it.
namespace zaro::rbac {

inline constexpr const char* kRbacDir = "/etc/zaro/rbac";
inline constexpr const char* kRolesFile = "roles.yaml";
inline constexpr const char* kBindingsFile = "bindings.yaml";
// Held by every change to the two files, from read to rename.
inline constexpr const char* kLockFile = ".lock";

}  // namespace zaro::rbac
