#pragma once
// Forwarding rules in the nftables table `inet zaro` (chain `forward`), and
// the two JSON files that name them: firewall rules and network policies.
// Every word is checked before nft runs; rules are found again for deletion
// by comparing the fields of `nft -j -a` output, never by text.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "base/fd.h"
#include "base/json.h"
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

// A base chain of ours on the forward hook.
struct NftChain {
    const char* table;  // of family inet
    const char* chain;
};
inline constexpr NftChain kZaroForward{"zaro", "forward"};

// What one nft rule of the chain matches and does.
struct RuleMatch {
    std::optional<IPNet> source, dest;  // nothing for "any"
    std::string proto;                  // "tcp" or "udp"; empty with port 0
    int port = 0;                       // 0: any port (no protocol match)
    std::string verdict;                // "accept" or "drop"
    std::string iifname;                // input interface; empty: any
    std::string comment;                // one nft word marking a rule of a kind; empty: none

    friend bool operator==(const RuleMatch&, const RuleMatch&) = default;
};

// Checks the words of a rule; "" and "any" leave an address out. Throws
// zaro::Error naming the flag and the value that is refused.
RuleMatch checkRule(const std::string& source, const std::string& dest, const std::string& port,
                    const std::string& proto, const std::string& verdict);
// The --port value as a number; throws "invalid --port ..." otherwise.
int checkPort(const std::string& port);
// The rule's words after `nft add rule inet <table> <chain>`.
std::vector<std::string> ruleWords(const RuleMatch& rule);
// One rule of our chain as nftables lists it; match is empty for a rule of
// another shape (written by hand). comment is the rule's own, whatever its shape.
struct LiveRule {
    long long handle = 0;
    std::optional<RuleMatch> match;
    std::string comment;
};
// The rules of the chain, in chain order, from an `nft -j -a list chain` or
// `list ruleset` answer (rules of other tables and chains are left out).
// Throws zaro::Error when the answer is not nftables JSON.
std::vector<LiveRule> parseChainRules(std::string_view nftJson, const NftChain& chain = kZaroForward);
// The handle of the first rule in such an answer that is exactly this rule
// (same interface, addresses, protocol, port, verdict and comment, nothing else).
std::optional<long long> findRuleHandle(std::string_view nftJson, const RuleMatch& rule,
                                        const NftChain& chain = kZaroForward);
// The chain as the kernel holds it now; a missing table or chain is no
// rules. Throws "failed to read the nftables ruleset: <nft output>".
std::vector<LiveRule> liveRules(const NftChain& chain = kZaroForward);
// Each rule's text as `nft -a list chain` shows it, by handle, from such a
// listing (without the "# handle" part).
std::map<long long, std::string> parseRuleTexts(std::string_view listing);
// The same of the chain as the kernel holds it now. Throws zaro::Error.
std::map<long long, std::string> ruleTexts(const NftChain& chain = kZaroForward);
// A rule name as records keep it and tables show it: valid UTF-8 without
// control characters (line breaks, escape sequences). Throws
// "invalid --name ...: ..." naming what is wrong.
void checkRuleName(const std::string& name);

// Creates the table and its chain when missing; failures are ignored.
void ensureNftZaroTable();
// The same for any chain of ours: policy accept, whatever it held before.
void ensureNftChain(const NftChain& chain);
// Deletes the table with its chains and rules; returns nft's result. Every
// nft run here has a time limit: one that does not answer within 30 s is
// stopped and fails.
exec::RunResult deleteNftZaroTable();
// `nft add rule ...` at the chain's end, or in front of the rule with handle
// `before`; throws "<failure>: <nft output>". Returns the new rule's handle
// when nft reports it.
std::optional<long long> addNftRule(const RuleMatch& rule, const std::string& failure,
                                    const NftChain& chain = kZaroForward,
                                    std::optional<long long> before = std::nullopt);
// `nft delete rule ... handle h`; throws "failed to remove the nftables rule: ...".
void deleteNftRuleHandle(long long handle, const NftChain& chain = kZaroForward);
// Takes back a rule addNftRule made: by its handle, else the first rule
// that matches. Throws zaro::Error when nothing could be removed.
void undoAddNftRule(const RuleMatch& rule, std::optional<long long> handle, const NftChain& chain = kZaroForward);
// Where a removed rule stood: its handle and the handle of the rule before it.
struct RemovedRule {
    long long handle = 0;
    std::optional<long long> after;  // empty: it was the chain's first rule
};
// Removes the first matching rule of the chain. A failed listing or
// deletion removes nothing and is not an error (empty result).
std::optional<RemovedRule> deleteNftRule(const RuleMatch& rule, const NftChain& chain = kZaroForward);
// Puts a removed rule back at its place in the chain. Throws zaro::Error.
void restoreNftRule(const RuleMatch& rule, const RemovedRule& where, const NftChain& chain = kZaroForward);
// Rules named by records. Every rule a record stands for carries, as its
// nft comment, a tag made from the record's fields; a rule left without its
// record (a run killed between adding the rule and writing the record) is
// then known as ours and unrecorded, and the next command under the
// records' lock removes it, so a rule stays live only while it is recorded.
//
//     auto lock = lockFirewallFiles();
//     auto rules = loadFirewallRulesOrEmpty();
//     RecordedChain chain(kZaroForward, rules, untaggedOf);
//     chain.removeUnrecorded();
//     rule.comment = recordTag(record);   // then addNftRule, then the save
inline constexpr std::string_view kRecordTagPrefix = "zaro-rule-";
std::string recordTag(const FirewallRule& record);
bool isRecordTag(std::string_view comment);

// Whether an untagged live rule (made before rules carried tags) is the
// record's rule; may be empty, then no untagged rule is any record's.
using UntaggedMatch = std::function<bool(const FirewallRule& record, const RuleMatch& live)>;
// Whether a rule under the record's tag still does what the record says
// (verdict, addresses, ports); may be empty, then the tag alone counts.
using RecordAgrees = std::function<bool(const FirewallRule& record, const RuleMatch& live)>;

// The records of one chain against its live rules, each live rule standing
// for one record at most: first by tag, then (for records without a tagged
// rule) an untagged rule the UntaggedMatch accepts. Where a record has more
// than one such rule, the one taken is that which keeps the most records in
// their order (nft takes the first rule that matches); the others are copies.
class RecordedChain {
public:
    // Reads the chain; throws "failed to read the nftables ruleset: ...".
    RecordedChain(const NftChain& chain, const std::vector<FirewallRule>& records, const UntaggedMatch& untagged,
                  const RecordAgrees& agrees = {});
    // From a listing already read (tests).
    RecordedChain(const NftChain& chain, const std::vector<FirewallRule>& records, std::vector<LiveRule> live,
                  const UntaggedMatch& untagged, const RecordAgrees& agrees = {});

    // Whether record i has its rule in the chain, doing what the record says.
    bool applied(std::size_t record) const { return ofRecord_.at(record).has_value(); }
    // Whether record i's tagged rule is in the chain but does something else
    // (changed in place): not applied, and removed by removeAltered.
    bool altered(std::size_t record) const { return alteredOf_.at(record).has_value() && !gone_[*alteredOf_[record]]; }
    // Deletes the altered rules; returns how many. Throws on the first that nft keeps.
    std::size_t removeAltered();
    // Handles of the tagged rules no record names, in chain order.
    std::vector<long long> unrecorded() const;
    // Deletes them; returns how many. Throws on the first that nft keeps.
    std::size_t removeUnrecorded();
    // A second rule under the tag of a record that has its rule already (a
    // copy made by hand): ours, and not the record's. Position is where it
    // stood, counted from 1 in chain order as read.
    struct Copy {
        long long handle = 0;
        std::size_t record = 0;
        std::size_t position = 0;
    };
    std::vector<Copy> copies() const;
    // Deletes them; returns those deleted. Throws on the first that nft keeps.
    std::vector<Copy> removeCopies();
    const FirewallRule& record(std::size_t i) const { return records_.at(i); }

    // A rule that stands for no record and carries no tag of ours (made by
    // hand, or a copy of a record's rule without its tag, then copyOf names
    // that record), standing ahead of a record's rule or of the rule with
    // handle `last`: nft reaches it first, so it may change what they do.
    // Position counts from 1 in chain order.
    struct Unnamed {
        long long handle = 0;
        std::size_t position = 0;
        std::optional<std::size_t> copyOf;
    };
    std::vector<Unnamed> unnamedAhead(std::optional<long long> last = std::nullopt) const;
    // The handle of the first rule of the chain as read that is exactly this one.
    std::optional<long long> find(const RuleMatch& rule) const;
    // Reads the chain again, as the kernel holds it now.
    void reread();

    // A rule taken out, to be put back when the records cannot be saved.
    struct Taken {
        RuleMatch rule;
        RemovedRule where;
    };
    // Deletes the rules of these records (those that have one). When nft
    // refuses one, the rules taken so far are put back and the error thrown.
    std::vector<Taken> removeRulesOf(const std::vector<std::size_t>& records);
    // Puts taken rules back where they stood. Throws zaro::Error.
    void restore(const std::vector<Taken>& taken) const;

    // nft takes the first rule that matches, so the records' order is part
    // of what they say. Misplaced names the applied records whose rules
    // stand out of that order: the fewest that, moved, leave the others in
    // it. `last` is the handle of a rule that must follow them all (a
    // default rule); `lastMisplaced` when it does not.
    struct Misplaced {
        std::vector<std::size_t> records;
        bool lastMisplaced = false;
        bool any() const { return lastMisplaced || !records.empty(); }
    };
    Misplaced misplaced(std::optional<long long> last = std::nullopt) const;
    // Moves those rules to their places in one nft transaction (each in
    // front of the next rule that stays in place, the last rule to the
    // chain's end), then reads the chain again. Throws zaro::Error, with
    // nothing moved.
    void putInOrder(const Misplaced& m, std::optional<long long> last = std::nullopt);
    // The handle of the first applied rule of a record after `record`: a
    // rule put back for `record` goes in front of it to stand in its place.
    std::optional<long long> nextApplied(std::size_t record) const;

private:
    void read(std::vector<LiveRule> live);

    NftChain chain_;
    std::vector<FirewallRule> records_;
    UntaggedMatch untagged_;
    RecordAgrees agrees_;
    std::vector<LiveRule> live_;
    std::vector<bool> gone_;                            // deleted by this object
    std::vector<std::optional<std::size_t>> ofRecord_;  // index into live_
    std::vector<std::optional<std::size_t>> alteredOf_; // index into live_: the record's tag, another rule
    std::vector<std::size_t> unrecorded_;               // index into live_
    std::vector<std::pair<std::size_t, std::size_t>> copies_;  // index into live_, record
};

// Of a sequence of keys, the positions of the fewest entries that, taken
// out, leave the others in strictly increasing order.
std::vector<std::size_t> outOfOrder(const std::vector<std::size_t>& keys);

// `nft flush ruleset`; throws "failed to flush rules: <nft output>".
// Returns the ruleset as it was, for restoreRuleset.
std::string flushRuleset();
// Loads a ruleset that flushRuleset returned. Throws zaro::Error.
void restoreRuleset(const std::string& ruleset);
// `nft list ruleset` with the terminal attached; throws on failure.
void showRuleset();

// The cross-process guard held from reading either file to writing it back.
UniqueFd lockFirewallFiles();

std::string encodeFirewallRules(const std::vector<FirewallRule>& rules);
std::vector<FirewallRule> decodeFirewallRules(std::string_view data);
// The same list as a member of another record (mesh access rules use it).
Value firewallRuleList(const std::vector<FirewallRule>& rules);
std::vector<FirewallRule> firewallRulesOf(const nlohmann::json& list);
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
