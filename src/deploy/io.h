#pragma once
// The deploy module's small file and process helpers.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zaro::deploy {

// Appends bytes to a file, creating it with mode 0644; throws zaro::Error.
void appendFile(const std::string& path, std::string_view data);
// systemctl <verb> <unit>, output discarded, ended at the deadline; throws the run error.
void runSystemctl(const std::string& verb, const std::string& unit,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace zaro::deploy
