/*
 * Keeps the mesh access rules and default policy in a JSON record and brings the kernel's nftables
 * chain into line with them. An access rule passes from names through resolveMeshIdentity to
 * addresses, then through meshRuleMatch to the match nft works with. meshRecordedChain goes the
 * other way and decides which live rules belong to which records. The default policy is a separate
 * rule known by its comment, which applyDefaultPolicy adds or removes; applyStoredPolicy does this
 * from the stored record while holding the lock.
 */
#include "mesh/acl.h"

#include <map>
#include <memory>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "mesh/config.h"
#include "mesh/paths.h"
#include "net/addr.h"
#include "net/resolve.h"

namespace zaro::mesh {

namespace {

// 4 MiB, applied to acls.json and state.json alike.
constexpr std::size_t kMaxAclFile = 4 << 20;

// An empty result means the rule does not restrict this side. Text that is no address must
// therefore throw: returning empty for it would widen the rule to every address.
std::optional<net::IPNet> side(const char* which, const std::string& value) {
    if (value == "any") return std::nullopt;
    auto net = net::parseIPNet(value);
    if (!net)
        throw Error("cannot resolve " + std::string(which) + " " + text::quote(value) +
                    " to an IP address or network");
    return net;
}

}  // namespace

// Rules that were never set and an empty list are written differently, and decoding keeps them
// apart.
std::string encodeMeshACLConfig(const MeshACLConfig& c) {
    Value o = Value::object();
    o.append("default_policy", c.defaultPolicy);
    o.append("rules", c.rules ? net::firewallRuleList(*c.rules) : Value());
    return json::dump(o, 2);
}

// A key that is absent or null leaves the struct's default, so "{}" reads as policy "accept" with
// rules unset.
MeshACLConfig decodeMeshACLConfig(std::string_view data) {
    auto doc = json::parse(data);
    if (!doc.is_object()) throw Error("not a JSON object");
    MeshACLConfig c;
    if (doc.contains("default_policy") && !doc.at("default_policy").is_null())
        c.defaultPolicy = json::stringField(doc, "default_policy");
    if (doc.contains("rules") && !doc.at("rules").is_null()) c.rules = net::firewallRulesOf(doc.at("rules"));
    return c;
}

MeshACLConfig loadMeshACLConfig() {
    auto data = fs::readFileCappedIfExists(kACLFile, kMaxAclFile);
    if (!data) return {};
    return withContext([&] { return std::string("decode ") + kACLFile; }, [&] { return decodeMeshACLConfig(*data); });
}

void saveMeshACLConfig(const MeshACLConfig& c) {
    try {
        fs::mkdirAll(kMeshDir, 0700);
    } catch (const std::exception&) {
        // The write below reports what is wrong with the directory.
    }
    fs::writeFileAtomic(kACLFile, encodeMeshACLConfig(c), 0644);
}

UniqueFd lockMeshACLs() {
    fs::mkdirAll("/etc/zaro", 0755);
    return fs::lockFile(kACLLock);
}

namespace {

// The interface state.json names, if any.
std::optional<std::string> aclStateInterface() {
    std::optional<std::string> data;
    try {
        data = fs::readFileCappedIfExists(kStateFile, kMaxAclFile);
    } catch (const std::exception&) {
        data.reset();  // unreadable: no state
    }
    if (data) {
        // A state that cannot be parsed names no interface.
        auto doc = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
        // The parser was told not to throw, so broken text ends up here too and, like a missing,
        // non-string or empty member, yields no interface.
        const auto* member = json::member(doc, "interface");
        std::string iface = member && member->is_string() ? member->get<std::string>() : "";
        if (!iface.empty()) {
            // A bad name throws out of this function rather than falling back to the default
            // interface, which would bind rules to a different one than the state names.
            net::checkInterfaceName(iface);
            return iface;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string memberInterface() { return aclStateInterface().value_or(kInterface); }

std::optional<std::string> meshInterface() {
    if (auto iface = aclStateInterface()) return iface;
    try {
        // Called only to see whether it throws; the configuration itself is not used.
        loadMeshConfig();
        return std::string(kInterface);
    } catch (const std::exception&) {
        // No readable membership: no mesh interface to speak of.
        return std::nullopt;
    }
}

std::string resolveMeshIdentity(const std::string& text) {
    if (text == "any" || text == "*") return "any";
    // A dot or slash marks an address or network, which needs no lookup. If a lookup hands the
    // text back unchanged, it is returned as it is, and meshRuleMatch refuses it later unless it
    // parses as an address.
    if (text.find('.') == std::string::npos && text.find('/') == std::string::npos) {
        std::string ip = net::resolveWorkloadIP(text);
        if (ip != text) return ip;
    }
    return text;
}

std::string sanitizeName(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c == '.' || c == '/' || c == ':') c = '-';
    }
    // 20 bytes, fewer where the cut would split a character.
    return text::ellipsis(out, 20, 20, "");
}

net::RuleMatch meshRuleMatch(const std::string& iface, const std::string& source, const std::string& dest,
                             const std::string& port, const std::string& proto, const std::string& verdict) {
    net::checkInterfaceName(iface);
    net::RuleMatch m;
    m.iifname = iface;
    m.source = side("source", source);
    m.dest = side("destination", dest);
    // No packet has addresses of both families, so such a rule could never match. A side given as
    // "any" has no family and goes with either.
    if (m.source && m.dest && m.source->v6 != m.dest->v6)
        throw Error("source " + text::quote(source) + " and destination " + text::quote(dest) +
                    " are of different address families");
    if (proto != "tcp" && proto != "udp") throw Error("invalid --proto " + text::quote(proto) + ": want tcp or udp");
    // The protocol is stored only along with a port. With port "any" it is still checked above but
    // then left out, so "udp" with "any" covers every protocol.
    if (port != "any") {
        m.port = net::checkPort(port);
        m.proto = proto;
    }
    if (verdict != "accept" && verdict != "drop") throw Error("invalid verdict " + text::quote(verdict));
    m.verdict = verdict;
    return m;
}

net::RuleMatch defaultDenyRule(const std::string& iface) {
    net::RuleMatch m;
    m.iifname = iface;
    m.verdict = "drop";
    m.comment = kDefaultRuleComment;
    return m;
}

// Compares the whole match, not just the comment, so a default rule left on another interface is
// not taken for this one.
std::optional<long long> defaultRuleHandle(const std::string& iface) {
    auto want = defaultDenyRule(iface);
    for (const auto& live : net::liveRules(kMeshChain))
        if (live.match && *live.match == want) return live.handle;
    return std::nullopt;
}

net::RecordedChain meshRecordedChain(const MeshACLConfig& c) {
    // Names are resolved at most once each, and only for a chain holding untagged rules.
    auto resolved = std::make_shared<std::map<std::string, std::string>>();
    // Both predicates below hold copies of this lambda that share one cache through the pointer,
    // so it lives as long as either does. The returned reference stays valid while names are
    // added, because a std::map does not move its entries.
    auto resolve = [resolved](const std::string& text) -> const std::string& {
        auto it = resolved->find(text);
        if (it == resolved->end()) it = resolved->emplace(text, resolveMeshIdentity(text)).first;
        return it->second;
    };
    // An untagged rule carries no link to its record, so the record is rebuilt as a match on the
    // live rule's own interface and compared whole.
    auto untagged = [resolve](const net::FirewallRule& r, const net::RuleMatch& live) {
        if (live.iifname.empty()) return false;
        try {
            return meshRuleMatch(live.iifname, resolve(r.source), resolve(r.dest), r.port, r.proto, r.action) == live;
        } catch (const Error&) {
            // A rule whose names no longer resolve matches no live rule.
            return false;
        }
    };
    // A tagged rule is the record's only while it does what the record says.
    // A name that does not resolve now is no address to compare: any one the rule holds agrees.
    auto agrees = [resolve](const net::FirewallRule& r, const net::RuleMatch& live) {
        if (live.iifname.empty() || live.verdict != r.action) return false;
        // Mirrors meshRuleMatch, which sets neither port nor protocol for "any"; the two must
        // change together.
        if (r.port == "any") {
            if (live.port != 0 || !live.proto.empty()) return false;
        } else {
            auto port = net::parsePort(r.port);
            if (!port || live.port != *port || live.proto != r.proto) return false;
        }
        auto sideAgrees = [&resolve](const std::string& text, const std::optional<net::IPNet>& have) {
            const std::string& value = resolve(text);
            if (value == "any") return !have;
            auto want = net::parseIPNet(value);
            return want ? have == want : have.has_value();
        };
        return sideAgrees(r.source, live.source) && sideAgrees(r.dest, live.dest);
    };
    return net::RecordedChain(kMeshChain, c.rules.value_or(std::vector<MeshACLRule>{}), untagged, agrees);
}

bool applyDefaultPolicy(const std::optional<std::string>& iface, const std::string& verdict) {
    std::optional<net::RuleMatch> want;
    // Without a wanted rule, the loop below removes every rule that bears the default comment.
    if (verdict == "drop" && iface) want = defaultDenyRule(*iface);
    bool have = false;
    for (const auto& live : net::liveRules(kMeshChain)) {
        if (live.comment != kDefaultRuleComment) continue;
        // Keeps the first exact rule only. Of two identical ones the second finds have already set
        // and is deleted, as is a rule with the right comment but another match.
        if (want && !have && live.match == want) {
            have = true;
            continue;
        }
        net::deleteNftRuleHandle(live.handle, kMeshChain);
    }
    // Removing stale rules alone does not count as a change: true is returned only after an
    // addition.
    if (!want || have) return false;
    net::ensureNftChain(kMeshChain);
    net::addNftRule(*want, "failed to add the default drop rule", kMeshChain);
    return true;
}

std::string applyStoredPolicy(const std::optional<std::string>& iface) {
    // Taken before loading, so that no other holder of the lock can change the policy between
    // reading and applying it.
    auto lock = lockMeshACLs();
    auto cfg = loadMeshACLConfig();
    // Errors pass through on this path, so a caller never gets "drop" back when the rule could not
    // be put in place.
    if (cfg.defaultPolicy == "drop") {
        applyDefaultPolicy(iface, "drop");
        return cfg.defaultPolicy;
    }
    // Accept needs nothing of nft: a host where it cannot list holds no rule of ours to take away.
    try {
        applyDefaultPolicy(iface, cfg.defaultPolicy);
    } catch (const std::exception&) {
        // Accept needs nothing of nft (see above): a failure to list leaves nothing of ours to undo.
    }
    return cfg.defaultPolicy;
}

}  // namespace zaro::mesh
