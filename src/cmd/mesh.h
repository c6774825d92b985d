#pragma once
// The `mesh acl` group, attached to `mesh` by its group file.
#include "cli/command.h"

namespace zaro::cmd {

void addMeshACLCommands(cli::Command& mesh);

}  // namespace zaro::cmd
