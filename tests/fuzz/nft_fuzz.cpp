// The checks in front of nft and the readers of its output and of the rule
// files: the first byte picks one. A word a check accepts is one nft token,
// and what the readers take they give back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "net/addr.h"
#include "net/firewall.h"
#include "net/resolve.h"

namespace {

// One nft token: no blank, separator, quote, comment or brace that would
// start another statement.
bool oneToken(const std::string& w) {
    if (w.empty()) return false;
    for (unsigned char c : w) {
        if (c <= ' ' || c >= 0x7f || std::string(";{}\"'#$@!\\|&<>()[]*,").find(static_cast<char>(c)) != std::string::npos)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zaro::net;
    if (size == 0) return 0;
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 5) {
        case 0: {
            auto rule = checkRule(in, "any", "80", "tcp", "drop");
            for (const auto& w : ruleWords(rule)) {
                if (!oneToken(w)) __builtin_trap();
            }
            if (rule.source && parseIPNet(rule.source->str()) != rule.source) __builtin_trap();
            break;
        }
        case 1:
            if (auto port = parsePort(in); port && (*port < 1 || *port > 65535 || std::stoi(in) != *port ||
                                                    in.find_first_not_of("0123456789") != std::string::npos))
                __builtin_trap();
            // Interface names reach ip as whole words: any byte but blanks, controls, "/" and ":".
            if (validInterfaceName(in)) {
                if (in.empty() || in.size() > 15 || in[0] == '-') __builtin_trap();
                for (unsigned char c : in) {
                    if (c <= ' ' || c == 0x7f || c == '/' || c == ':') __builtin_trap();
                }
            }
            if (auto v = singleAddressValue(in); v && !parseIPNet(*v)) __builtin_trap();
            break;
        case 2: {
            findRuleHandle(in, checkRule("10.0.0.0/8", "any", "80", "tcp", "drop"));
            // Records against the listing: each live rule stands for one record at most.
            FirewallRule rec{"r", "10.0.0.0/8", "any", "80", "tcp", "drop", "2025-03-01 14:05:09"};
            auto live = parseChainRules(in);
            auto sameFields = [](const FirewallRule& r, const RuleMatch& m) {
                return checkRule(r.source, r.dest, r.port, r.proto, r.action) == m;
            };
            RecordedChain chain(kZaroForward, {rec, rec}, live, sameFields);
            std::size_t used = chain.unrecorded().size() + chain.copies().size() + (chain.applied(0) ? 1 : 0) +
                               (chain.applied(1) ? 1 : 0);
            if (used > live.size()) __builtin_trap();
            for (const auto& c : chain.copies()) {
                if (c.position < 1 || c.position > live.size() || c.record > 1) __builtin_trap();
            }
            for (const auto& u : chain.unnamedAhead()) {
                if (u.position < 1 || u.position > live.size()) __builtin_trap();
            }
            if (!oneToken(recordTag(rec))) __builtin_trap();
            break;
        }
        case 3: {
            auto rules = decodeFirewallRules(in);
            auto again = decodeFirewallRules(encodeFirewallRules(rules));
            if (again.size() != rules.size()) __builtin_trap();
            for (size_t i = 0; i < rules.size(); ++i) {
                if (again[i].name != rules[i].name || again[i].port != rules[i].port) __builtin_trap();
            }
            break;
        }
        default: {
            auto policies = decodeNetworkPolicies(in);
            auto again = decodeNetworkPolicies(encodeNetworkPolicies(policies));
            if (again.size() != policies.size()) __builtin_trap();
            for (size_t i = 0; i < policies.size(); ++i) {
                if (again[i].ruleNames != policies[i].ruleNames || again[i].from != policies[i].from) __builtin_trap();
            }
            break;
        }
        }
    } catch (const zaro::Error&) {
    }
    return 0;
}
