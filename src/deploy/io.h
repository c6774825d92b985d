#pragma once
// The deploy module's small file and process helpers.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace zaro::deploy {

// Appends bytes to a file, creating it with mode 0644; throws zaro::Error.
void appendFile(const std::string& path, std::string_view data);
// The exclusive lock of a lock file (fs::tryLockFile; fs::lockRemovableFile
// when `removable`, for a file that goes with its last user), waited for
// until `deadline` at most: an empty descriptor when another process still
// holds it then. `onWait` is called once, before the first wait.
UniqueFd lockUntil(const std::string& path, std::chrono::steady_clock::time_point deadline, bool removable,
                   const std::function<void()>& onWait = {});
// systemctl <verb> <unit>, output discarded, ended at the deadline; throws the run error.
void runSystemctl(const std::string& verb, const std::string& unit,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace zaro::deploy
