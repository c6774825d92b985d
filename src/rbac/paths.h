#pragma once
// Where the access-control store lives. Fixed: nothing moves it.
namespace zaro::rbac {

inline constexpr const char* RbacDir = "/etc/zaro/rbac";
inline constexpr const char* RolesFile = "roles.yaml";
inline constexpr const char* BindingsFile = "bindings.yaml";

}  // namespace zaro::rbac
