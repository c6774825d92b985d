#pragma once
// Facts about this host.
#include <cstddef>
#include <string>

namespace zaro::host {

// The host's name, or empty when it cannot be read.
std::string name();

// The cores this process may run on (its affinity mask, which a container
// or taskset narrows), at least 1: how many threads are worth running at once.
std::size_t usableCores();

}  // namespace zaro::host
