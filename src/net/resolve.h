#pragma once
// From a workload name to the address its traffic comes from, for network
// policies, mesh access rules and ingress backends.
#include <optional>
#include <string>
#include <string_view>

namespace zaro::net {

// The workload's address: the machine's IPAddress, else the IPAddressAllow of
// its service unit. A value counts only when it is exactly one address or
// network: "any" or a list would widen a rule to every source. Returns the
// name itself when nothing is found; never fails.
std::string resolveWorkloadIP(const std::string& name);

// The single address or network of a `show --property=X` answer ("X=value"
// or a bare value), or nothing when it holds none, several, or something else.
std::optional<std::string> singleAddressValue(std::string_view output);

}  // namespace zaro::net
