#pragma once
// What the process views (ps, top) print alike.
#include <string>

#include "cli/output.h"

namespace zaro::cmd {

// The TYPE cell: blue for a VM, cyan for a container, dim for a service.
cli::Styled colorWorkloadType(const std::string& type);

}  // namespace zaro::cmd
