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

// The chain's rules against the records of acls.json. A rule made before
// rules carried tags is found by its record's fields, on whatever interface
// it names; a tagged one is the record's while its verdict, addresses and
// port are the record's (else it is altered). Throws when the ruleset cannot
// be read.
net::RecordedChain meshRecordedChain(const MeshACLConfig& c);
// The handle of the default rule, to add rules in front of it.
std::optional<long long> defaultRuleHandle(const std::string& iface);
// Makes the default rule agree with a policy: one `iifname <iface> drop` for
// "drop" on a mesh interface, and none for "accept" or outside a mesh. A
// default rule on another interface (left from an earlier one) goes, as
// does one under the default rule's comment that does something else.
// Returns true when a default drop rule had to be added: the policy's rule
// was not in the live chain as it should be. Throws zaro::Error.
bool applyDefaultPolicy(const std::optional<std::string>& iface, const std::string& verdict);
// The policy stored in acls.json made to reach the kernel for this
// interface (one a node becomes a member with), or for none once it has
// left. Returns the policy. Throws when acls.json cannot be read or a
// stored "drop" cannot be applied.
std::string applyStoredPolicy(const std::optional<std::string>& iface);
// The interface the rules bind to once this node is a member: that of
// state.json when it names one, else wg0.
std::string memberInterface();

}  // namespace zaro::mesh
