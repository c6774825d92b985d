#pragma once
#include <string>
#include <vector>

#include "cli/command.h"

namespace zaro::cmd {

// The access gate run before every command that has a run function.
// Throws zaro::Error to refuse.
void rbacGate(cli::Command& cmd, const std::vector<std::string>& args);

}  // namespace zaro::cmd
