// Stack files come from users and bundles. Whatever the checks accept must
// print as `compose config` and read back to the same configuration, and every
// unit it would write must be produced without a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "compose/compose.h"

namespace c = zaro::compose;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    c::ComposeFile f;
    try {
        f = c::parseComposeFile(text);
        if (f.name.empty()) f.name = "fuzz";
        c::checkComposeFile(f);
    } catch (const zaro::Error&) {
        return 0;
    }
    const std::string printed = c::configYaml(f);
    c::ComposeFile again = c::parseComposeFile(printed);
    if (again.name.empty()) again.name = f.name;
    if (c::configYaml(again) != printed) __builtin_trap();
    std::vector<std::string> units;
    for (const auto& [member, s] : f.services) {
        (void)c::generateServiceUnit(f.name, member, s);
        units.push_back(c::serviceUnitName(f.name, member));
    }
    for (const auto& [member, k] : f.containers) {
        (void)c::generateContainerUnit(f.name, member, k);
        units.push_back(c::serviceUnitName(f.name, member));
    }
    for (const auto& [net, n] : f.networks) (void)c::composeBridgeName(f.name, net);
    (void)c::generateTargetUnit(f.name, units);
    return 0;
}
