#pragma once
// What the process views (ps, top) print alike.
#include <string>

namespace zaro::cmd {

// The TYPE cell: blue for a VM, cyan for a container, dim for a service.
std::string colorWorkloadType(const std::string& type);

}  // namespace zaro::cmd
