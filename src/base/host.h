#pragma once
// Facts about this host.
#include <string>

namespace zaro::host {

// The host's name, or empty when it cannot be read.
std::string name();

}  // namespace zaro::host
