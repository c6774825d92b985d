#include "cmd/gate.h"

#include "base/text.h"
#include "rbac/rbac.h"

namespace zaro::cmd {

// The gate judges the command's names ("zazirade list"), never the aliases typed.
void rbacGate(cli::Command& cmd, const std::vector<std::string>&) {
    std::string path = cmd.commandPath();
    const std::string rootName = cmd.root().name();
    if (path.starts_with(rootName)) path.erase(0, rootName.size());
    rbac::Enforce(text::trimSpace(path));
}

}  // namespace zaro::cmd
