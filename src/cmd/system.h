#pragma once
// The run operation of `system info`, shared with the `status` shortcut so
// both print the same: the arguments are not used.
#include "cli/command.h"

namespace zaro::cmd {

void systemInfoRun(cli::Context& ctx);

}  // namespace zaro::cmd
