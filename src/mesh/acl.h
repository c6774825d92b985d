#pragma once
// Mesh access rules: nftables rules on the mesh interface in table
// `inet zaro-mesh` (chain `mesh-forward`), named in acls.json with the
// default policy. The chain's own policy stays accept: a default deny is a
// last rule `iifname <mesh interface> drop` (marked by its comment), so
// forwarded traffic of other interfaces (bridges, containers) is never hit.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "net/firewall.h"

namespace zaro::mesh {

inline constexpr net::NftChain kMeshChain{"zaro-mesh", "mesh-forward"};
inline constexpr const char* kDefaultRuleComment = "zaro-mesh-default";

using MeshACLRule = net::FirewallRule;  // the same record and keys

struct MeshACLConfig {
    std::string defaultPolicy = "accept";  // "accept" or "drop"
    std::optional<std::vector<MeshACLRule>> rules;  // null when never set
};

std::string encodeMeshACLConfig(const MeshACLConfig& c);
MeshACLConfig decodeMeshACLConfig(std::string_view data);
// A missing file gives the defaults; one that cannot be read or decoded
// throws, so it is never overwritten by a record that lacks its rules.
MeshACLConfig loadMeshACLConfig();
void saveMeshACLConfig(const MeshACLConfig& c);
// Held from loading acls.json to saving it.
UniqueFd lockMeshACLs();

// The interface the access rules bind to: that of state.json when it names
// one, else wg0 while config.json makes this node a member; nothing outside
// a mesh. Throws when state.json names no valid interface name.
std::optional<std::string> meshInterface();

// "any" for "any" and "*"; a workload name (no "." or "/") to its address.
std::string resolveMeshIdentity(const std::string& text);
// ".", "/" and ":" to "-", cut to 20 bytes.
std::string sanitizeName(const std::string& text);

// The nft rule of an access rule: resolved source and destination ("any" or
// one address or network), port ("any" or 1-65535), tcp or udp, verdict.
// Throws naming the word that is refused.
net::RuleMatch meshRuleMatch(const std::string& iface, const std::string& source, const std::string& dest,
                             const std::string& port, const std::string& proto, const std::string& verdict);
// The rule a default deny adds.
net::RuleMatch defaultDenyRule(const std::string& iface);

// Table and chain (policy accept) and, under a stored "drop", the default
// rule at the end; failures of the table and chain steps are ignored.
void ensureMeshNftChain(const std::string& iface, const std::string& defaultPolicy);
// The handle of the default rule, to add rules in front of it.
std::optional<long long> defaultRuleHandle(const std::string& iface);
// Adds or removes the default rule for the verdict. Throws zaro::Error.
void applyDefaultPolicy(const std::string& iface, const std::string& verdict);

}  // namespace zaro::mesh
