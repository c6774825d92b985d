#pragma once
// Names that become directory names, unit instances and machine names.
#include <string>

namespace zaro::validate {

// Throws zaro::Error saying why `name` cannot name a container or workload.
void WorkloadName(const std::string& name);

}  // namespace zaro::validate
