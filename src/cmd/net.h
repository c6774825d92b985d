#pragma once
// The run functions of `net list`, `net inspect` and `net delete`, which the
// resource shortcuts call directly.
#include <string>

namespace zaro::cmd {

void netListRun();
void netInspectRun(const std::string& name);
void netDeleteRun(const std::string& name);

}  // namespace zaro::cmd
