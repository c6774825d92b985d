/*
 * Builds the `net` command tree, runs its commands, and supplies the helpers with which other
 * command groups keep recorded rules and live nftables rules in step. Adding or deleting a
 * firewall rule or policy follows one path: take the firewall lock, load the record lists, match
 * them against the live chain through a RecordedChain, clear out rules no record names, then
 * change kernel and files. An add changes the kernel first and undoes that when the save fails,
 * while a firewall rule delete writes the file first and puts the records back when the kernel
 * refuses. Policies have a file of their own and point to rule records by name, so a policy change
 * has two files to keep consistent. The view commands print what the system reports and write no
 * records.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "cmd/net.h"
#include "net/firewall.h"
#include "net/link.h"
#include "net/resolve.h"

namespace zaro::cmd {

namespace {

// The view writes its output itself, so only its failure is left to handle, and here that ends the
// command. netStatusRun calls showView directly because one failed section must not stop the next.
void attachedView(net::View view) {
    auto r = net::showView(view, cli::out(), cli::err());
    if (!r.ok()) throw Error(*r.error);
}

// Removes the records the test picks from the list and returns the last of them.
template <typename T, typename Picks>
std::optional<T> takeOut(std::vector<T>& list, Picks picks) {
    // Elements are moved, so the test has to see each one before it is emptied, and the list is
    // usable again only once `kept` is assigned to it. Order is kept. For the names a, b, a and a
    // test for a, the list becomes b and the second a is returned; when nothing is picked the
    // result is empty.
    std::vector<T> kept;
    std::optional<T> last;
    for (auto& x : list) {
        if (picks(x)) {
            last = std::move(x);
        } else {
            kept.push_back(std::move(x));
        }
    }
    list = std::move(kept);
    return last;
}

// A load whose failure counts as an empty list, for the read-only views.
template <typename Load>
auto loadOrEmpty(Load load) -> decltype(load()) {
    // The caller cannot tell a failed load from a list with nothing in it, so a list from here
    // must not be saved back: it would replace records that merely could not be read.
    try {
        return load();
    } catch (const std::exception&) {
        // The read-only views show what loads; the commands that change a list report the failure.
        return {};
    }
}

std::string nowStamp() { return time::format(time::now(), time::Layout::DateTimeSeconds); }

// The rule a record stands for; empty for words no rule of ours can hold.
std::optional<net::RuleMatch> ruleOfRecord(const net::FirewallRule& r) {
    // This is the same check `firewall add` runs on the typed words, so the same words give an
    // equal match again. Only Error is taken to mean "no such rule"; other exceptions go on to the
    // caller.
    try {
        return net::checkRule(r.source, r.dest, r.port, r.proto, r.action);
    } catch (const Error&) {
        // A record whose words no rule can hold stands for no live rule.
        return std::nullopt;
    }
}

// The firewall chain against firewall-rules.json. A rule made before rules
// carried tags is found by its record's fields.
net::RecordedChain netFirewallChain(const std::vector<net::FirewallRule>& rules) {
    // The indexes later given to the chain are positions in this list, so callers collect them
    // from the list as loaded, before anything is taken out. An empty `want` matches no live rule,
    // which keeps a record with unusable words from claiming one.
    return net::RecordedChain(net::kZaroForward, rules, [](const net::FirewallRule& r, const net::RuleMatch& live) {
        auto want = ruleOfRecord(r);
        return want && *want == live;
    });
}

// The indices of the records the test picks, in file order.
template <typename T, typename Picks>
std::vector<std::size_t> netIndicesOf(const std::vector<T>& list, Picks picks) {
    // Several records may be picked, and the result is ascending: the names a, b, a tested for a
    // give 0 and 2. Callers rely on back() being the record that stands last in the file.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (picks(list[i])) out.push_back(i);
    }
    return out;
}

// Attached views run one after another; a gap before the next section.
void netStatusRun() {
    cli::out() << cli::Bold("=== Network Status ===") << "\n\n";
    const std::pair<const char*, net::View> sections[] = {
        {"--- Bridges ---", net::View::Bridges},
        {"--- IP Addresses ---", net::View::Addresses},
        {"--- Routes ---", net::View::Routes},
        {"--- Listening Ports ---", net::View::ListeningPorts},
    };
    // One time limit for the whole view: a tool that stalls costs it once,
    // and the sections after it say they had no time left.
    exec::ExecOptions opts;
    // The limit is a fixed point in time, set once before the loop. If the limit were ten seconds
    // and the first section took four, the remaining three would share six; setting it inside the
    // loop would give each section a fresh ten.
    opts.deadline = std::chrono::steady_clock::now() + exec::kShownLimit;
    bool first = true;
    for (const auto& [heading, view] : sections) {
        if (!first) cli::out() << "\n";
        first = false;
        // Flushed so that the heading is on screen while the tool behind the section is still
        // working, and stands ahead of its output.
        cli::out() << cli::Bold(heading) << "\n" << std::flush;
        // A failure is not thrown, so later sections still get their turn. Only a time-out gets a
        // message from this loop.
        auto r = net::showView(view, cli::out(), cli::err(), opts);
        if (exec::TimedOut(r)) cli::err() << *r.error << "\n" << std::flush;
    }
}

void addBridgeCommands(cli::Command& net) {
    auto& bridge = net.add({.use = "bridge", .shortText = "Manage network bridges"});
    bridge.add({.use = "list",
                .aliases = {"ls"},
                .shortText = "List bridges",
                .run = [](cli::Context&) { attachedView(net::View::BridgeDetails); }});
    auto& create = bridge.add({.use = "create [name]", .shortText = "Create a bridge", .args = cli::exactArgs(1)});
    const cli::Flag& subnet = create.flags().String("subnet", 0, "", "IP/CIDR for bridge");
    create.spec().run = [&subnet](cli::Context& ctx) {
        // The text goes on as typed and may be empty. `net create` differs: it fills in a default
        // subnet and turns it into a gateway address first.
        net::createBridge(ctx.args[0], subnet.str);
        cli::print("Bridge {} created.\n", ctx.args[0]);
    };
    bridge.add({.use = "delete [name]",
                .shortText = "Delete a bridge",
                .args = cli::exactArgs(1),
                .run = [](cli::Context& ctx) {
                    net::deleteLink(ctx.args[0], "failed to delete bridge");
                    cli::print("Bridge {} deleted.\n", ctx.args[0]);
                }});
}

void addFirewallCommands(cli::Command& net) {
    auto& fw = net.add({.use = "firewall", .aliases = {"fw"}, .shortText = "Manage firewall rules (nftables)"});

    fw.add({.use = "list", .aliases = {"ls"}, .shortText = "List firewall rules", .run = [](cli::Context&) {
                // Listing needs the lock too, because it may delete rules. `firewall add` puts its
                // rule in the kernel before saving the record, so without the lock a list run in
                // between would take that new rule for one left behind and remove it.
                auto lock = net::lockFirewallFiles();
                std::vector<net::FirewallRule> rules;
                bool readable = true;
                try {
                    rules = net::loadFirewallRulesOrEmpty();
                } catch (const std::exception&) {
                    readable = false;  // shown as no records; and no rule is taken for unrecorded
                }
                auto chain = netFirewallChain(rules);
                // After a failed load the list is empty, and every rule of ours in the chain would
                // look unrecorded and be deleted. Cleaning therefore depends on a list that really
                // loaded.
                if (readable) removeUnrecordedRules(chain);
                if (!rules.empty()) {
                    cli::out() << cli::Bold("=== Zaro Firewall Rules ===") << "\n\n";
                    std::vector<cli::Row> rows;
                    for (const auto& r : rules) {
                        cli::Styled action = r.action == "drop" ? cli::Red(r.action) : cli::Green(r.action);
                        rows.push_back({r.name, r.source, r.dest, r.port, r.proto, action, r.createdAt});
                    }
                    cli::PrintTable({"NAME", "SOURCE", "DEST", "PORT", "PROTO", "ACTION", "CREATED"}, rows);
                    // The table shows the file; this adds which of its rows have no rule in the
                    // kernel and so have no effect at present.
                    notApplied(chain, rules);
                    cli::out() << "\n";
                }
                // showRuleset is not handed the output stream, so what is buffered goes out first
                // to keep the heading above the ruleset.
                cli::out() << cli::Bold("=== nftables Ruleset ===") << "\n\n" << std::flush;
                net::showRuleset();
            }});

    auto& add = fw.add({.use = "add", .shortText = "Add a firewall rule"});
    const cli::Flag& name = add.flags().String("name", 0, "", "Rule name");
    const cli::Flag& source = add.flags().String("source", 0, "any", "Source IP/CIDR");
    const cli::Flag& dest = add.flags().String("dest", 0, "any", "Destination IP/CIDR");
    const cli::Flag& port = add.flags().String("port", 0, "", "Destination port");
    const cli::Flag& proto = add.flags().String("proto", 0, "tcp", "Protocol (tcp/udp)");
    const cli::Flag& action = add.flags().String("action", 0, "", "Action (accept/drop)");
    add.spec().run = [&](cli::Context&) {
        // Every check of the typed words comes before the lock and the first change, so bad input
        // leaves both file and kernel as they were.
        if (name.str.empty()) throw Error("--name is required");
        // The protocol defaults to tcp, so it is empty only when given as empty. Port and action
        // have no default and must be typed.
        if (port.str.empty() || proto.str.empty() || action.str.empty())
            throw Error("--port, --proto, and --action are required");
        if (action.str != "accept" && action.str != "drop") throw Error("--action must be 'accept' or 'drop'");
        auto rule = net::checkRule(source.str, dest.str, port.str, proto.str, action.str);
        net::checkRuleName(name.str);

        auto lock = net::lockFirewallFiles();
        // A load that throws must end the command here. Going on with an empty list would later
        // save a file holding just the new rule and lose the others.
        auto rules = withContext("failed to load firewall rules", net::loadFirewallRulesOrEmpty);
        auto chain = netFirewallChain(rules);
        removeUnrecordedRules(chain);
        net::FirewallRule record{name.str, source.str, dest.str, port.str, proto.str, action.str, nowStamp()};
        // Later runs find the live rule by this tag, so it is made from the finished record and
        // set before the rule goes to the kernel. Changing a field of the record after this point
        // could break the tie between the two.
        rule.comment = net::recordTag(record);
        // The table may be absent, on a first run or after the ruleset was flushed or reloaded,
        // and the rule needs a place to go.
        net::ensureNftZaroTable();
        // Kernel first, file second: if the run is cut off between the two, a rule without a
        // record is left, which the next command that cleans the chain removes. The other order
        // would leave a record that claims a rule nobody applied.
        auto handle = net::addNftRule(rule, "failed to add nftables rule");
        rules.push_back(record);
        saveOrUndo("failed to save metadata", [&] { net::saveFirewallRules(rules); },
                   [&] { net::undoAddNftRule(rule, handle); });
        cli::print("  {}  Firewall rule '{}' added: {} {} dport {} {}\n", cli::Green("✓"), name.str, proto.str,
                   source.str, port.str, action.str);
    };

    auto& del = fw.add({.use = "delete", .shortText = "Delete a firewall rule by name"});
    const cli::Flag& delName = del.flags().String("name", 0, "", "Rule name to delete");
    del.spec().run = [&delName](cli::Context&) {
        if (delName.str.empty()) throw Error("--name is required");
        auto lock = net::lockFirewallFiles();
        auto rules = withContext("no firewall rules found", net::loadFirewallRules);
        auto named = [&](const net::FirewallRule& r) { return r.name == delName.str; };
        auto targets = netIndicesOf(rules, named);
        if (targets.empty()) throw Error("rule '" + delName.str + "' not found");
        // Every record of the name leaves the file, and every rule of theirs the chain.
        auto chain = netFirewallChain(rules);
        removeUnrecordedRules(chain);
        // A record whose rule is already gone is told but not refused, so stale records can still
        // be deleted.
        for (auto i : targets) {
            if (!chain.applied(i)) notInRuleset(rules[i]);
        }
        // The full list has to stay whole: the target indexes refer to it, and it is what gets
        // written back if the kernel removal fails. For records web, db, web and the name web, the
        // targets are 0 and 2 and `kept` holds db.
        auto kept = rules;
        takeOut(kept, named);
        removeRecordedRules(chain, targets, "failed to update metadata", [&] { net::saveFirewallRules(kept); },
                            [&] { net::saveFirewallRules(rules); });
        cli::print("  {}  Firewall rule '{}' deleted.\n", cli::Green("✓"), delName.str);
    };

    fw.add({.use = "flush", .shortText = "Flush all firewall rules", .run = [](cli::Context&) {
                auto lock = net::lockFirewallFiles();
                // The returned text is what the undo needs: if the empty list cannot be saved, the
                // old ruleset is loaded again from it, so the file does not go on naming rules
                // that were flushed.
                std::string before = net::flushRuleset();
                saveOrUndo("failed to save metadata", [] { net::saveFirewallRules({}); },
                           [&] { net::restoreRuleset(before); });
                cli::out() << "Firewall rules flushed.\n";
            }});
}

// The address a policy side resolves to: an address or network, or nothing for "any".
std::optional<net::IPNet> policySide(const char* flag, const std::string& typed, const std::string& resolved) {
    // An empty result means no condition on that side, not a failure; text that does not parse
    // throws instead. The typed word is used only for the message, so the user sees the workload
    // name they gave and not what it resolved to.
    if (resolved == "any") return std::nullopt;
    auto addr = net::parseIPNet(resolved);
    if (!addr) throw Error("cannot resolve " + std::string(flag) + " " + text::quote(typed) + " to an IP address");
    return addr;
}

// Policies are always tcp. The families are compared only when both sides have an address: IPv4 to
// IPv6 is refused, since one packet cannot have both, while "any" to IPv6 passes.
net::RuleMatch policyRule(const std::optional<net::IPNet>& from, const std::optional<net::IPNet>& to, int port,
                          const std::string& verdict) {
    if (from && to && from->v6 != to->v6) throw Error("--from and --to resolve to different address families");
    return {from, to, "tcp", port, verdict};
}

// Both files of a policy change, after its nftables change; a failure takes
// back the nftables change and the rules file as it was.
void savePolicyChange(const char* failure, const std::vector<net::FirewallRule>& rules,
                      const std::vector<net::FirewallRule>& rulesBefore, const std::vector<net::NetworkPolicy>& policies,
                      const std::function<void()>& undoNft) {
    // Two files cannot be written in one step, so this flag tells the undo how far the save came.
    // If the rules file fails, it is not written again; if the policies file fails, the rules file
    // gets its earlier content back. The policies file is written last, so no later step can fail
    // and require it to be rolled back.
    bool rulesSaved = false;
    saveOrUndo(failure,
               [&] {
                   net::saveFirewallRules(rules);
                   rulesSaved = true;
                   net::saveNetworkPolicies(policies);
               },
               [&] {
                   undoNft();
                   if (rulesSaved) net::saveFirewallRules(rulesBefore);
               });
}

// The tie between a policy and its rules is the name alone, so every record bearing a listed name
// counts, even when several share it.
bool namesRuleOf(const net::NetworkPolicy& p, const net::FirewallRule& r) {
    return std::find(p.ruleNames.begin(), p.ruleNames.end(), r.name) != p.ruleNames.end();
}

// The nftables rule a policy made. Its rule record holds the addresses the
// policy was made with; without it they are looked up again. Empty for
// words that no rule of ours can hold.
std::optional<net::RuleMatch> ruleOfPolicy(const net::NetworkPolicy& p, const std::optional<net::FirewallRule>& record) {
    // The record is preferred because a workload may have another address by now, and the live
    // rule still holds the one from when the policy was made. An action of deny becomes drop;
    // anything else becomes accept.
    try {
        std::string src = record ? record->source : net::resolveWorkloadIP(p.from);
        std::string dst = record ? record->dest : net::resolveWorkloadIP(p.to);
        // parsePort reports bad text as an empty result, whereas the create command uses checkPort
        // to stop on it. Here a bad port just means there is no rule to look for.
        auto portNumber = net::parsePort(p.port);
        if (!portNumber) return std::nullopt;
        return policyRule(policySide("--from", p.from, src), policySide("--to", p.to, dst), *portNumber,
                          p.action == "deny" ? "drop" : "accept");
    } catch (const Error&) {
        // A policy whose sides no longer resolve stands for no live rule.
        return std::nullopt;
    }
}

void addPolicyCommands(cli::Command& net) {
    auto& policy = net.add({.use = "policy", .shortText = "Manage network policies"});

    auto& create = policy.add({.use = "create", .shortText = "Create a network policy"});
    const cli::Flag& name = create.flags().String("name", 0, "", "Policy name");
    const cli::Flag& from = create.flags().String("from", 0, "", "Source workload");
    const cli::Flag& to = create.flags().String("to", 0, "", "Destination workload");
    const cli::Flag& port = create.flags().String("port", 0, "", "Destination port");
    const cli::Flag& action = create.flags().String("action", 0, "", "Action (allow/deny)");
    create.spec().run = [&](cli::Context&) {
        if (name.str.empty() || from.str.empty() || to.str.empty() || port.str.empty() || action.str.empty())
            throw Error("--name, --from, --to, --port, and --action are all required");
        if (action.str != "allow" && action.str != "deny") throw Error("--action must be 'allow' or 'deny'");
        net::checkRuleName(name.str);
        int portNumber = net::checkPort(port.str);
        // Names are resolved once, before the lock, and the rule is made for those addresses. An
        // unresolvable side ends the command in policySide below, before anything has changed.
        std::string fromIP = net::resolveWorkloadIP(from.str);
        std::string toIP = net::resolveWorkloadIP(to.str);
        std::string verdict = action.str == "deny" ? "drop" : "accept";
        auto rule = policyRule(policySide("--from", from.str, fromIP), policySide("--to", to.str, toIP), portNumber,
                               verdict);
        cli::print("Creating policy '{}': {} ({}) → {} ({}) port {} [{}]\n", name.str, from.str, fromIP, to.str, toIP,
                   port.str, action.str);

        auto lock = net::lockFirewallFiles();
        auto rules = withContext("failed to load firewall rules", net::loadFirewallRulesOrEmpty);
        auto policies = withContext("failed to load network policies", net::loadNetworkPoliciesOrEmpty);
        auto chain = netFirewallChain(rules);
        removeUnrecordedRules(chain);
        // One stamp serves both the rule record and the policy, so the two show the same creation
        // time.
        std::string created = nowStamp();
        std::string ruleName = "policy-" + name.str;
        // The rule record holds the resolved addresses and the nftables verdict, while the policy
        // record further down keeps the typed names and allow or deny. A policy "web" from
        // workload a thus lists a as its source, and its rule "policy-web" lists the address of a.
        net::FirewallRule record{ruleName, fromIP, toIP, port.str, "tcp", verdict, created};
        rule.comment = net::recordTag(record);
        net::ensureNftZaroTable();
        auto handle = net::addNftRule(rule, "failed to create nftables rule");
        // Copied before the new record is appended: this is the content the rules file returns to
        // if the policies file cannot be saved.
        auto rulesBefore = rules;
        rules.push_back(record);
        policies.push_back({name.str, from.str, to.str, port.str, action.str, {ruleName}, created});
        savePolicyChange("failed to save metadata", rules, rulesBefore, policies,
                         [&] { net::undoAddNftRule(rule, handle); });
        cli::print("  {}  Network policy '{}' created.\n", cli::Green("✓"), name.str);
    };

    policy.add({.use = "list", .aliases = {"ls"}, .shortText = "List network policies", .run = [](cli::Context&) {
                    // No lock is taken and the kernel is not asked, so the table tells what is
                    // recorded; `policy test` is the command that looks at the live rules.
                    auto policies = loadOrEmpty(net::loadNetworkPolicies);
                    if (policies.empty()) {
                        cli::out() << "No network policies defined.\n";
                        return;
                    }
                    std::vector<cli::Row> rows;
                    for (const auto& p : policies) {
                        cli::Styled action = p.action == "deny" ? cli::Red(p.action) : cli::Green(p.action);
                        rows.push_back({p.name, p.from, p.to, p.port, action, text::join(p.ruleNames, ","),
                                        p.createdAt});
                    }
                    cli::PrintTable({"NAME", "FROM", "TO", "PORT", "ACTION", "RULES", "CREATED"}, rows);
                }});

    auto& del = policy.add({.use = "delete", .shortText = "Delete a network policy"});
    const cli::Flag& delName = del.flags().String("name", 0, "", "Policy name to delete");
    del.spec().run = [&delName](cli::Context&) {
        if (delName.str.empty()) throw Error("--name is required");
        auto lock = net::lockFirewallFiles();
        auto policies = withContext("no policies found", net::loadNetworkPolicies);
        // Only the list in memory changes here. Both files stay as they are until
        // savePolicyChange, so an exception before that loses no record.
        auto target = takeOut(policies, [&](const net::NetworkPolicy& p) { return p.name == delName.str; });
        if (!target) throw Error("policy '" + delName.str + "' not found");
        auto rules = withContext("failed to load firewall rules", net::loadFirewallRulesOrEmpty);
        auto rulesBefore = rules;
        auto ofPolicy = [&](const net::FirewallRule& r) { return namesRuleOf(*target, r); };
        // The indexes must be taken before the records leave the list further down, since the
        // chain counts positions in the list it was built with.
        auto targets = netIndicesOf(rules, ofPolicy);
        auto chain = netFirewallChain(rules);
        removeUnrecordedRules(chain);
        // Unlike `firewall delete`, the kernel comes first here. What was taken out is kept so
        // that restore can put it back if either file fails to save.
        auto taken = chain.removeRulesOf(targets);
        // A policy whose rule record is gone: its rule from before rules carried tags.
        std::optional<net::RuleMatch> untagged;
        std::optional<net::RemovedRule> removed;
        // The names are looked up again only when no rule record was found, as the && stops before
        // the assignment otherwise. The match stays in `untagged` because the undo needs it
        // together with the removed rule.
        if (targets.empty() && (untagged = ruleOfPolicy(*target, std::nullopt))) removed = net::deleteNftRule(*untagged);
        takeOut(rules, ofPolicy);
        savePolicyChange("failed to update metadata", rules, rulesBefore, policies, [&] {
            chain.restore(taken);
            if (removed) net::restoreNftRule(*untagged, *removed);
        });
        cli::print("  {}  Network policy '{}' and associated rules deleted.\n", cli::Green("✓"), delName.str);
    };

    auto& test = policy.add({.use = "test", .shortText = "Test if traffic would be allowed by policies"});
    const cli::Flag& tFrom = test.flags().String("from", 0, "", "Source workload");
    const cli::Flag& tTo = test.flags().String("to", 0, "", "Destination workload");
    const cli::Flag& tPort = test.flags().String("port", 0, "", "Destination port");
    test.spec().run = [&](cli::Context&) {
        if (tFrom.str.empty() || tTo.str.empty() || tPort.str.empty())
            throw Error("--from, --to, and --port are all required");
        auto policies = loadOrEmpty(net::loadNetworkPolicies);
        auto matched = net::matchingPolicies(policies, tFrom.str, tTo.str, tPort.str);
        // A policy decides only while its rule is in the kernel: an nftables
        // reload or a flush takes it away and the traffic passes.
        std::vector<bool> applied;
        // The chain is read only when some policy matched, so a test without a match needs nothing
        // from nftables.
        if (!matched.empty()) {
            // If the rules cannot be loaded the list is empty, no policy finds a record, and each
            // match is reported as not applied instead of the test failing.
            auto rules = loadOrEmpty(net::loadFirewallRules);
            auto chain = netFirewallChain(rules);
            for (const auto& p : matched) {
                auto records = netIndicesOf(rules, [&](const net::FirewallRule& r) { return namesRuleOf(p, r); });
                // One entry is added for each matched policy, so the loop below can use the same
                // index for both lists. The emptiness check has to come first, because back() on
                // an empty vector is undefined.
                applied.push_back(!records.empty() && chain.applied(records.back()));
            }
        }
        cli::print("Testing: {} → {} port {}\n\n", tFrom.str, tTo.str, tPort.str);
        bool anyApplied = false;
        for (std::size_t i = 0; i < matched.size(); ++i) {
            const auto& p = matched[i];
            if (!applied[i]) {
                cli::print("  {}  Policy '{}' ({}) is recorded but its rule is not in the live ruleset: not applied\n",
                           cli::Yellow("!"), p.name, p.action);
            } else if (p.action == "allow") {
                cli::print("  {}  ALLOWED by policy '{}'\n", cli::Green("✓"), p.name);
            } else {
                cli::print("  {}  DENIED by policy '{}'\n", cli::Red("✗"), p.name);
            }
            anyApplied = anyApplied || applied[i];
        }
        // The default is named only when no applied policy decided. With two matches of which one
        // is applied, the output is one warning and one verdict, and neither of these lines.
        if (matched.empty())
            cli::print("  {}  No matching policy found. Default: ALLOW (no restrictions)\n", cli::Yellow("?"));
        else if (!anyApplied)
            cli::print("  {}  No applied policy matches. Default: ALLOW (no restrictions)\n", cli::Yellow("?"));
    };
}

}  // namespace

// This deletes live rules, so the caller must hold the lock and pass a chain built from a list
// that really loaded. Copies are handled first and told one by one with record name and position;
// the rest have no record to name them by and are only counted. Nothing is printed when there is
// nothing to remove.
void removeUnrecordedRules(net::RecordedChain& chain) {
    // A copy is named by a record, though not as its rule: said as what it is.
    for (const auto& c : chain.removeCopies())
        cli::print("  {}  Removed a second copy of recorded rule '{}' from position {} in the live ruleset\n",
                   cli::Yellow("!"), chain.record(c.record).name, c.position);
    if (std::size_t n = chain.removeUnrecorded(); n > 0)
        cli::print("  {}  Removed {} nftables rule{} that no record names (left by an interrupted run)\n",
                   cli::Yellow("!"), n, n == 1 ? "" : "s");
}

// Used when deleting: it tells that there was no live rule to remove and leaves it to the caller
// to go on.
void notInRuleset(const net::FirewallRule& r) {
    cli::print("  {}  Rule '{}' ({} → {}) was not in the live ruleset\n", cli::Yellow("!"), r.name, r.source, r.dest);
}

// The reason is added in brackets when there is one, as in "not applied (this node is in no
// mesh)"; an empty reason ends the message at "not applied".
void notApplied(const net::FirewallRule& rule, const std::string& why) {
    cli::print("  {}  Rule '{}' is recorded but not in the live ruleset: not applied{}\n", cli::Yellow("!"), rule.name,
               why.empty() ? "" : " (" + why + ")");
}

// The records must be the list the chain was built from, in the same order, because the position
// in one is used as the index in the other.
void notApplied(const net::RecordedChain& chain, const std::vector<net::FirewallRule>& records) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!chain.applied(i)) notApplied(records[i]);
    }
}

// The caller has already changed the kernel; this makes the file follow or takes the change back.
// A failed save throws even when the undo works, with a text such as "failed to save metadata:
// disk full (the nftables change was undone)". If the undo fails as well, both errors are in the
// message, so the user knows that kernel and file may differ.
void saveOrUndo(const char* failure, const std::function<void()>& save, const std::function<void()>& undo) {
    try {
        save();
    } catch (const std::exception& e) {
        std::string what = std::string(failure) + ": " + e.what();
        try {
            undo();
            what += " (the nftables change was undone)";
        } catch (const std::exception& u) {
            what += std::string(" (undoing the nftables change failed too: ") + u.what() + ")";
        }
        throw Error(what);
    }
}

// The file is written first, so a run cut off before the kernel step leaves rules without records,
// which the next cleaning removes, and the deletion is completed. The other order would leave
// records without rules, which the mesh commands would apply again. A failed first save changes
// nothing in the kernel; a failed removal writes the records back, so rules still live keep their
// names. The indexes are those of the full list, not of the shortened one.
void removeRecordedRules(net::RecordedChain& chain, const std::vector<std::size_t>& records, const char* failure,
                         const std::function<void()>& saveWithout, const std::function<void()>& saveWith) {
    withContext(failure, saveWithout);
    try {
        chain.removeRulesOf(records);
    } catch (const std::exception& e) {
        std::string what = e.what();
        try {
            saveWith();
            what += " (the records were kept)";
        } catch (const std::exception& u) {
            what += std::string(" (writing the records back failed too: ") + u.what() + ")";
        }
        throw Error(what);
    }
}

// Networks have no record file: each one is a bridge as the system reports it now, including
// bridges made by other means.
void netListRun() {
    auto bridges = net::listBridges();
    if (bridges.empty()) {
        cli::out() << "No networks found.\n";
        return;
    }
    std::vector<cli::Row> rows;
    for (const auto& b : bridges) rows.push_back({b.name, cli::ColorStatus(b.state), b.mac});
    cli::PrintTable({"NAME", "STATE", "MAC"}, rows);
}

// The name is checked before anything is printed or looked up. Each heading is flushed so that it
// stands above the output of the call it introduces.
void netInspectRun(const std::string& name) {
    net::checkInterfaceName(name);
    cli::print("=== Network: {} ===\n\n", name);
    cli::out() << "--- Interface Details ---\n" << std::flush;
    net::showInterfaceAddresses(name, cli::out(), cli::err());
    cli::out() << "\n--- Connected Interfaces ---\n" << std::flush;
    net::showBridgePorts(name, cli::out(), cli::err());
}

// deleteLink gets no more than a name, so a refusal by checkNotOtherLink has to come before it,
// and before the message that says deleting has begun.
void netDeleteRun(const std::string& name) {
    net::checkNotOtherLink(name);
    cli::print("Deleting network: {}\n", name);
    cli::out() << std::flush;
    net::deleteLink(name, "failed to delete network");
    cli::print("Network {} deleted.\n", name);
}

void addNetCommands(cli::Command& root) {
    // This local name does not hide the namespace: in front of :: only namespaces, types and
    // templates are looked up, so net::createBridge and the like still resolve in the code below.
    auto& net = root.add({
        .use = "net",
        .aliases = {"network"},
        .shortText = "Manage networks, bridges, and firewall",
        .longText = "Manage Linux networking infrastructure.\n\n"
                    "Supports bridge networking, firewall rules (nftables), DNS,\n"
                    "port forwarding, network policies, and VLANs.",
        .example = "  zaro net create --name lab --subnet 10.0.1.0/24\n  zaro net list\n"
                   "  zaro net connect lab veth0\n  zaro net firewall add --name web --port 80 --action accept",
    });

    auto& create = net.add({.use = "create", .shortText = "Create a network"});
    const cli::Flag& name = create.flags().String("name", 0, "", "Network name");
    const cli::Flag& subnet = create.flags().String("subnet", 0, net::kDefaultSubnet, "Subnet CIDR");
    create.flags().Bool("no-nat", 0, false, "Disable NAT");
    // The flags are read when the command runs, after the command line has been parsed. Their
    // values must not be copied while the tree is built, when they would still be the defaults.
    create.spec().run = [&](cli::Context&) {
        if (name.str.empty()) throw Error("--name is required");
        net::checkNewInterfaceName(name.str);
        // The flag already has this default, so the fallback matters only when an empty subnet is
        // given explicitly.
        std::string sub = subnet.str.empty() ? net::kDefaultSubnet : subnet.str;
        cli::print("Creating network: {} ({})\n", name.str, sub);
        cli::out() << std::flush;
        // The bridge is given an address inside the subnet, not the subnet itself, so the range is
        // turned into its gateway address first.
        net::createBridge(name.str, net::gatewayAddress(sub));
        cli::print("Network {} created.\n", name.str);
    };

    net.add({.use = "list", .aliases = {"ls"}, .shortText = "List networks", .run = [](cli::Context&) {
                 netListRun();
             }});
    net.add({.use = "inspect [name]",
             .shortText = "Show detailed network information",
             .args = cli::exactArgs(1),
             .run = [](cli::Context& ctx) { netInspectRun(ctx.args[0]); }});
    net.add({.use = "delete [name]",
             .aliases = {"rm"},
             .shortText = "Delete a network",
             .args = cli::exactArgs(1),
             .run = [](cli::Context& ctx) { netDeleteRun(ctx.args[0]); }});
    net.add({.use = "connect [network] [interface]",
             .shortText = "Connect an interface to a network",
             .args = cli::exactArgs(2),
             .run = [](cli::Context& ctx) {
                 // The network comes first on the command line and the interface second; the
                 // message names them the other way round. exactArgs(2) guarantees that both are
                 // present.
                 net::connectInterface(ctx.args[0], ctx.args[1]);
                 cli::print("Connected {} to {}.\n", ctx.args[1], ctx.args[0]);
             }});
    net.add({.use = "disconnect [interface]",
             .shortText = "Disconnect an interface from its network",
             .args = cli::exactArgs(1),
             .run = [](cli::Context& ctx) {
                 net::disconnectInterface(ctx.args[0]);
                 cli::print("Disconnected {}.\n", ctx.args[0]);
             }});
    net.add({.use = "status", .shortText = "Show network overview", .run = [](cli::Context&) { netStatusRun(); }});

    addBridgeCommands(net);

    auto& dns = net.add({.use = "dns", .shortText = "Manage DNS configuration"});
    dns.add({.use = "list", .shortText = "List DNS servers", .run = [](cli::Context&) {
                 attachedView(net::View::DNS);
             }});
    auto& port = net.add({.use = "port", .shortText = "Manage port forwarding"});
    port.add({.use = "list", .shortText = "List port forwards", .run = [](cli::Context&) {
                  attachedView(net::View::ListeningPorts);
              }});
    auto& vlan = net.add({.use = "vlan", .shortText = "Manage VLANs"});
    vlan.add({.use = "list", .shortText = "List VLANs", .run = [](cli::Context&) { attachedView(net::View::VLANs); }});

    addFirewallCommands(net);
    addPolicyCommands(net);
}

}  // namespace zaro::cmd
