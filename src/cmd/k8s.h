#pragma once
// The run function of `cluster node list`, which the `get nodes` shortcut
// calls directly with the words after the resource type.
#include <string>
#include <vector>

namespace zaro::cmd {

void k8sNodeList(const std::vector<std::string>& args);

}  // namespace zaro::cmd
