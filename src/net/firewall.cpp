/*
 * Runs nft to read, add, delete and reorder firewall rules, and loads and saves the JSON lists of
 * rules and policies. nft's JSON listing becomes LiveRule values, ruleWords turns a RuleMatch back
 * into nft words, and recordTag gives the comment by which a record's live rule is found again.
 * RecordedChain pairs records with live rules in read(); its other methods work on that snapshot
 * by index and mark deleted rules in gone_, so the indices stay valid. Loaders and savers do not
 * call lockFirewallFiles, so a caller that changes a list takes the lock before loading.
 */
#include "net/firewall.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "base/crypto.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/text.h"

namespace zaro::net {

namespace {

// Passed to nft as one argument; no shell sees the braces and semicolons, so they need no quoting.
// The forward hook sees packets routed through the host, not those addressed to it, and the accept
// policy lets through whatever no rule decides.
const char* const kChainDeclaration = "{ type filter hook forward priority 0 ; policy accept ; }";

// An empty value and "any" both give nothing, which ruleWords turns into a rule without that
// address match. The flag is there just to name the option in the error.
std::optional<IPNet> checkAddress(const char* flag, const std::string& value) {
    if (value.empty() || value == "any") return std::nullopt;
    auto net = parseIPNet(value);
    if (!net)
        throw Error("invalid " + std::string(flag) + " " + text::quote(value) +
                    ": want an IPv4 or IPv6 address or CIDR, or \"any\"");
    return net;
}

// The address a payload match compares with: "10.0.0.5" or {"prefix": {"addr": ..., "len": n}}.
std::optional<IPNet> jsonAddress(const nlohmann::json& right) {
    if (right.is_string()) return parseIPNet(right.get<std::string>());
    const auto* p = json::member(right, "prefix");
    const auto* addr = p ? json::member(*p, "addr") : nullptr;
    const auto* len = p ? json::member(*p, "len") : nullptr;
    if (!addr || !addr->is_string() || !len || !len->is_number_unsigned()) return std::nullopt;
    return parseIPNet(addr->get<std::string>() + "/" + std::to_string(len->get<std::uint64_t>()));
}

// The string member `key` of an nft object; empty when it has none of that kind.
std::string stringMember(const nlohmann::json& o, const char* key) {
    const auto* m = json::member(o, key);
    return m && m->is_string() ? m->get<std::string>() : "";
}

// The rule an nft JSON rule object is, when it has exactly the shape our rules have.
std::optional<RuleMatch> ruleOf(const nlohmann::json& rule) {
    // Strict on purpose: one expression that RuleMatch cannot hold, such as a counter or a log
    // statement, makes the whole rule unknown. Otherwise a rule that does more than ours could
    // compare equal to one of ours and be deleted or moved in its place.
    const auto* expr = json::member(rule, "expr");
    if (!expr || !expr->is_array()) return std::nullopt;
    RuleMatch m;
    if (const auto* comment = json::member(rule, "comment")) {
        if (!comment->is_string()) return std::nullopt;
        m.comment = comment->get<std::string>();
    }
    bool haveSource = false, haveDest = false, havePort = false, haveIif = false;
    for (const auto& e : *expr) {
        if (!e.is_object() || e.size() != 1) return std::nullopt;
        if (e.contains("accept") || e.contains("drop")) {
            // The verdict has to come once and last. A second verdict is refused here, and a match
            // that follows a verdict is refused by the check below.
            if (!m.verdict.empty()) return std::nullopt;
            m.verdict = e.contains("accept") ? "accept" : "drop";
            continue;
        }
        const auto* match = json::member(e, "match");
        if (!match || !m.verdict.empty()) return std::nullopt;
        const auto* op = json::member(*match, "op");
        const auto* left = json::member(*match, "left");
        const auto* right = json::member(*match, "right");
        // A missing operator is taken as equality. Another one, such as "!=", must be refused,
        // since RuleMatch has no place for it and the rule would read as its opposite.
        if ((op && *op != "==") || !left || !right) return std::nullopt;
        if (const auto* meta = json::member(*left, "meta")) {
            if (haveIif || stringMember(*meta, "key") != "iifname" || !right->is_string()) return std::nullopt;
            haveIif = true;
            m.iifname = right->get<std::string>();
            continue;
        }
        const auto* payload = json::member(*left, "payload");
        if (!payload) return std::nullopt;
        std::string proto = stringMember(*payload, "protocol");
        std::string field = stringMember(*payload, "field");
        if ((proto == "ip" || proto == "ip6") && (field == "saddr" || field == "daddr")) {
            auto net = jsonAddress(*right);
            // The protocol word and the parsed address must be of one family, because RuleMatch
            // keeps just the address and ruleWords derives "ip" or "ip6" from it.
            if (!net || (proto == "ip6") != net->v6) return std::nullopt;
            bool& seen = field == "saddr" ? haveSource : haveDest;
            // RuleMatch has one slot for the source and one for the destination, so a second match
            // on the same field would overwrite the first and lose a condition.
            if (seen) return std::nullopt;
            seen = true;
            (field == "saddr" ? m.source : m.dest) = net;
        } else if ((proto == "tcp" || proto == "udp") && field == "dport") {
            if (havePort || !right->is_number_unsigned()) return std::nullopt;
            auto port = right->get<std::uint64_t>();
            // Checked while still 64 bits wide, so that the cast to int below cannot change the
            // value. Zero is refused too, as ruleWords reads port 0 as no port match.
            if (port == 0 || port > 65535) return std::nullopt;
            havePort = true;
            m.proto = proto;
            m.port = static_cast<int>(port);
        } else {
            return std::nullopt;
        }
    }
    if (m.verdict.empty()) return std::nullopt;
    return m;
}

// The rules of the chain in an nftables JSON document; nothing when it is no such document.
std::optional<std::vector<LiveRule>> chainRulesOf(const nlohmann::json& doc, const NftChain& chain) {
    const auto* items = json::member(doc, "nftables");
    if (!items || !items->is_array()) return std::nullopt;
    // A key that is absent counts as a match; one that is present must be a string equal to the
    // wanted value.
    auto is = [](const nlohmann::json& r, const char* key, const std::string& want) {
        const auto* m = json::member(r, key);
        return !m || (m->is_string() && m->get<std::string>() == want);
    };
    std::vector<LiveRule> out;
    for (const auto& item : *items) {
        const auto* r = json::member(item, "rule");
        const auto* handle = r ? json::member(*r, "handle") : nullptr;
        // The list also holds entries for tables, chains and nft's own version data; they have no
        // rule with a handle and are skipped. The order of the listing is kept, and positions and
        // neighbouring handles taken from the result rest on it.
        if (!handle || !handle->is_number_integer()) continue;
        if (!is(*r, "family", "inet") || !is(*r, "table", chain.table) || !is(*r, "chain", chain.chain)) continue;
        LiveRule live;
        live.handle = handle->get<long long>();
        if (const auto* comment = json::member(*r, "comment"); comment && comment->is_string())
            live.comment = comment->get<std::string>();
        // A rule of an unfamiliar shape stays in the list with an empty match. It cannot be
        // compared, but it still holds a place in the chain and can serve as the neighbour another
        // rule is put back after.
        live.match = ruleOf(*r);
        out.push_back(std::move(live));
    }
    return out;
}

// As parseChainRules; nothing for an answer that is not nftables JSON.
std::optional<std::vector<LiveRule>> tryParseChainRules(std::string_view nftJson, const NftChain& chain) {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value
    // instead of a throw.
    auto doc = nlohmann::json::parse(nftJson.begin(), nftJson.end(), nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return chainRulesOf(doc, chain);
}

// nft talks to the kernel over netlink; one that does not answer within
// this is stopped, so no command of ours waits on it without end.
constexpr auto kNftTimeout = std::chrono::seconds(30);

exec::ExecOptions nftOptions(exec::ExecOptions opts = {}) {
    // Overwrites whatever timeout the caller set; the other options, such as the text for standard
    // input, pass through.
    opts.timeout = kNftTimeout;
    return opts;
}

exec::RunResult nft(const std::vector<std::string>& args, const exec::ExecOptions& opts = {}) {
    return exec::RunCommand("nft", args, nftOptions(opts));
}

// Used for both encoding and decoding, so a key renamed here changes the saved format. The
// record's tag is made from the field values and does not depend on these keys.
constinit const json::Record<FirewallRule> kFirewallRule([] {
    return json::Record<FirewallRule>::table({
        {"name", &FirewallRule::name},
        {"source", &FirewallRule::source},
        {"dest", &FirewallRule::dest},
        {"port", &FirewallRule::port},
        {"proto", &FirewallRule::proto},
        {"action", &FirewallRule::action},
        {"created_at", &FirewallRule::createdAt},
    });
});

constinit const json::Record<NetworkPolicy> kNetworkPolicy([] {
    return json::Record<NetworkPolicy>::table({
        {"name", &NetworkPolicy::name},
        {"from", &NetworkPolicy::from},
        {"to", &NetworkPolicy::to},
        {"port", &NetworkPolicy::port},
        {"action", &NetworkPolicy::action},
        {"rule_names", &NetworkPolicy::ruleNames},
        {"created_at", &NetworkPolicy::createdAt},
    });
});

// A null document counts as an empty list. One entry that is not an object refuses the whole list,
// so a damaged file is reported rather than loaded in part and later saved without the bad entry.
nlohmann::json checkList(const nlohmann::json& doc) {
    if (doc.is_null()) return nlohmann::json::array();
    if (!doc.is_array()) throw Error("not a JSON list");
    for (const auto& item : doc) {
        if (!item.is_object()) throw Error("list entry is not an object");
    }
    return doc;
}

// The return type is whatever decode returns, and an absent file gives an empty value of it when
// missingIsEmpty is set. That flag forgives absence alone: contents that are there but do not
// decode fail in both modes.
template <typename Decode>
auto loadList(const char* path, bool missingIsEmpty, Decode decode) -> decltype(decode(std::string_view{})) {
    std::optional<std::string> data;
    if (missingIsEmpty) {
        data = fs::readFileCappedIfExists(path, fs::kMaxStateFile);
        if (!data) return {};
    } else {
        data = fs::readFileCapped(path, fs::kMaxStateFile);
    }
    return withContext([&] { return std::string("decode ") + path; }, [&] { return decode(*data); });
}

void saveList(const char* path, const std::string& data) {
    fs::mkdirAll(kConfigDir, 0755);
    fs::writeFileAtomic(path, data, 0644);
}

}  // namespace

int checkPort(const std::string& port) {
    auto p = parsePort(port);
    if (!p) throw Error("invalid --port " + text::quote(port) + ": want a number from 1 to 65535");
    return *p;
}

// Builds the match from command-line words and leaves iifname and comment empty for the caller to
// fill. Addresses may be left open, but the port may not: an empty one fails in checkPort.
RuleMatch checkRule(const std::string& source, const std::string& dest, const std::string& port,
                    const std::string& proto, const std::string& verdict) {
    RuleMatch m;
    m.source = checkAddress("--source", source);
    m.dest = checkAddress("--dest", dest);
    // A packet is either IPv4 or IPv6, so a rule asking for one of each would match nothing. With
    // one side left open there is nothing to compare.
    if (m.source && m.dest && m.source->v6 != m.dest->v6)
        throw Error("--source " + text::quote(source) + " and --dest " + text::quote(dest) +
                    " are of different address families");
    m.port = checkPort(port);
    if (proto != "tcp" && proto != "udp") throw Error("invalid --proto " + text::quote(proto) + ": want tcp or udp");
    m.proto = proto;
    if (verdict != "accept" && verdict != "drop") throw Error("invalid verdict " + text::quote(verdict));
    m.verdict = verdict;
    return m;
}

std::vector<std::string> ruleWords(const RuleMatch& rule) {
    std::vector<std::string> w;
    if (!rule.iifname.empty()) w.insert(w.end(), {"iifname", rule.iifname});
    if (rule.source) w.insert(w.end(), {rule.source->family(), "saddr", rule.source->str()});
    if (rule.dest) w.insert(w.end(), {rule.dest->family(), "daddr", rule.dest->str()});
    if (rule.port > 0) w.insert(w.end(), {rule.proto, "dport", std::to_string(rule.port)});
    w.push_back(rule.verdict);
    if (!rule.comment.empty()) w.insert(w.end(), {"comment", rule.comment});
    return w;
}

// The strict form of tryParseChainRules: text that is no nftables document ends in an exception
// here, so a caller cannot mistake an unreadable answer for an empty chain.
std::vector<LiveRule> parseChainRules(std::string_view nftJson, const NftChain& chain) {
    auto rules = chainRulesOf(json::parse(nftJson), chain);
    if (!rules) throw Error("unexpected nft output");
    return std::move(*rules);
}

// Gives the first equal rule in chain order. Rules of an unfamiliar shape have no match and are
// passed over.
std::optional<long long> findRuleHandle(std::string_view nftJson, const RuleMatch& rule, const NftChain& chain) {
    for (const auto& live : parseChainRules(nftJson, chain))
        if (live.match && *live.match == rule) return live.handle;
    return std::nullopt;
}

std::vector<LiveRule> liveRules(const NftChain& chain) {
    // The whole ruleset lists fine without our table, where listing the
    // chain would fail; a failure here means nft itself could not answer.
    auto listing = nft({"-j", "-a", "list", "ruleset"});
    if (!listing.ok()) throw Error("failed to read the nftables ruleset: " + exec::RunFailure(listing));
    return withContext("failed to read the nftables ruleset", [&] { return parseChainRules(listing.output, chain); });
}

std::map<long long, std::string> parseRuleTexts(std::string_view listing) {
    // A rule is one line ending in "# handle <n>"; the table's and the
    // chain's lines end in "{ # handle <n>".
    constexpr std::string_view kMark = " # handle ";
    std::map<long long, std::string> out;
    for (const auto& raw : text::split(listing, "\n")) {
        std::string line = text::trimSpace(raw);
        // Searches from the right because a rule's own comment may hold the same text; nft's mark
        // is the last one. The line "tcp dport 80 accept # handle 7" gives the key 7 and the text
        // "tcp dport 80 accept".
        auto at = line.rfind(kMark);
        if (at == std::string::npos) continue;
        std::string body = text::trimSpace(line.substr(0, at));
        std::string digits = line.substr(at + kMark.size());
        long long h = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), h);
        // The number must fill the rest of the line, so trailing text or an overflowing value
        // drops the line instead of filing it under a wrong handle.
        if (body.empty() || body.back() == '{' || ec != std::errc() || end != digits.data() + digits.size()) continue;
        out.emplace(h, std::move(body));
    }
    return out;
}

std::map<long long, std::string> ruleTexts(const NftChain& chain) {
    auto listing = nft({"-a", "list", "chain", "inet", chain.table, chain.chain});
    if (!listing.ok()) throw Error("failed to read the nftables ruleset: " + exec::RunFailure(listing));
    return parseRuleTexts(listing.output);
}

void checkRuleName(const std::string& name) {
    if (!text::validUtf8(name)) throw Error("invalid --name " + text::quote(name) + ": not valid UTF-8");
    // What a terminal would take as a control shows as an escape here.
    if (text::escapeControls(name) != name)
        throw Error("invalid --name " + text::quote(name) + ": control characters are not allowed");
}

// The tag depends on each field in the list below, the creation time included. Changing one of
// them in a record changes its tag, and the live rule under the old tag then counts as unrecorded.
std::string recordTag(const FirewallRule& r) {
    // Each field after its length: the fields stay apart whatever they hold.
    std::string fields;
    // Name "ab" with source "c" gives "2:ab1:c", while "a" with "bc" gives "1:a2:bc"; without the
    // lengths both would read "abc". The order of the fields is part of the tag, so reordering
    // them orphans the rules already tagged.
    for (const std::string* f : {&r.name, &r.source, &r.dest, &r.port, &r.proto, &r.action, &r.createdAt})
        fields += std::to_string(f->size()) + ":" + *f;
    return std::string(kRecordTagPrefix) + crypto::sha256Hex(fields).substr(0, 16);
}

bool isRecordTag(std::string_view comment) { return text::startsWith(comment, kRecordTagPrefix); }

// Asks nft for the chain's rules now; the other constructor takes rules that were read already.
// Both end in read().
RecordedChain::RecordedChain(const NftChain& chain, const std::vector<FirewallRule>& records,
                             const UntaggedMatch& untagged, const RecordAgrees& agrees)
    : RecordedChain(chain, records, liveRules(chain), untagged, agrees) {}

RecordedChain::RecordedChain(const NftChain& chain, const std::vector<FirewallRule>& records, std::vector<LiveRule> live,
                             const UntaggedMatch& untagged, const RecordAgrees& agrees)
    : chain_(chain), records_(records), untagged_(untagged), agrees_(agrees) {
    read(std::move(live));
}

// Rebuilds the whole state from one listing. Live rules are then known by their index in live_:
// ofRecord_ holds the rule a record owns, alteredOf_ a tagged rule that does something else,
// copies_ the surplus ones, and unrecorded_ those whose tag no record has. An index kept from
// before this call means nothing afterwards.
void RecordedChain::read(std::vector<LiveRule> live) {
    live_ = std::move(live);
    gone_.assign(live_.size(), false);
    ofRecord_.assign(records_.size(), std::nullopt);
    alteredOf_.assign(records_.size(), std::nullopt);
    unrecorded_.clear();
    copies_.clear();
    // The records each tag names (records with the same fields share one).
    std::map<std::string, std::vector<std::size_t>> byTag;
    for (std::size_t r = 0; r < records_.size(); ++r) byTag[recordTag(records_[r])].push_back(r);
    auto tagged = [&](std::size_t i) -> const std::vector<std::size_t>* {
        auto it = byTag.find(live_[i].comment);
        return it == byTag.end() ? nullptr : &it->second;
    };
    // The tag says whose rule it is, not that it still does what the record says.
    auto agreesWith = [&](std::size_t r, std::size_t i) {
        // Without an agrees_ check the tag alone is enough. With one, a rule whose shape could not
        // be read does not agree with its record and ends up as altered or as a copy.
        return !agrees_ || (live_[i].match && agrees_(records_[r], *live_[i].match));
    };
    // Each live rule with the records it may stand for: a tagged rule for
    // the records of its tag it agrees with, an untagged one (made before
    // tags) for a record with no such rule.
    std::vector<std::pair<std::size_t, std::size_t>> candidates;  // live index, record
    std::vector<bool> hasTagged(records_.size(), false);
    for (std::size_t i = 0; i < live_.size(); ++i) {
        if (const auto* rs = tagged(i)) {
            for (auto r : *rs) {
                if (!agreesWith(r, i)) continue;
                candidates.emplace_back(i, r);
                hasTagged[r] = true;
            }
        }
    }
    // This has to be a second loop: hasTagged must be complete first, or an untagged rule early in
    // the chain could be offered to a record whose tagged rule stands further down.
    for (std::size_t i = 0; i < live_.size() && untagged_; ++i) {
        if (!live_[i].comment.empty() || !live_[i].match) continue;
        for (std::size_t r = 0; r < records_.size(); ++r) {
            if (!hasTagged[r] && untagged_(records_[r], *live_[i].match)) candidates.emplace_back(i, r);
        }
    }
    // In chain order, the latest record first among those of one rule.
    std::sort(candidates.begin(), candidates.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first < y.first : x.second > y.second;
    });
    // Taken first: the most records whose rules stand in the records' order
    // (strictly increasing records along the chain take one rule each).
    std::vector<std::size_t> keys;
    for (const auto& c : candidates) keys.push_back(c.second);
    std::vector<bool> out(candidates.size(), false);
    for (auto at : outOfOrder(keys)) out[at] = true;
    std::vector<bool> used(live_.size(), false);
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (out[k]) continue;
        ofRecord_[candidates[k].second] = candidates[k].first;
        used[candidates[k].first] = true;
    }
    // Then a record without one takes its first rule still free (it stands
    // out of order, and a reconcile moves it).
    for (const auto& [i, r] : candidates) {
        // Both sides are checked because one rule may be offered to several records and one record
        // may have several rules; each is given out once.
        if (ofRecord_[r] || used[i]) continue;
        ofRecord_[r] = i;
        used[i] = true;
    }
    // A record's tagged rule that does something else is altered; a further
    // rule under a tag whose record has a rule already is a copy.
    for (std::size_t i = 0; i < live_.size(); ++i) {
        if (used[i]) continue;
        if (const auto* rs = tagged(i)) {
            used[i] = true;
            // Looks for a record of this tag that has no agreeing tagged rule and no altered one
            // yet. Several records can share a tag, so each such rule goes to the next one still
            // bare; when none is left the rule is a copy, filed under the tag's first record.
            auto bare = std::find_if(rs->begin(), rs->end(),
                                     [&](std::size_t r) { return !hasTagged[r] && !alteredOf_[r]; });
            if (bare != rs->end()) {
                alteredOf_[*bare] = i;
            } else {
                copies_.emplace_back(i, rs->front());
            }
        } else if (isRecordTag(live_[i].comment)) {
            unrecorded_.push_back(i);
        }
    }
}

std::vector<long long> RecordedChain::unrecorded() const {
    std::vector<long long> out;
    for (auto i : unrecorded_) {
        if (!gone_[i]) out.push_back(live_[i].handle);
    }
    return out;
}

namespace {

// Where live rule `at` stands among those not deleted, counted from 1.
std::size_t positionOf(const std::vector<bool>& gone, std::size_t at) {
    // With gone = {false, true, false}, the rule at index 2 has one standing rule ahead of it, so
    // its position is 2.
    return static_cast<std::size_t>(std::count(gone.begin(), gone.begin() + static_cast<std::ptrdiff_t>(at), false)) + 1;
}

}  // namespace

std::vector<RecordedChain::Copy> RecordedChain::copies() const {
    std::vector<Copy> out;
    for (const auto& [i, r] : copies_) {
        if (!gone_[i]) out.push_back({live_[i].handle, r, positionOf(gone_, i)});
    }
    return out;
}

// Returns the copies as they stood before the call. Each is marked gone as soon as its deletion
// succeeds, so if one fails and throws, a later call goes on with the rest instead of deleting a
// handle twice.
std::vector<RecordedChain::Copy> RecordedChain::removeCopies() {
    // Positions as found, before any of them goes.
    auto found = copies();
    for (const auto& c : copies_) {
        if (gone_[c.first]) continue;
        deleteNftRuleHandle(live_[c.first].handle, chain_);
        gone_[c.first] = true;
    }
    return found;
}

// Lists rules without our tag that no record owns but that stand ahead of a rule of ours, where
// they are evaluated first. What stands behind the last such rule is left out, and with no rule of
// ours standing the result is empty.
std::vector<RecordedChain::Unnamed> RecordedChain::unnamedAhead(std::optional<long long> last) const {
    std::vector<bool> ofRecord(live_.size(), false);
    for (const auto& i : ofRecord_) {
        if (i) ofRecord[*i] = true;
    }
    // Rules ahead of the last one that must stand behind them.
    std::optional<std::size_t> end;
    for (std::size_t i = 0; i < live_.size(); ++i) {
        if (!gone_[i] && (ofRecord[i] || (last && live_[i].handle == *last))) end = i;
    }
    std::vector<Unnamed> out;
    for (std::size_t i = 0; end && i < *end; ++i) {
        const LiveRule& l = live_[i];
        if (gone_[i] || ofRecord[i] || isRecordTag(l.comment)) continue;
        Unnamed u{l.handle, positionOf(gone_, i), std::nullopt};
        // Compared by what it does: the same as a recorded rule, tag or not.
        for (std::size_t r = 0; r < records_.size() && untagged_ && l.comment.empty() && l.match && !u.copyOf; ++r) {
            if (ofRecord_[r] && untagged_(records_[r], *l.match)) u.copyOf = r;
        }
        out.push_back(u);
    }
    return out;
}

// Searches the snapshot, not the kernel: rules deleted through this object are skipped, and
// changes made elsewhere show after reread().
std::optional<long long> RecordedChain::find(const RuleMatch& rule) const {
    for (std::size_t i = 0; i < live_.size(); ++i) {
        if (!gone_[i] && live_[i].match && *live_[i].match == rule) return live_[i].handle;
    }
    return std::nullopt;
}

void RecordedChain::reread() { read(liveRules(chain_)); }

std::size_t RecordedChain::removeUnrecorded() {
    std::size_t n = 0;
    for (auto i : unrecorded_) {
        if (gone_[i]) continue;
        deleteNftRuleHandle(live_[i].handle, chain_);
        gone_[i] = true;
        ++n;
    }
    return n;
}

// Removes just the rules that carry a record's tag but disagree with it. Other rules stay, so a
// record handled here may be left without a live rule until one is added.
std::size_t RecordedChain::removeAltered() {
    std::size_t n = 0;
    for (const auto& i : alteredOf_) {
        if (!i || gone_[*i]) continue;
        deleteNftRuleHandle(live_[*i].handle, chain_);
        gone_[*i] = true;
        ++n;
    }
    return n;
}

// Removes both the owned and the altered rule of the given records; a record can have both when an
// untagged rule was paired with it. If a deletion fails, the rules taken so far are put back and
// the first error goes on to the caller. An index beyond the records throws before anything is
// deleted.
std::vector<RecordedChain::Taken> RecordedChain::removeRulesOf(const std::vector<std::size_t>& records) {
    std::vector<bool> taking(live_.size(), false);
    for (auto r : records) {
        if (auto i = ofRecord_.at(r)) taking[*i] = true;
        if (auto i = alteredOf_.at(r)) taking[*i] = true;
    }
    std::vector<Taken> taken;
    for (std::size_t i = 0; i < live_.size(); ++i) {
        if (!taking[i] || gone_[i]) continue;
        // Put back after the nearest rule that stays: in reverse order, the
        // rules taken from one gap go back in their own order.
        std::optional<long long> after;
        // In a chain A B C D with B and C taken, both note A. Going backwards, restore puts C
        // after A and then B after A, which gives A B C D again. If nothing that stays stands
        // ahead, after is empty and the rule goes back to the top.
        for (std::size_t j = i; j-- > 0;) {
            if (!gone_[j] && !taking[j]) {
                after = live_[j].handle;
                break;
            }
        }
        try {
            deleteNftRuleHandle(live_[i].handle, chain_);
        } catch (const std::exception& e) {
            try {
                restore(taken);
            } catch (const std::exception& u) {
                throw Error(std::string(e.what()) + " (putting back the rules removed before failed too: " + u.what() +
                            ")");
            }
            throw;
        }
        gone_[i] = true;
        // A rule of another shape under our tag (made by hand) cannot be put back.
        if (live_[i].match) taken.push_back({*live_[i].match, {live_[i].handle, after}});
    }
    return taken;
}

// Leaves live_ and gone_ as they are, and the kernel gives the rules put back new handles. The
// object has to reread before it can find them.
void RecordedChain::restore(const std::vector<Taken>& taken) const {
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) restoreNftRule(it->rule, it->where, chain_);
}

// Gives the positions, in rising order, of the entries outside one longest strictly increasing
// run; moving just those sorts the rest with the fewest moves. For keys 0, 3, 1, 2 the run is 0,
// 1, 2 and the result is position 1.
std::vector<std::size_t> outOfOrder(const std::vector<std::size_t>& keys) {
    // A longest increasing run by patience: tails[k] ends the best run of
    // length k + 1 found so far; prev links each entry to the one before it.
    std::vector<std::size_t> tails;
    std::vector<std::optional<std::size_t>> prev(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The keys behind tails rise strictly, which is what makes the binary search valid. An
        // equal key replaces its equal instead of extending the run, so no key occurs twice in it.
        auto at = std::lower_bound(tails.begin(), tails.end(), keys[i],
                                   [&keys](std::size_t t, std::size_t key) { return keys[t] < key; });
        // Has to be read before the push_back below, which may move the vector and leave the
        // iterator dangling.
        if (at != tails.begin()) prev[i] = *(at - 1);
        if (at == tails.end()) {
            tails.push_back(i);
        } else {
            *at = i;
        }
    }
    std::vector<bool> kept(keys.size(), false);
    // Walks back from the end of the longest run through prev. tails itself is not the run, since
    // its earlier entries may have been replaced since.
    for (auto i = tails.empty() ? std::nullopt : std::optional<std::size_t>(tails.back()); i; i = prev[*i]) kept[*i] = true;
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!kept[i]) out.push_back(i);
    }
    return out;
}

namespace {

// Where each applied record's rule stands, in chain order: the live index
// and the record's index as key (`last` keyed after every record).
struct Placed {
    std::size_t live, key;
};

// A word of a rule as nft script text: the plain words our rules are made
// of (addresses, numbers, interface names, tags), nothing nft would read as
// syntax.
const std::string& scriptWord(const std::string& word) {
    bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '_' || c == ':' || c == '/' || c == '-';
    });
    if (!plain) throw Error("cannot move the nftables rule: " + text::quote(word) + " is no plain word");
    return word;
}

}  // namespace

// Finds the fewest rules to move so that the applied records stand in record order with `last`
// behind them. With two records and a chain holding record 1, record 0, then last, the keys are 1,
// 0, 2; the run kept is 0, 2, so record 1 is reported.
RecordedChain::Misplaced RecordedChain::misplaced(std::optional<long long> last) const {
    std::vector<std::optional<std::size_t>> recordAt(live_.size());
    for (std::size_t r = 0; r < ofRecord_.size(); ++r) {
        if (ofRecord_[r]) recordAt[*ofRecord_[r]] = r;
    }
    std::vector<std::size_t> keys, recordOf;
    std::optional<std::size_t> lastAt;
    for (std::size_t i = 0; i < live_.size(); ++i) {
        if (gone_[i]) continue;
        if (recordAt[i]) {
            keys.push_back(*recordAt[i]);
        } else if (last && live_[i].handle == *last && !lastAt) {
            lastAt = keys.size();
            // One more than the highest record index, so in the right order `last` comes after the
            // records.
            keys.push_back(records_.size());
        }
    }
    Misplaced m;
    for (auto at : outOfOrder(keys)) {
        // lastAt compares as an optional: when it is empty it equals no position, and the entries
        // all go to the records.
        if (at == lastAt) {
            m.lastMisplaced = true;
        } else {
            m.records.push_back(keys[at]);
        }
    }
    // outOfOrder reports in chain order; callers get the records in their own order.
    std::sort(m.records.begin(), m.records.end());
    return m;
}

// Expects the result of misplaced() for the same snapshot and the same `last`; after a reread or a
// deletion it has to be worked out again.
void RecordedChain::putInOrder(const Misplaced& m, std::optional<long long> last) {
    if (!m.any()) return;
    // The extra slot at the end stands for `last`, in step with the entry added to `at` below, so
    // the loops can treat it as one more record.
    std::vector<bool> moving(records_.size() + 1, false);
    for (auto r : m.records) moving.at(r) = true;
    moving.back() = m.lastMisplaced;
    // Each record's live index, and the last rule's as one more.
    std::vector<std::optional<std::size_t>> at(ofRecord_);
    for (auto& i : at) {
        if (i && gone_[*i]) i.reset();
    }
    at.emplace_back();
    for (std::size_t i = 0; i < live_.size() && last; ++i) {
        if (!gone_[i] && live_[i].handle == *last) {
            at.back() = i;
            break;
        }
    }
    std::string head = std::string(" rule inet ") + chain_.table + " " + chain_.chain;
    std::string script, deletes;
    for (std::size_t k = 0; k < at.size(); ++k) {
        if (!moving[k] || !at[k]) continue;
        const LiveRule& rule = live_[*at[k]];
        // The rule is rewritten from its match, so one without a match cannot be moved. This
        // throws while the script is still being built, before nft has changed anything.
        if (!rule.match) throw Error("cannot move the nftables rule with handle " + std::to_string(rule.handle) +
                                     ": it is of a shape this program does not make");
        // In front of the next rule that stays; rules moved to one gap go in
        // their own order, each in front of the same rule.
        std::optional<long long> anchor;
        for (std::size_t n = k + 1; n < at.size() && !anchor; ++n) {
            if (at[n] && !moving[n]) anchor = live_[*at[n]].handle;
        }
        // For records 0, 1, 2 with 0 and 1 moving, both are inserted in front of 2: first 0, then
        // 1 between them. Without an anchor nothing that stays belongs behind the rule, and "add"
        // puts it at the end of the chain.
        script += anchor ? "insert" + head + " position " + std::to_string(*anchor) : "add" + head;
        for (const auto& w : ruleWords(*rule.match)) script += " " + scriptWord(w);
        script += "\n";
        deletes += "delete" + head + " handle " + std::to_string(rule.handle) + "\n";
    }
    exec::ExecOptions opts;
    // nft applies a file as one transaction, so a failure leaves the old order in place and no
    // packet meets the chain with a moved rule missing. The new rules come first and the old ones
    // are deleted by handle.
    opts.stdinData = script + deletes;
    auto r = nft({"-f", "-"}, opts);
    if (!r.ok()) throw Error("failed to put the nftables rules back in order: " + exec::RunFailure(r));
    // The moved rules are new to the kernel and have new handles, so the snapshot is read again.
    read(liveRules(chain_));
}

// Gives the handle a rule for this record should be inserted in front of, passing over later
// records that have no live rule. When there is none the answer is empty, which addNftRule takes
// as a plain append.
std::optional<long long> RecordedChain::nextApplied(std::size_t record) const {
    for (std::size_t r = record + 1; r < ofRecord_.size(); ++r) {
        if (ofRecord_[r] && !gone_[*ofRecord_[r]]) return live_[*ofRecord_[r]].handle;
    }
    return std::nullopt;
}

void ensureNftZaroTable() { ensureNftChain(kZaroForward); }

// The table goes first, since the chain lives in it. For nft, adding what already exists with the
// same declaration is no error, so this can run before each use. The results are dropped, so a
// caller learns nothing of a failure here.
void ensureNftChain(const NftChain& chain) {
    nft({"add", "table", "inet", chain.table});
    nft({"add", "chain", "inet", chain.table, chain.chain, kChainDeclaration});
}

exec::RunResult deleteNftZaroTable() { return nft({"delete", "table", "inet", "zaro"}); }

// Throws when nft refuses the rule. An empty result means something else: the rule is in place but
// its handle could not be read from the echo. undoAddNftRule accepts that and looks the rule up by
// its content.
std::optional<long long> addNftRule(const RuleMatch& rule, const std::string& failure, const NftChain& chain,
                                    std::optional<long long> before) {
    // "insert ... position h" places the rule in front of h.
    std::vector<std::string> args = {"--echo", "--handle", before ? "insert" : "add", "rule", "inet", chain.table,
                                     chain.chain};
    if (before) args.insert(args.end(), {"position", std::to_string(*before)});
    for (auto& w : ruleWords(rule)) args.push_back(std::move(w));
    auto r = nft(args);
    if (!r.ok()) throw Error(failure + ": " + exec::RunFailure(r));
    // The echoed rule ends in "# handle <n>"; a "# new generation" line may follow.
    auto at = r.output.find("# handle ");
    if (at == std::string::npos) return std::nullopt;
    // A handle nft printed in a form we do not read is no handle.
    std::string rest = r.output.substr(at + 9);
    std::string digits = text::trimSpace(rest.substr(0, rest.find('\n')));
    long long h = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), h);
    if (ec != std::errc() || end != digits.data() + digits.size() || h <= 0) return std::nullopt;
    return h;
}

void deleteNftRuleHandle(long long handle, const NftChain& chain) {
    auto r = nft({"delete", "rule", "inet", chain.table, chain.chain, "handle", std::to_string(handle)});
    if (!r.ok()) throw Error("failed to remove the nftables rule: " + exec::RunFailure(r));
}

// The handle names exactly the rule that was added. Without it the first equal rule in the chain
// is deleted, which need not be the same one if there are duplicates.
void undoAddNftRule(const RuleMatch& rule, std::optional<long long> handle, const NftChain& chain) {
    if (handle) return deleteNftRuleHandle(*handle, chain);
    if (!deleteNftRule(rule, chain)) throw Error("failed to remove the nftables rule");
}

// Removes the first rule equal to the given one and leaves further duplicates. An empty result
// covers a failed listing, no such rule and a refused deletion alike, so the caller cannot tell
// them apart.
std::optional<RemovedRule> deleteNftRule(const RuleMatch& rule, const NftChain& chain) {
    auto listing =
        exec::RunCommandSilent("nft", {"-j", "-a", "list", "chain", "inet", chain.table, chain.chain}, nftOptions());
    if (!listing.ok()) return std::nullopt;
    // A listing we cannot read shows no rule to delete; the caller reports it as not found.
    auto rules = tryParseChainRules(listing.output, chain);
    if (!rules) return std::nullopt;
    for (std::size_t i = 0; i < rules->size(); ++i) {
        const LiveRule& live = (*rules)[i];
        if (!live.match || !(*live.match == rule)) continue;
        // Remembers the handle of the rule directly ahead, whatever its shape, so that
        // restoreNftRule can put this one back in the same place. The first rule of the chain has
        // none and goes back to the top.
        RemovedRule removed{live.handle, i > 0 ? std::optional<long long>((*rules)[i - 1].handle) : std::nullopt};
        if (!nft({"delete", "rule", "inet", chain.table, chain.chain, "handle", std::to_string(removed.handle)}).ok())
            return std::nullopt;
        return removed;
    }
    return std::nullopt;
}

// The rule named by where.after must still be in the chain, or nft refuses and this throws. The
// restored rule gets a new handle, so where.handle no longer names it.
void restoreNftRule(const RuleMatch& rule, const RemovedRule& where, const NftChain& chain) {
    // "add ... position h" places it after h; "insert" without one at the top.
    std::vector<std::string> args = {where.after ? "add" : "insert", "rule", "inet", chain.table, chain.chain};
    if (where.after) args.insert(args.end(), {"position", std::to_string(*where.after)});
    for (auto& w : ruleWords(rule)) args.push_back(std::move(w));
    auto r = nft(args);
    if (!r.ok()) throw Error("failed to restore the nftables rule: " + exec::RunFailure(r));
}

// The ruleset is read before it is flushed, and if that fails nothing is flushed, so there is a
// copy to go back to. The text returned is what restoreRuleset takes.
std::string flushRuleset() {
    auto saved = exec::RunCommandSilent("nft", {"list", "ruleset"}, nftOptions());
    if (!saved.ok()) throw Error("failed to flush rules: cannot read the ruleset to keep: " + exec::RunFailure(saved));
    auto r = nft({"flush", "ruleset"});
    if (!r.ok()) throw Error("failed to flush rules: " + exec::RunFailure(r));
    return saved.output;
}

// nft adds the file to what is loaded and does not replace it, so this belongs after a flush;
// otherwise rules still present would be there twice.
void restoreRuleset(const std::string& ruleset) {
    exec::ExecOptions opts;
    opts.stdinData = ruleset + "\n";
    auto r = nft({"-f", "-"}, opts);
    if (!r.ok()) throw Error("failed to restore the ruleset: " + exec::RunFailure(r));
}

void showRuleset() {
    auto r = exec::RunCommandWithOutput("nft", {"list", "ruleset"});
    if (!r.ok()) throw Error(*r.error);
}

// The lock goes with the returned descriptor. A caller that changes a list keeps it from before
// the load until after the save, or two changes at once could lose one of them.
UniqueFd lockFirewallFiles() {
    fs::mkdirAll(kConfigDir, 0755);
    return fs::lockFile(kFirewallLockFile);
}

std::string encodeFirewallRules(const std::vector<FirewallRule>& rules) { return json::dump(firewallRuleList(rules), 2); }

Value firewallRuleList(const std::vector<FirewallRule>& rules) { return kFirewallRule.encodeList(rules); }

std::vector<FirewallRule> decodeFirewallRules(std::string_view data) { return firewallRulesOf(json::parse(data)); }

// Takes a document parsed already, where decodeFirewallRules starts from text. Entries keep their
// order, which is the order RecordedChain wants the live rules in.
std::vector<FirewallRule> firewallRulesOf(const nlohmann::json& doc) {
    std::vector<FirewallRule> rules;
    for (const auto& o : checkList(doc)) rules.push_back(kFirewallRule.decode(o));
    return rules;
}

std::string encodeNetworkPolicies(const std::vector<NetworkPolicy>& policies) {
    return json::dump(kNetworkPolicy.encodeList(policies), 2);
}

std::vector<NetworkPolicy> decodeNetworkPolicies(std::string_view data) {
    std::vector<NetworkPolicy> policies;
    for (const auto& o : checkList(json::parse(data))) policies.push_back(kNetworkPolicy.decode(o));
    return policies;
}

std::vector<FirewallRule> loadFirewallRules() { return loadList(kFirewallRulesFile, false, decodeFirewallRules); }
std::vector<NetworkPolicy> loadNetworkPolicies() {
    return loadList(kNetworkPoliciesFile, false, decodeNetworkPolicies);
}
// For callers to whom a file not yet written means no rules. A file that is there but does not
// decode still throws, so it is not taken for an empty list and saved over.
std::vector<FirewallRule> loadFirewallRulesOrEmpty() {
    return loadList(kFirewallRulesFile, true, decodeFirewallRules);
}
std::vector<NetworkPolicy> loadNetworkPoliciesOrEmpty() {
    return loadList(kNetworkPoliciesFile, true, decodeNetworkPolicies);
}

void saveFirewallRules(const std::vector<FirewallRule>& rules) {
    saveList(kFirewallRulesFile, encodeFirewallRules(rules));
}
void saveNetworkPolicies(const std::vector<NetworkPolicy>& policies) {
    saveList(kNetworkPoliciesFile, encodeNetworkPolicies(policies));
}

std::vector<NetworkPolicy> matchingPolicies(const std::vector<NetworkPolicy>& policies, const std::string& from,
                                            const std::string& to, const std::string& port) {
    auto fits = [](const std::string& stored, const std::string& given) { return stored == given || stored == "any"; };
    std::vector<NetworkPolicy> out;
    for (const auto& p : policies) {
        if (fits(p.from, from) && fits(p.to, to) && fits(p.port, port)) out.push_back(p);
    }
    return out;
}

}  // namespace zaro::net
