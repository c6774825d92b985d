/*
 * Asks machinectl, then systemctl, for a workload's address; singleAddressValue filters each
 * answer, so a failed command or unusable value falls through to the next source and finally to
 * the name itself.
 */
#include "net/resolve.h"

#include "base/exec.h"
#include "base/text.h"
#include "net/addr.h"

namespace zaro::net {

std::optional<std::string> singleAddressValue(std::string_view output) {
    std::string value = text::trimSpace(output);
    if (auto eq = value.find('='); eq != std::string::npos) value = text::trimSpace(value.substr(eq + 1));
    if (value.empty() || !parseIPNet(value)) return std::nullopt;
    return value;
}

std::string resolveWorkloadIP(const std::string& name) {
    // "--" keeps a name that begins with "-" from being read as an option.
    auto machine = exec::RunCommandSilent("machinectl", {"show", "--property=IPAddress", "--", name});
    if (machine.ok()) {
        if (auto v = singleAddressValue(machine.output)) return *v;
    }
    auto unit = exec::RunCommandSilent("systemctl", {"show", "--property=IPAddressAllow", "--", name + ".service"});
    if (unit.ok()) {
        if (auto v = singleAddressValue(unit.output)) return *v;
    }
    return name;
}

}  // namespace zaro::net
