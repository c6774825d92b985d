#pragma once
#include <string>

namespace zaro::cmd {

// The platform configuration file: --config when given, else the default.
std::string getConfigPath();

// The text at a dotted key of the platform configuration, or "" when the
// file, the key or a text value is missing. Never fails.
std::string configValue(const std::string& key);

}  // namespace zaro::cmd
