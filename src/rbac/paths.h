#pragma once
// Where the access-control store lives. Fixed: nothing moves it.
namespace zaro::rbac {

inline constexpr const char* RbacDir = "/etc/zaro/rbac";
inline constexpr const char* RolesFile = "roles.yaml";
inline constexpr const char* BindingsFile = "bindings.yaml";
// Held by every change to the two files, from read to rename.
inline constexpr const char* LockFile = ".lock";

}  // namespace zaro::rbac
