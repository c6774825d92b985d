#pragma once
// The run functions of `net list`, `net inspect` and `net delete`, which the
// resource shortcuts call directly, and what the mesh access rules share.
#include <functional>
#include <string>
#include <vector>

#include "net/firewall.h"

namespace zaro::cmd {

void netListRun();
void netInspectRun(const std::string& name);
void netDeleteRun(const std::string& name);

// Removes the rules of the chain that no record names (a run killed between
// adding a rule and writing its record left them) and says how many, and
// second copies of a recorded rule, each told. Call it under the records'
// lock. Throws when nft keeps one.
void removeUnrecordedRules(net::RecordedChain& chain);
// Tells that a record being removed had no rule in the live chain.
void notInRuleset(const net::FirewallRule& rule);

// Tells that a record's rule is not in the live chain: not applied (`why`,
// when not empty, says why it could not be put back); the second form
// tells it of every such record of the chain.
void notApplied(const net::FirewallRule& rule, const std::string& why = "");
void notApplied(const net::RecordedChain& chain, const std::vector<net::FirewallRule>& records);

// Writes the records after an nftables change; when that fails the change is
// taken back, so no rule is left without its record (or a record without its
// rule), and the command fails.
void saveOrUndo(const char* failure, const std::function<void()>& save, const std::function<void()>& undo);

// Deletes the rules of these records after writing the records without them
// (saveWithout): a run killed in between leaves only rules that no record
// names, which the next command under the lock removes, never a record whose
// rule is gone. When nft keeps a rule, the records are written back
// (saveWith) and the command fails.
void removeRecordedRules(net::RecordedChain& chain, const std::vector<std::size_t>& records, const char* failure,
                         const std::function<void()>& saveWithout, const std::function<void()>& saveWith);

}  // namespace zaro::cmd
