#pragma once
// Resource limits given on the command line, checked before they are written
// into a settings file or handed to the service manager.
#include <string>

namespace zaro::validate {

// A byte size such as 512M, 2G or 1048576 (optional K, M, G, T, P or E),
// more than zero and within 64 bits. Throws zaro::Error otherwise.
void checkMemorySize(const std::string& value);

// A CPU quota in percent: a positive whole number such as 50 or 200.
void checkCpuPercent(const std::string& value);

}  // namespace zaro::validate
