#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/output.h"
#include "cmd/mesh.h"
#include "cmd/net.h"
#include "mesh/acl.h"

namespace zaro::cmd {

namespace {

cli::Styled colorVerdict(const std::string& word) {
    if (word == "deny" || word == "drop") return cli::Red(word);
    if (word == "allow" || word == "accept") return cli::Green(word);
    return word;
}

mesh::MeshACLConfig loadACLs() {
    return withContext("failed to load ACL config", [&] { return mesh::loadMeshACLConfig(); });
}

std::string requireMeshInterface() {
    auto iface = mesh::meshInterface();
    if (!iface) throw Error("not part of any mesh — join a mesh first");
    return *iface;
}

// A record whose rule is gone from the live chain (removed outside this
// program) is put back at its place (in front of the rule of the next
// record that has one, else of the default rule), or told as not applied
// when it cannot be (no mesh interface, a name that no longer
// resolves, nft refusing it). Records at the indexes in `leave` are left.
void reapplyMissing(const mesh::MeshACLConfig& cfg, const net::RecordedChain& chain,
                    const std::optional<std::string>& iface, const std::vector<std::size_t>& leave = {}) {
    const auto& rules = *cfg.rules;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (chain.applied(i) || std::find(leave.begin(), leave.end(), i) != leave.end()) continue;
        const auto& r = rules[i];
        if (!iface) {
            notApplied(r, "this node is in no mesh");
            continue;
        }
        try {
            auto rule = mesh::meshRuleMatch(*iface, mesh::resolveMeshIdentity(r.source),
                                            mesh::resolveMeshIdentity(r.dest), r.port, r.proto, r.action);
            rule.comment = net::recordTag(r);
            net::ensureNftChain(mesh::kMeshChain);
            auto before = chain.nextApplied(i);
            if (!before) before = mesh::defaultRuleHandle(*iface);
            net::addNftRule(rule, "failed to add nftables rule", mesh::kMeshChain, before);
            cli::print("  {}  Rule '{}' was not in the live ruleset: applied again\n", cli::Yellow("!"), r.name);
        } catch (const std::exception& e) {
            notApplied(r, e.what());
        }
    }
}

// Under the ACL lock: the kernel made to agree with acls.json, its rules
// (none without a record, those there in the records' order with the
// default rule last, and, with `reapply`, each record's rule back in place
// but those at the indexes in `leave`) and its default rule. Returns the
// chain as read before any rule was put back.
net::RecordedChain meshReconcileACLs(const mesh::MeshACLConfig& cfg, const std::optional<std::string>& iface,
                                     bool reapply = true, const std::vector<std::size_t>& leave = {}) {
    auto chain = mesh::meshRecordedChain(cfg);
    removeUnrecordedRules(chain);
    // A rule under a record's tag that does something else (changed in
    // place) is not the record's: it goes, and the record counts as not applied.
    if (cfg.rules) {
        for (std::size_t i = 0; i < cfg.rules->size(); ++i) {
            if (chain.altered(i))
                cli::print("  {}  Rule '{}' was changed in the live ruleset: the changed rule was removed\n",
                           cli::Yellow("!"), (*cfg.rules)[i].name);
        }
    }
    chain.removeAltered();
    // The default drop rule is never left out: one gone or changed is put back, and said so.
    if (mesh::applyDefaultPolicy(iface, cfg.defaultPolicy))
        cli::print("  {}  The default drop rule was not in the live ruleset: applied again\n", cli::Yellow("!"));
    // nft takes the first rule that matches: an order changed by hand changes what the rules do.
    std::optional<long long> last;
    if (iface && cfg.defaultPolicy == "drop") last = mesh::defaultRuleHandle(*iface);
    auto off = chain.misplaced(last);
    chain.putInOrder(off, last);
    for (auto i : off.records)
        cli::print("  {}  Rule '{}' was out of its recorded order in the live ruleset: moved back to its place\n",
                   cli::Yellow("!"), (*cfg.rules)[i].name);
    if (off.lastMisplaced)
        cli::print("  {}  The default drop rule was ahead of other rules in the live ruleset: moved back to the end\n",
                   cli::Yellow("!"));
    if (reapply && cfg.rules) reapplyMissing(cfg, chain, iface, leave);
    return chain;
}

void aclAddRun(const std::string& source, const std::string& dest, const std::string& verdict, const std::string& portFlag,
            const std::string& protoFlag, const std::string& nameFlag) {
    exec::RequireRoot();
    std::string port = portFlag.empty() ? "any" : portFlag;
    std::string proto = protoFlag.empty() ? "tcp" : protoFlag;
    std::string name = nameFlag;
    if (name.empty())
        name = fmt::format("{}-{}-to-{}", verdict == "drop" ? "deny" : "allow", mesh::sanitizeName(source),
                           mesh::sanitizeName(dest));
    net::checkRuleName(name);
    std::string src = mesh::resolveMeshIdentity(source);
    std::string dst = mesh::resolveMeshIdentity(dest);
    std::string iface = requireMeshInterface();
    auto rule = mesh::meshRuleMatch(iface, src, dst, port, proto, verdict);

    auto lock = mesh::lockMeshACLs();
    auto cfg = loadACLs();
    meshReconcileACLs(cfg, iface);
    mesh::MeshACLRule record{name, source, dest, port, proto, verdict,
                             time::format(time::now(), time::Layout::DateTimeSeconds)};
    rule.comment = net::recordTag(record);
    net::ensureNftChain(mesh::kMeshChain);
    // Rules stand in front of a default deny.
    auto before = mesh::defaultRuleHandle(iface);
    auto handle = net::addNftRule(rule, "failed to add nftables rule", mesh::kMeshChain, before);
    if (!cfg.rules) cfg.rules.emplace();
    cfg.rules->push_back(record);
    saveOrUndo("failed to save ACL config", [&] { mesh::saveMeshACLConfig(cfg); },
               [&] { net::undoAddNftRule(rule, handle, mesh::kMeshChain); });
    cli::print("  {}  Mesh ACL: {} {} → {} port {}/{}\n", cli::Green("✓"),
               verdict == "drop" ? cli::Red("DENY") : cli::Green("ALLOW"), source, dest, port, proto);
}

// The rules no record names that stand ahead of recorded ones in the chain
// as it is now: nft reaches them first, so they are what is in force there.
struct AheadRule {
    net::RecordedChain::Unnamed rule;
    std::string text;  // as nft lists it
};

std::vector<AheadRule> unnamedAhead(net::RecordedChain& chain, const mesh::MeshACLConfig& cfg,
                                    const std::optional<std::string>& iface) {
    chain.reread();
    std::optional<long long> last;
    if (iface && cfg.defaultPolicy == "drop") last = chain.find(mesh::defaultDenyRule(*iface));
    auto ahead = chain.unnamedAhead(last);
    if (ahead.empty()) return {};
    auto texts = net::ruleTexts(mesh::kMeshChain);
    std::vector<AheadRule> out;
    for (const auto& u : ahead) {
        auto it = texts.find(u.handle);
        out.push_back({u, it != texts.end() ? it->second : "handle " + std::to_string(u.handle)});
    }
    return out;
}

void aclListRun() {
    std::optional<std::string> iface;
    bool memberKnown = false;
    mesh::MeshACLConfig cfg;
    std::optional<net::RecordedChain> chain;
    std::vector<AheadRule> ahead;
    if (exec::IsRoot()) {
        // Root makes the kernel agree first; a ruleset nft cannot read is
        // told, not fatal. A record whose rule is gone is shown as such; the
        // next change of the rules puts it back.
        auto lock = mesh::lockMeshACLs();
        cfg = loadACLs();
        try {
            iface = mesh::meshInterface();
            memberKnown = true;
            chain = meshReconcileACLs(cfg, iface, false);
            ahead = unnamedAhead(*chain, cfg, iface);
        } catch (const std::exception& e) {
            cli::print("  {}  Could not check the live ruleset: {}\n", cli::Yellow("!"), e.what());
        }
    } else {
        // nft lists the kernel's rules to root only: what follows is the record, not what is in force.
        cfg = loadACLs();
        cli::print("  {}  The live ruleset was not checked (that needs root): the rules below are as recorded\n",
                   cli::Yellow("!"));
    }
    cli::out() << cli::Bold("=== Mesh ACL Rules ===") << "\n";
    std::string note =
        memberKnown && cfg.defaultPolicy == "drop" && !iface ? " (not applied: this node is in no mesh)" : "";
    cli::print("  Default Policy: {}{}\n\n", colorVerdict(cfg.defaultPolicy), note);
    if (!cfg.rules || cfg.rules->empty()) {
        cli::out() << "  No ACL rules defined.\n\n  Add rules with:\n"
                     "    zaro mesh acl allow <src> <dst> --port <port>\n"
                     "    zaro mesh acl deny <src> <dst>\n";
    } else {
        std::vector<cli::Row> rows;
        for (const auto& r : *cfg.rules)
            rows.push_back({r.name, r.source, r.dest, r.port, r.proto, colorVerdict(r.action), r.createdAt});
        cli::PrintTable({"NAME", "SOURCE", "DEST", "PORT", "PROTO", "ACTION", "CREATED"}, rows);
        if (chain) notApplied(*chain, *cfg.rules);
    }
    for (const auto& u : ahead) {
        if (u.rule.copyOf) {
            cli::print("  {}  A second copy of recorded rule '{}' that no record names stands at position {} in the live "
                       "ruleset, ahead of recorded rules, and may change what they do: '{}'\n",
                       cli::Yellow("!"), (*cfg.rules)[*u.rule.copyOf].name, u.rule.position, u.text);
        } else {
            cli::print("  {}  A rule no record names stands at position {} in the live ruleset, ahead of recorded "
                       "rules, and may change what they do: '{}'\n",
                       cli::Yellow("!"), u.rule.position, u.text);
        }
    }
}

void aclDeleteRun(const std::string& name) {
    exec::RequireRoot();
    if (name.empty()) throw Error("--name is required");
    auto lock = mesh::lockMeshACLs();
    auto cfg = loadACLs();
    auto all = cfg.rules.value_or(std::vector<mesh::MeshACLRule>{});
    std::vector<std::size_t> targets;
    std::vector<mesh::MeshACLRule> kept;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].name == name) {
            targets.push_back(i);
        } else {
            kept.push_back(all[i]);
        }
    }
    if (targets.empty()) throw Error("ACL rule '" + name + "' not found");

    // Rules are found by their tags, on whatever interface they were made;
    // a ruleset that cannot be read or a rule nft keeps fails with the
    // record in place.
    auto chain = meshReconcileACLs(cfg, mesh::meshInterface(), true, targets);
    for (auto i : targets) {
        if (!chain.applied(i)) notInRuleset(all[i]);
    }
    auto after = cfg;
    after.rules = kept;
    removeRecordedRules(chain, targets, "failed to save ACL config", [&] { mesh::saveMeshACLConfig(after); },
                        [&] { mesh::saveMeshACLConfig(cfg); });
    cli::print("  {}  ACL rule '{}' deleted.\n", cli::Green("✓"), name);
}

void defaultRun(const std::string& word) {
    exec::RequireRoot();
    std::string policy = text::toLower(word);
    if (policy != "allow" && policy != "deny") throw Error("policy must be 'allow' or 'deny'");
    std::string verdict = policy == "deny" ? "drop" : "accept";
    auto lock = mesh::lockMeshACLs();
    auto cfg = loadACLs();
    std::string before = cfg.defaultPolicy;
    auto iface = mesh::meshInterface();
    meshReconcileACLs(cfg, iface);
    cfg.defaultPolicy = verdict;
    // Outside a mesh this removes a default rule left on the old interface.
    mesh::applyDefaultPolicy(iface, verdict);
    saveOrUndo("failed to save ACL config", [&] { mesh::saveMeshACLConfig(cfg); },
               [&] { mesh::applyDefaultPolicy(iface, before); });
    cli::print("  {}  Default mesh policy set to: {}\n", cli::Green("✓"), colorVerdict(verdict));
    if (!iface && verdict == "drop")
        cli::print("  {}  Not applied yet: this node is in no mesh. 'zaro mesh init' or 'zaro mesh join' applies it.\n",
                   cli::Yellow("!"));
}

}  // namespace

void addMeshACLCommands(cli::Command& meshCmd) {
    auto& acl = meshCmd.add({
        .use = "acl",
        .shortText = "Manage mesh network access controls",
        .longText = "Manage access control rules for the WireGuard mesh.\n\n"
                    "Rules are enforced with nftables rules on the mesh's WireGuard interface.\n"
                    "They name workloads (resolved to their addresses) or addresses and networks.\n"
                    "The default policy is accept; choose deny for zero-trust operation,\n"
                    "where only explicitly allowed traffic flows.",
    });
    for (const char* verb : {"allow", "deny"}) {
        bool allow = std::string(verb) == "allow";
        auto& c = acl.add({.use = std::string(verb) + " <source> <destination>",
                           .shortText = allow ? "Allow traffic between workloads" : "Deny traffic between workloads",
                           .args = cli::exactArgs(2)});
        const cli::Flag& port = c.flags().String("port", 0, "", "Destination port (default: any)");
        const cli::Flag& proto = c.flags().String("proto", 0, "tcp", "Protocol: tcp, udp (default: tcp)");
        const cli::Flag& name = c.flags().String("name", 0, "", "Rule name (auto-generated if omitted)");
        c.spec().run = [&, allow](cli::Context& ctx) {
            aclAddRun(ctx.args[0], ctx.args[1], allow ? "accept" : "drop", port.str, proto.str, name.str);
        };
    }
    acl.add({.use = "list", .aliases = {"ls"}, .shortText = "List mesh ACL rules", .run = [](cli::Context&) {
                 aclListRun();
             }});
    auto& del = acl.add({.use = "delete", .shortText = "Delete a mesh ACL rule"});
    const cli::Flag& delName = del.flags().String("name", 0, "", "Rule name to delete");
    del.spec().run = [&delName](cli::Context&) { aclDeleteRun(delName.str); };
    acl.add({.use = "default <allow|deny>",
             .shortText = "Set the default mesh ACL policy",
             .args = cli::exactArgs(1),
             .run = [](cli::Context& ctx) { defaultRun(ctx.args[0]); }});
}

}  // namespace zaro::cmd
