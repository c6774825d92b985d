#pragma once
// Forwarding rules in the nftables table `inet zaro` (chain `forward`), and
// the two JSON files that name them: firewall rules and network policies.
// Every word is checked before nft runs; rules are found again for deletion
// by comparing the fields of `nft -j -a` output, never by text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "base/fd.h"
#include "net/addr.h"

namespace zaro::net {

inline constexpr const char* kConfigDir = "/etc/zaro";
inline constexpr const char* kFirewallRulesFile = "/etc/zaro/firewall-rules.json";
inline constexpr const char* kNetworkPoliciesFile = "/etc/zaro/network-policies.json";
// One lock for both files: a policy changes both.
inline constexpr const char* kFirewallLockFile = "/etc/zaro/.firewall.lock";

struct FirewallRule {
    std::string name, source, dest, port, proto, action, createdAt;
};

struct NetworkPolicy {
    std::string name, from, to, port, action;
    std::vector<std::string> ruleNames;
    std::string createdAt;
};

// What one nft rule of the chain matches and does.
struct RuleMatch {
    std::optional<IPNet> source, dest;  // nothing for "any"
    std::string proto;                  // "tcp" or "udp"
    int port = 0;
    std::string verdict;                // "accept" or "drop"

    friend bool operator==(const RuleMatch&, const RuleMatch&) = default;
};

// Checks the words of a rule; "" and "any" leave an address out. Throws
// zaro::Error naming the flag and the value that is refused.
RuleMatch checkRule(const std::string& source, const std::string& dest, const std::string& port,
                    const std::string& proto, const std::string& verdict);
// The --port value as a number; throws "invalid --port ..." otherwise.
int checkPort(const std::string& port);
// The rule's words after `nft add rule inet zaro forward`.
std::vector<std::string> ruleWords(const RuleMatch& rule);
// The handle of the first rule in an `nft -j -a list chain` answer that is
// exactly this rule (same addresses, protocol, port and verdict, nothing else).
// Throws zaro::Error when the answer is not nftables JSON.
std::optional<long long> findRuleHandle(std::string_view nftJson, const RuleMatch& rule);

// Creates the table and its chain when missing; failures are ignored.
void ensureNftZaroTable();
// Deletes the table with its chains and rules; returns nft's result.
exec::RunResult deleteNftZaroTable();
// `nft add rule ...`; throws "<failure>: <nft output>".
void addNftRule(const RuleMatch& rule, const std::string& failure);
// Removes the first matching rule of the chain; returns whether one went.
// A failed listing or deletion removes nothing and is not an error.
bool deleteNftRule(const RuleMatch& rule);
// `nft flush ruleset`; throws "failed to flush rules: <nft output>".
void flushRuleset();
// `nft list ruleset` with the terminal attached; throws on failure.
void showRuleset();

// The cross-process guard held from reading either file to writing it back.
UniqueFd lockFirewallFiles();

std::string encodeFirewallRules(const std::vector<FirewallRule>& rules);
std::vector<FirewallRule> decodeFirewallRules(std::string_view data);
std::string encodeNetworkPolicies(const std::vector<NetworkPolicy>& policies);
std::vector<NetworkPolicy> decodeNetworkPolicies(std::string_view data);

// The whole list; a missing file is an error ("open ...: no such file or directory").
std::vector<FirewallRule> loadFirewallRules();
std::vector<NetworkPolicy> loadNetworkPolicies();
// As above, but a missing file is an empty list. A file that exists and
// cannot be read or decoded still throws: it is never replaced by a list
// that lacks its records.
std::vector<FirewallRule> loadFirewallRulesOrEmpty();
std::vector<NetworkPolicy> loadNetworkPoliciesOrEmpty();
void saveFirewallRules(const std::vector<FirewallRule>& rules);
void saveNetworkPolicies(const std::vector<NetworkPolicy>& policies);

// The policies that match, in file order: each of from, to and port equals
// the given word or is "any".
std::vector<NetworkPolicy> matchingPolicies(const std::vector<NetworkPolicy>& policies, const std::string& from,
                                            const std::string& to, const std::string& port);

}  // namespace zaro::net
