#pragma once
#include <chrono>
#include <string>

namespace zaro::cmd {

// The platform configuration file: --config when given, else the default.
std::string getConfigPath();

// The text at a dotted key of the platform configuration, or "" when the
// file, the key or a text value is missing. Never fails.
std::string configValue(const std::string& key);

// A duration setting in whole seconds of at least one; throws
// "invalid setting <key>: ..." for any other text.
std::chrono::seconds parseSecondsSetting(const char* key, const std::string& text);
// The duration setting at key, parsed as above; fallback when it is unset.
std::chrono::seconds configSeconds(const char* key, std::chrono::seconds fallback);

}  // namespace zaro::cmd
