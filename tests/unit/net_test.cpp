/*
 * Runs the network and firewall helpers against tables of fixed inputs, so nearly every test is a
 * list of cases and one loop that prints the failing input. The early tests cover text that
 * reaches commands: addresses, ports, interface names, rule fields. The later ones follow a rule
 * through its life: checkRule turns fields into a normalised match, parseChainRules reads the JSON
 * that nft lists, and RecordedChain pairs those listed rules with stored records by the tag in
 * their comment. The listings are strings held or assembled here, and the chain helpers chainOf,
 * taggedChain and copyHandles are shared by the RecordedChain tests. The last tests cover rule
 * names, the JSON form of stored records and policy matching.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "net/addr.h"
#include "net/firewall.h"
#include "net/link.h"
#include "net/resolve.h"

using namespace zaro;
using namespace zaro::net;

TEST(Net, AddressesAndNetworks) {
    struct Case {
        const char* in;
        const char* want;  // canonical form, nullptr when refused
    } cases[] = {
        {"10.0.0.5", "10.0.0.5"},
        {"10.0.0.5/32", "10.0.0.5"},
        {"10.1.2.3/16", "10.1.0.0/16"},  // host bits cleared, as nft lists it
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"fd00::1", "fd00::1"},
        {"FD00:0::1/64", "fd00::/64"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"10.0.0.1/33", nullptr},
        {"fd00::/129", nullptr},
        {"10.0.0.1/", nullptr},
        {"10.0.0.1/-1", nullptr},
        {"10.0.0.1/24/8", nullptr},
        {"10.0.0", nullptr},
        {"any", nullptr},
        {"", nullptr},
        {"evil.example", nullptr},                     // nft would look a name up
        {"10.0.0.1 10.0.0.2", nullptr},                // a list
        {"{ 10.0.0.1, 10.0.0.2 }", nullptr},
        {"10.0.0.1; delete table inet zaro", nullptr},
        {"fe80::1%eth0", nullptr},
        {" 10.0.0.1", nullptr},
    };
    for (const auto& c : cases) {
        auto got = parseIPNet(c.in);
        if (c.want == nullptr) {
            EXPECT_FALSE(got) << c.in;
        } else {
            // ASSERT and not EXPECT, because the next line dereferences the optional and must not
            // run when it is empty.
            ASSERT_TRUE(got) << c.in;
            EXPECT_EQ(got->str(), c.want) << c.in;
        }
    }
    // Compares the parsed values themselves, not their text: a bare address and its /32 are equal,
    // so either spelling can be used to look a rule up.
    EXPECT_EQ(parseIPNet("10.0.0.5"), parseIPNet("10.0.0.5/32"));
    EXPECT_STREQ(parseIPNet("fd00::1")->family(), "ip6");
}

TEST(Net, PortsAndInterfaceNames) {
    for (const char* ok : {"1", "80", "8080", "65535"}) EXPECT_TRUE(parsePort(ok)) << ok;
    // 65536 is the first number past the 16-bit range. Signs, spaces, ranges, lists and "1e3" are
    // refused whole, where a lenient number parser could accept them or stop at the first odd
    // character and return 80 or 1.
    for (const char* bad : {"", "0", "65536", "99999", "-1", "+80", "80-90", "80,443", " 80", "80;", "http", "1e3"})
        EXPECT_FALSE(parsePort(bad)) << bad;

    // Linux allows 15 bytes for an interface name plus the closing zero byte, so "fifteen-bytes-1"
    // is the longest that passes and "sixteen-bytes-12" is one too long.
    for (const char* ok : {"zarobr0", "lab", "br-web.10", "x", "fifteen-bytes-1"}) EXPECT_TRUE(validInterfaceName(ok));
    // Slashes, "." and ".." matter because interface names also appear as directory names in
    // sysfs. A percent sign is refused anywhere, since the kernel treats "lab%d" as a pattern and
    // fills in a number, which would give the interface another name than the one asked for.
    for (const char* bad : {"", "sixteen-bytes-12", "a/b", "a:b", "a b", "a\tb", "a\nb", "-x", ".", "..", "a\x7f",
                            "lab%d", "x%dy", "%"})
        EXPECT_FALSE(validInterfaceName(bad)) << bad;
    // The throwing form of the same check. A leading dash would let a command line tool read the
    // name as an option.
    EXPECT_THROW(checkInterfaceName("--help"), Error);
}

TEST(Net, GatewayAddress) {
    struct Case {
        const char* subnet;
        const char* want;
    } cases[] = {
        {"10.0.0.0/24", "10.0.0.1/24"},
        {"172.20.5.0/16", "172.20.5.1/16"},  // only the last number changes
        {"10.0.1/24", "10.0.1/24"},          // not four numbers: kept
        {"fd00::/64", "fd00::/64"},
        {"10.0.0.0", ""},                    // no prefix: no address
        {"10.0.0.0/24/1", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(gatewayAddress(c.subnet), c.want) << c.subnet;
}

TEST(Net, BriefLinkRows) {
    // The sample has uneven column spacing, a blank line that must yield no row, and a row that
    // ends after the state. The state is lowercased, and a missing address column leaves mac
    // empty.
    auto rows = parseBriefLinks("zarobr0          UP             aa:bb:cc:dd:ee:ff <BROADCAST,UP>\n\nlab DOWN\n");
    // Stops the test on a wrong row count, since the lines below index both rows.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "zarobr0");
    EXPECT_EQ(rows[0].state, "up");
    EXPECT_EQ(rows[0].mac, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(rows[1].state, "down");
    EXPECT_EQ(rows[1].mac, "");
}

TEST(Net, SingleAddressFromShowOutput) {
    struct Case {
        const char* out;
        const char* want;
    } cases[] = {
        {"IPAddressAllow=10.0.0.5/32\n", "10.0.0.5/32"},
        {"IPAddress=fd00::5", "fd00::5"},
        {"IPAddressAllow=", nullptr},                    // unit without the setting
        {"IPAddressAllow=0.0.0.0/0 ::/0", nullptr},      // "any" as systemd shows it
        {"IPAddressAllow=10.0.0.5/32 10.0.0.6/32", nullptr},
        {"IPAddressAllow=any", nullptr},
        {"IPAddressAllow=localhost", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto got = singleAddressValue(c.out);
        if (c.want == nullptr) {
            EXPECT_FALSE(got) << c.out;
        } else {
            EXPECT_EQ(got.value_or("<none>"), c.want) << c.out;
        }
    }
}

TEST(Net, RuleChecksRefuseBeforeNft) {
    // "any" adds no words to the rule, so only the source appears. The leading "ip" is derived
    // from the address family, and the order of the words is the order nft expects.
    auto rule = checkRule("10.1.0.0/24", "any", "80", "tcp", "drop");
    EXPECT_EQ(ruleWords(rule), (std::vector<std::string>{"ip", "saddr", "10.1.0.0/24", "tcp", "dport", "80", "drop"}));
    // An empty source means the same as "any". The IPv6 destination turns the family word into
    // "ip6" without the caller naming it.
    EXPECT_EQ(ruleWords(checkRule("", "fd00::1", "53", "udp", "accept")),
              (std::vector<std::string>{"ip6", "daddr", "fd00::1", "udp", "dport", "53", "accept"}));

    // Each row but the last spoils one field and leaves the others valid, so the message must name
    // that field. In the last row both addresses are valid alone, but one rule cannot match an
    // IPv4 source and an IPv6 destination. Several values carry extra nft syntax, which must be
    // refused while it is still plain text.
    struct Case {
        const char *source, *dest, *port, *proto;
        const char* message;
    } bad[] = {
        {"any", "any", "80; flush ruleset", "tcp", "invalid --port \"80; flush ruleset\""},
        {"any", "any", "0", "tcp", "invalid --port"},
        {"any", "any", "80", "icmp", "invalid --proto \"icmp\""},
        {"any", "any", "80", "tcp dport 1 accept ;", "invalid --proto"},
        {"1.2.3.4 tcp dport 22 accept;", "any", "80", "tcp", "invalid --source"},
        {"any", "example.com", "80", "tcp", "invalid --dest \"example.com\""},
        {"10.0.0.1", "fd00::1", "80", "tcp", "different address families"},
    };
    for (const auto& c : bad) {
        // Caught by hand because EXPECT_THROW would not show the message. ADD_FAILURE is reached
        // only when checkRule accepts the row, and an exception of another type leaves the loop
        // and fails the test.
        try {
            checkRule(c.source, c.dest, c.port, c.proto, "drop");
            ADD_FAILURE() << c.port << " " << c.proto << " passed";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

namespace {

// What `nft -j -a list chain inet zaro forward` prints, trimmed to the rules.
const char* const kChain = R"({"nftables": [
 {"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
 {"chain": {"family": "inet", "table": "zaro", "name": "forward", "handle": 1}},
 {"rule": {"family": "inet", "table": "zaro", "chain": "forward", "handle": 2, "expr": [
   {"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 8080}},
   {"drop": null}]}},
 {"rule": {"family": "inet", "table": "zaro", "chain": "forward", "handle": 3, "expr": [
   {"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}},
              "right": {"prefix": {"addr": "10.1.0.0", "len": 24}}}},
   {"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 80}},
   {"drop": null}]}},
 {"rule": {"family": "inet", "table": "zaro", "chain": "forward", "handle": 4, "expr": [
   {"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 80}},
   {"counter": {"packets": 0, "bytes": 0}},
   {"drop": null}]}},
 {"rule": {"family": "inet", "table": "zaro", "chain": "forward", "handle": 5, "expr": [
   {"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 80}},
   {"drop": null}]}},
 {"rule": {"family": "inet", "table": "zaro", "chain": "forward", "handle": 6, "expr": [
   {"match": {"op": "==", "left": {"payload": {"protocol": "ip6", "field": "daddr"}}, "right": "fd00::1"}},
   {"match": {"op": "==", "left": {"payload": {"protocol": "udp", "field": "dport"}}, "right": 53}},
   {"accept": null}]}}
]})";

}  // namespace

TEST(Net, RuleFoundByWholeFields) {
    // The wanted value is the handle in kChain of the rule whose fields all equal the query, or
    // nullopt. Port 80 with no addresses must skip handle 3, which also matches a source, and
    // handle 4, which has a counter, and give 5. Port "8" must find nothing, though a text search
    // would hit both 80 and 8080.
    struct Case {
        const char *source, *dest, *port, *proto, *verdict;
        std::optional<long long> want;
    } cases[] = {
        {"any", "any", "80", "tcp", "drop", 5},        // not 8080 (2), not the one with a counter (4)
        {"any", "any", "8080", "tcp", "drop", 2},
        {"10.1.0.3/24", "any", "80", "tcp", "drop", 3}, // same network as nft lists it
        {"10.1.0.0/16", "any", "80", "tcp", "drop", std::nullopt},
        {"any", "any", "80", "tcp", "accept", std::nullopt},
        {"any", "any", "80", "udp", "drop", std::nullopt},
        {"any", "fd00::1/128", "53", "udp", "accept", 6},
        {"any", "any", "8", "tcp", "drop", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(findRuleHandle(kChain, checkRule(c.source, c.dest, c.port, c.proto, c.verdict)), c.want)
            << c.source << " " << c.dest << " " << c.port;
    }
    // A listing that is not JSON must throw. Returning nullopt would tell the caller that the rule
    // is absent, when in fact the chain could not be read.
    EXPECT_THROW(findRuleHandle("table inet zaro {", checkRule("any", "any", "80", "tcp", "drop")), Error);
}

TEST(Net, RulesOfOtherShapesListWithoutMatch) {
    // Each expression list is of no shape our rules have: the rule lists, with no match.
    const char* odd[] = {
        R"([{"match": {"op": "==", "right": 80}}, {"drop": null}])",
        R"([{"match": {"op": "==", "left": {"meta": "iifname"}, "right": "eth0"}}, {"drop": null}])",
        R"([{"match": {"op": "==", "left": {"payload": {"protocol": 6, "field": "dport"}}, "right": 80}},
            {"drop": null}])",
        R"([{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}},
            "right": {"prefix": 5}}}, {"drop": null}])",
        R"([{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}},
            "right": {"prefix": {"addr": "10.1.0.0", "len": 4294967320}}}}, {"drop": null}])",
        R"([{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}},
            "right": 4294967376}}, {"drop": null}])",
        R"([{"match": "tcp dport 80"}, {"drop": null}])",
        R"({"match": {}})",
    };
    // The listing starts with two entries that are not usable rules, one a bare number and one
    // with a string as its handle. They must be skipped: the row count checked below is that of
    // the odd expressions alone.
    std::string listing = R"({"nftables": [{"rule": 7}, {"rule": {"handle": "1", "expr": []}})";
    long long handle = 10;
    for (const char* expr : odd) {
        listing += R"(, {"rule": {"family": "inet", "table": "zaro", "chain": "forward", "handle": )" +
                   std::to_string(handle++) + R"(, "expr": )" + expr + "}}";
    }
    listing += "]}";
    auto rules = parseChainRules(listing);
    ASSERT_EQ(rules.size(), std::size(odd));
    for (std::size_t i = 0; i < rules.size(); ++i) {
        // Handles were given out from 10 upwards in listing order, so rules[i] having handle 10 +
        // i shows that no rule was lost and that the chain's order was kept.
        EXPECT_EQ(rules[i].handle, 10 + static_cast<long long>(i));
        EXPECT_FALSE(rules[i].match) << odd[i];
    }
}

namespace {

// A listing of the chain: tagged rules, an untagged one from before tags, a
// tag no record has, and rules of other tables or of another comment.
// The expression of every rule taggedChain lists: tcp dport 80 drop.
const char* const kDrop80 = R"([{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}},
    "right": 80}}, {"drop": null}])";

struct ListedRule {
    long long handle;
    std::string comment;
    // A JSON array as text, pasted unquoted into the listing. The pointer owns nothing, so it must
    // refer to text that outlives the rule, as string literals do.
    const char* expr = kDrop80;
};

// Builds the JSON by joining text. An empty comment leaves the key out altogether, which is how an
// untagged rule lists. Comments are not escaped, so they must hold no quotes or backslashes.
std::string chainOf(const std::vector<ListedRule>& rules) {
    std::string out = R"({"nftables": [)";
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const auto& r = rules[i];
        out += std::string(i ? "," : "") + R"({"rule": {"family": "inet", "table": "zaro", "chain": "forward", "handle": )" +
               std::to_string(r.handle) + (r.comment.empty() ? "" : R"(, "comment": ")" + r.comment + "\"") +
               R"(, "expr": )" + r.expr + "}}";
    }
    return out + "]}";
}

// The rules differ only in handle and comment, and the content is kDrop80 throughout. Outcomes in
// tests that use this therefore come from tags and order, not from what the rules do.
std::string taggedChain(const std::vector<std::pair<long long, std::string>>& rules) {
    std::vector<ListedRule> listed;
    for (const auto& [handle, comment] : rules) listed.push_back({handle, comment});
    return chainOf(listed);
}

std::vector<long long> copyHandles(const RecordedChain& chain) {
    std::vector<long long> out;
    for (const auto& c : chain.copies()) out.push_back(c.handle);
    return out;
}

}  // namespace

TEST(Net, RulesStandForRecordsByTag) {
    FirewallRule a{"a", "any", "any", "80", "tcp", "drop", "2025-03-01 14:05:09"};
    // b differs from a only by name and c only by one second of creation time, while all three
    // would make the same nft rule. Only the tag can tell them apart.
    FirewallRule b = a;
    b.name = "b";
    FirewallRule c = a;
    c.createdAt = "2025-03-01 14:05:10";
    // The tag is one nft word and tells records apart by every field.
    EXPECT_EQ(recordTag(a), recordTag(FirewallRule(a)));
    EXPECT_NE(recordTag(a), recordTag(b));
    EXPECT_NE(recordTag(a), recordTag(c));
    EXPECT_TRUE(isRecordTag(recordTag(a)));
    // npos means that no character falls outside lowercase letters, digits and the hyphen, so the
    // tag needs no quoting or escaping in a rule's comment.
    EXPECT_EQ(recordTag(a).find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos);
    // Both records read "ab" when their fields are simply joined. Their tags must still differ, so
    // the boundaries between fields have to count in the tag.
    FirewallRule split{"a", "b", "", "", "", "", ""}, joined{"ab", "", "", "", "", "", ""};
    EXPECT_NE(recordTag(split), recordTag(joined));

    // Tells whether an untagged live rule does what a record asks, by running the record through
    // the same normalisation as a new rule and comparing the results.
    auto byFields = [](const FirewallRule& r, const RuleMatch& live) {
        return checkRule(r.source, r.dest, r.port, r.proto, r.action) == live;
    };
    // applied has one entry for each record, by index. unrecorded holds handles of rules with a
    // record tag that no record has, and copies holds handles of surplus rules under a tag that is
    // already served.
    struct Case {
        const char* what;
        std::vector<FirewallRule> records;
        std::vector<std::pair<long long, std::string>> live;
        std::vector<bool> applied;
        std::vector<long long> unrecorded;
        std::vector<long long> copies;
    } cases[] = {
        // Same fields, told apart by tag: b's rule is not a's.
        {"tags", {a, b}, {{2, recordTag(b)}}, {false, true}, {}, {}},
        // A rule whose record was never written, beside one whose was.
        {"orphan", {a}, {{2, "zaro-rule-0123456789abcdef"}, {3, recordTag(a)}}, {true}, {2}, {}},
        // Two records of one tag need two rules; a third rule of it is a copy, not a rule no record names.
        {"twice", {a, a}, {{2, recordTag(a)}, {3, recordTag(a)}, {4, recordTag(a)}}, {true, true}, {}, {2}},
        // A copy of b's rule put on top, or of a's at the end: the copy is the
        // one out of the records' order, whatever its handle.
        {"copy on top", {a, b}, {{5, recordTag(b)}, {3, recordTag(a)}, {4, recordTag(b)}}, {true, true}, {}, {5}},
        {"copy at the end", {a, b}, {{3, recordTag(a)}, {4, recordTag(b)}, {2, recordTag(a)}}, {true, true}, {}, {2}},
        // Untagged (made before tags): found by fields, one record each, after tagged ones.
        {"untagged", {a, b, c}, {{2, ""}, {3, recordTag(c)}}, {true, false, true}, {}, {}},
        // Another comment is no tag and no untagged rule.
        {"other comment", {a}, {{2, "zaro-mesh-default"}}, {false}, {}, {}},
    };
    for (const auto& t : cases) {
        // Tags are settled before fields. In "untagged", handle 3 goes to c by its tag, then
        // handle 2 fits a, b and c alike and goes to a, the first still without a rule; b stays
        // unapplied because a live rule serves one record only.
        RecordedChain chain(kZaroForward, t.records, parseChainRules(taggedChain(t.live)), byFields);
        for (std::size_t i = 0; i < t.records.size(); ++i) EXPECT_EQ(chain.applied(i), t.applied[i]) << t.what << " " << i;
        EXPECT_EQ(chain.unrecorded(), t.unrecorded) << t.what;
        // The surplus rule is picked by order, not by handle. In "copy on top" the chain reads b,
        // a, b for records a, b: leaving out the first b gives the records' order, so handle 5 is
        // the copy. In "twice" each choice keeps the order, and the first rule, handle 2, is the
        // one reported.
        EXPECT_EQ(copyHandles(chain), t.copies) << t.what;
        // Neither missing rules nor copies count as misplacement. Once the copies are set aside,
        // what is left in each case follows the records' order.
        EXPECT_TRUE(chain.misplaced().records.empty()) << t.what;
    }
    // A copy is told by its record and where it stands.
    RecordedChain copied(kZaroForward, {a, b}, parseChainRules(taggedChain({{5, recordTag(b)}, {3, recordTag(a)},
                                                                            {4, recordTag(b)}})), byFields);
    ASSERT_EQ(copied.copies().size(), 1u);
    // The record is an index from 0, so 1 is b. The position counts the chain's rules from 1, so 1
    // is the top of the chain.
    EXPECT_EQ(copied.copies()[0].record, 1u);
    EXPECT_EQ(copied.copies()[0].position, 1u);
    // Without a way to match them, untagged rules stand for no record.
    RecordedChain bare(kZaroForward, {a}, parseChainRules(taggedChain({{2, ""}})), nullptr);
    EXPECT_FALSE(bare.applied(0));

    // With a content check, a rule under a record's tag that does something
    // else (every listed rule drops tcp port 80) is altered, not applied,
    // and neither unrecorded nor taken for an untagged match.
    FirewallRule accept80 = a;
    // The tag covers the action too, so this record has its own tag. Handle 3 below carries that
    // tag but still drops, which makes it a rule whose content no longer fits its record.
    accept80.action = "accept";
    auto listing = parseChainRules(taggedChain({{2, recordTag(a)}, {3, recordTag(accept80)}}));
    // The optional last argument checks the content of tagged rules. It takes the live rule by
    // value so that clearing the comment changes only its own copy; the comment holds the tag, and
    // checkRule is given no comment to compare it with.
    RecordedChain checked(kZaroForward, {a, accept80}, listing, byFields, [](const FirewallRule& r, RuleMatch live) {
        live.comment.clear();
        return checkRule(r.source, r.dest, r.port, r.proto, r.action) == live;
    });
    EXPECT_TRUE(checked.applied(0));
    EXPECT_FALSE(checked.altered(0));
    EXPECT_FALSE(checked.applied(1));
    EXPECT_TRUE(checked.altered(1));
    EXPECT_TRUE(checked.unrecorded().empty());
}

TEST(Net, RecordOrderAgainstChainOrder) {
    // The fewest entries to move so the rest stay in increasing order.
    struct Case {
        std::vector<std::size_t> keys;
        std::size_t moved;
    } runs[] = {
        {{}, 0}, {{0, 1, 2}, 0}, {{1, 0}, 1}, {{3, 0, 1, 2}, 1}, {{1, 2, 3, 0}, 1}, {{2, 1, 0}, 2}, {{0, 4, 1, 2, 3}, 1},
    };
    for (const auto& t : runs) {
        auto moved = outOfOrder(t.keys);
        EXPECT_EQ(moved.size(), t.moved) << ::testing::PrintToString(t.keys);
        // outOfOrder returns positions in keys, not the keys themselves. The test drops those
        // positions and checks that the remaining keys are sorted, which accepts any valid choice.
        std::vector<std::size_t> rest;
        for (std::size_t i = 0; i < t.keys.size(); ++i) {
            if (std::find(moved.begin(), moved.end(), i) == moved.end()) rest.push_back(t.keys[i]);
        }
        EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end())) << ::testing::PrintToString(t.keys);
    }

    // Records a, b, c with rules in the chain in some order, and a default
    // rule (handle 9) that must come after them all. The order compared is
    // that of the rules each record's tag names, whatever their handles.
    FirewallRule a{"a", "any", "any", "80", "tcp", "drop", "2025-03-01 14:05:09"};
    FirewallRule b = a, c = a;
    b.name = "b";
    c.name = "c";
    std::vector<FirewallRule> records = {a, b, c};
    // Handles run down, 20, 19, 18, while the records run up. Code that ordered rules by handle
    // instead of by their place in the chain would fail the very first row.
    auto tag = [&records](std::size_t i) { return std::pair<long long, std::string>(20 - i, recordTag(records[i])); };
    // The default rule has a lower handle than the tagged ones, again so that handles give no hint
    // of order. The foreign rule is untagged and, as no matcher is passed below, stands for no
    // record.
    std::pair<long long, std::string> last{9, "zaro-mesh-default"}, foreign{5, ""};
    struct Order {
        const char* what;
        std::vector<std::pair<long long, std::string>> live;
        std::vector<std::size_t> misplaced;
        bool lastMisplaced;
    } orders[] = {
        {"in order", {tag(0), tag(1), tag(2), last}, {}, false},
        {"a rule of another kind between", {tag(0), foreign, tag(1), tag(2), last}, {}, false},
        {"one missing", {tag(0), tag(2), last}, {}, false},
        {"first moved to the end", {tag(1), tag(2), tag(0), last}, {0}, false},
        {"first moved behind the default", {tag(1), tag(2), last, tag(0)}, {0}, false},
        {"default on top", {last, tag(0), tag(1), tag(2)}, {}, true},
        {"default ahead of two", {tag(0), last, tag(1), tag(2)}, {}, true},
    };
    for (const auto& t : orders) {
        RecordedChain chain(kZaroForward, records, parseChainRules(taggedChain(t.live)), nullptr);
        // Passing the default rule's handle adds the demand that it comes last. The smallest fix
        // decides who is blamed: in b, c, default, a only record 0 is off, because moving a alone
        // restores the order, while in default, a, b, c only the default rule is.
        auto off = chain.misplaced(9);
        EXPECT_EQ(off.records, t.misplaced) << t.what;
        EXPECT_EQ(off.lastMisplaced, t.lastMisplaced) << t.what;
        EXPECT_EQ(off.any(), !t.misplaced.empty() || t.lastMisplaced) << t.what;
    }
    // Two swapped: either one moved puts them back.
    RecordedChain swapped(kZaroForward, records, parseChainRules(taggedChain({tag(1), tag(0), tag(2)})), nullptr);
    auto off = swapped.misplaced();
    ASSERT_EQ(off.records.size(), 1u);
    // Either index 0 or 1 is right for a swapped pair, but 2 would not be, as c already stands
    // where it belongs.
    EXPECT_LE(off.records[0], 1u);
    // Where a record's rule is put back: in front of the next record's that is there.
    RecordedChain gap(kZaroForward, records, parseChainRules(taggedChain({tag(0), tag(2)})), nullptr);
    // The chain holds a (20) and c (18), and b has no rule. The search starts after the given
    // record and skips those not in the chain, so both a and the absent b get 18. Nothing follows
    // c, so there is no handle to insert in front of.
    EXPECT_EQ(gap.nextApplied(0), 18);
    EXPECT_EQ(gap.nextApplied(1), 18);
    EXPECT_EQ(gap.nextApplied(2), std::nullopt);
}

TEST(Net, RulesNoRecordNamesAheadOfRecordedOnes) {
    FirewallRule a{"a", "any", "any", "80", "tcp", "drop", "2025-03-01 14:05:09"};
    FirewallRule b = a;
    b.name = "b";
    std::vector<FirewallRule> records = {a, b};
    auto byFields = [](const FirewallRule& r, const RuleMatch& live) {
        return checkRule(r.source, r.dest, r.port, r.proto, r.action) == live;
    };
    // The same match as kDrop80 with the opposite verdict, so ahead of the recorded rules it
    // decides their traffic first.
    const char* accept80 = R"([{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}},
        "right": 80}}, {"accept": null}])";
    // A connection state match, which parseChainRules lists without a match. Such a rule must
    // still be reported with its handle and position.
    const char* established = R"([{"match": {"op": "in", "left": {"ct": {"key": "state"}}, "right": "established"}},
        {"accept": null}])";
    ListedRule ra{3, recordTag(a)}, rb{4, recordTag(b)}, hand{5, "", accept80}, last{9, "zaro-mesh-default"};
    // A rule without a record tag is reported when a recorded rule, or the default rule if its
    // handle is given, stands somewhere behind it. Position counts from 1 over the whole chain. In
    // a, b, hand, default the answer is position 3 with last set to 9; without the default rule
    // the same hand rule is behind everything and is not reported.
    struct Case {
        const char* what;
        std::vector<ListedRule> live;
        std::optional<long long> last;
        std::vector<std::pair<long long, std::size_t>> ahead;  // handle, position
        std::optional<std::size_t> copyOf;                     // of the first one
    } cases[] = {
        {"on top", {hand, ra, rb}, std::nullopt, {{5, 1}}, std::nullopt},
        {"between", {ra, hand, rb}, std::nullopt, {{5, 2}}, std::nullopt},
        {"behind them all", {ra, rb, hand}, std::nullopt, {}, std::nullopt},
        {"ahead of the default rule only", {ra, rb, hand, last}, 9, {{5, 3}}, std::nullopt},
        {"behind the default rule", {ra, rb, last, hand}, 9, {}, std::nullopt},
        {"no recorded rule", {hand}, std::nullopt, {}, std::nullopt},
        {"of a shape we never make", {{7, "", established}, ra}, std::nullopt, {{7, 1}}, std::nullopt},
        {"under a comment not ours", {{8, "by-hand", accept80}, rb}, std::nullopt, {{8, 1}}, std::nullopt},
        // Same content as a recorded rule, without its tag: a copy no record names.
        {"untagged copy", {{6, ""}, ra, rb}, std::nullopt, {{6, 1}}, 0},
        // Tagged rules are ours, taken away elsewhere: not told here.
        {"tagged, no record", {{2, "zaro-rule-0123456789abcdef"}, ra}, std::nullopt, {}, std::nullopt},
        {"tagged copy", {{2, recordTag(a)}, ra, rb}, std::nullopt, {}, std::nullopt},
    };
    for (const auto& t : cases) {
        RecordedChain chain(kZaroForward, records, parseChainRules(chainOf(t.live)), byFields);
        // In "untagged copy" both records are already served by tagged rules, so handle 6 stays
        // unnamed though its fields fit. Its content equals that of a and b alike, and copyOf
        // names the first of them, index 0.
        auto ahead = chain.unnamedAhead(t.last);
        std::vector<std::pair<long long, std::size_t>> got;
        for (const auto& u : ahead) got.emplace_back(u.handle, u.position);
        EXPECT_EQ(got, t.ahead) << t.what;
        // copyOf is compared for the first reported rule only, and there is none to index when the
        // result is empty.
        if (!ahead.empty()) {
            EXPECT_EQ(ahead[0].copyOf, t.copyOf) << t.what;
        }
    }
}

TEST(Net, RuleTextsByHandle) {
    const char* listing = "table inet zaro-mesh { # handle 1\n"
                          "\tchain mesh-forward { # handle 2\n"
                          "\t\ttype filter hook forward priority filter; policy accept;\n"
                          "\t\tiifname \"wg0\" ip saddr 10.88.0.9 accept # handle 7\n"
                          "\t\tiifname \"wg0\" drop comment \"a # handle 3\" # handle 8\n"
                          "\t}\n"
                          "}\n";
    // Only rules get an entry: the table and chain headers also carry handles, 1 and 2, but must
    // not appear. Leading tabs are removed. Rule 8 has "# handle 3" inside its quoted comment, so
    // the handle has to be taken from the end of the line and the earlier text kept.
    EXPECT_EQ(parseRuleTexts(listing), (std::map<long long, std::string>{
                                           {7, "iifname \"wg0\" ip saddr 10.88.0.9 accept"},
                                           {8, "iifname \"wg0\" drop comment \"a # handle 3\""},
                                       }));
    EXPECT_TRUE(parseRuleTexts("").empty());
}

TEST(Net, RuleNames) {
    // Names are free text, not identifiers: spaces, accented letters and backslashes pass.
    for (const char* good : {"web", "allow-web-to-api", "règle 1", "a\\b"}) EXPECT_NO_THROW(checkRuleName(good)) << good;
    // The byte 0xff never occurs in UTF-8. The last two rows are valid UTF-8 and need decoding to
    // be caught: C2 9B is U+009B, which some terminals take as the start of an escape sequence,
    // and E2 80 AE is U+202E, which reverses the direction of displayed text.
    struct Case {
        std::string name;
        const char* message;
    } bad[] = {
        {"bad\xff", "not valid UTF-8"},
        {"two\nlines", "control characters"},
        {"red\x1b[31mname", "control characters"},
        {"c1\xc2\x9b", "control characters"},
        {"rtl\xe2\x80\xaename", "control characters"},
    };
    for (const auto& c : bad) {
        try {
            checkRuleName(c.name);
            ADD_FAILURE() << c.name << " passed";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            // rfind with position 0 can match only at the very start, so this is a prefix test:
            // the message has to open with the option's name.
            EXPECT_EQ(std::string(e.what()).rfind("invalid --name \"", 0), 0u) << e.what();
        }
    }
}

TEST(Net, RecordFiles) {
    std::vector<FirewallRule> rules = {{"web", "any", "10.0.0.0/24", "80", "tcp", "drop", "2025-03-01 14:05:09"}};
    // Pins the stored form to the byte: two-space indent, fixed key order and no newline at the
    // end. A change in any of these would rewrite existing record files.
    EXPECT_EQ(encodeFirewallRules(rules),
              "[\n  {\n    \"name\": \"web\",\n    \"source\": \"any\",\n    \"dest\": \"10.0.0.0/24\",\n"
              "    \"port\": \"80\",\n    \"proto\": \"tcp\",\n    \"action\": \"drop\",\n"
              "    \"created_at\": \"2025-03-01 14:05:09\"\n  }\n]");
    EXPECT_EQ(encodeFirewallRules({}), "[]");
    EXPECT_EQ(encodeNetworkPolicies({}), "[]");

    std::vector<NetworkPolicy> policies = {{"p", "web", "db", "5432", "allow", {"policy-p"}, "2025-03-01 14:05:09"},
                                           {"q", "any", "any", "", "deny", {}, ""}};
    std::string policyFile = encodeNetworkPolicies(policies);
    EXPECT_EQ(policyFile,
              "[\n  {\n    \"name\": \"p\",\n    \"from\": \"web\",\n    \"to\": \"db\",\n    \"port\": \"5432\",\n"
              "    \"action\": \"allow\",\n    \"rule_names\": [\n      \"policy-p\"\n    ],\n"
              "    \"created_at\": \"2025-03-01 14:05:09\"\n  },\n  {\n    \"name\": \"q\",\n    \"from\": \"any\",\n"
              "    \"to\": \"any\",\n    \"port\": \"\",\n    \"action\": \"deny\",\n    \"rule_names\": [],\n"
              "    \"created_at\": \"\"\n  }\n]");
    // Decoding and encoding again must give the same text, which covers each stored field at once,
    // including the empty rule list and the empty date of the second policy.
    EXPECT_EQ(encodeNetworkPolicies(decodeNetworkPolicies(policyFile)), policyFile);
    EXPECT_EQ(encodeFirewallRules(decodeFirewallRules(encodeFirewallRules(rules))), encodeFirewallRules(rules));
    auto back = decodeNetworkPolicies(policyFile);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].ruleNames, std::vector<std::string>{"policy-p"});
    EXPECT_EQ(back[0].to, "db");
    EXPECT_EQ(decodeFirewallRules(encodeFirewallRules(rules))[0].dest, "10.0.0.0/24");
    // A JSON null reads as a list with no records, unlike the other non-array values below, which
    // throw.
    EXPECT_TRUE(decodeFirewallRules("null").empty());

    // Broken JSON, a wrong outer type, an entry that is no object and a field of the wrong type
    // all throw, so a damaged file is not mistaken for an empty or shorter list of rules.
    for (const char* bad : {"{", "{}", "[1]", "[{\"name\": 5}]", "\"x\""}) EXPECT_THROW(decodeFirewallRules(bad), Error) << bad;
    // A single string is not accepted in place of a list of names.
    EXPECT_THROW(decodeNetworkPolicies("[{\"rule_names\": \"policy-p\"}]"), Error);
}

TEST(Net, PolicyMatchingHasNoPrecedence) {
    // "any" in a policy stands for whatever is asked, in each of its three fields. "Web" is there
    // to show that names are compared with their case, so it never matches "web".
    std::vector<NetworkPolicy> policies = {
        {"web-db", "web", "db", "5432", "allow", {}, ""},
        {"all-db", "any", "db", "5432", "deny", {}, ""},
        {"web-any", "web", "any", "any", "deny", {}, ""},
        {"Web", "Web", "db", "5432", "allow", {}, ""},
    };
    auto names = [](const std::vector<NetworkPolicy>& ps) {
        std::vector<std::string> out;
        for (const auto& p : ps) out.push_back(p.name);
        return out;
    };
    // The result is every match in the order of the input, allow and deny side by side. Nothing is
    // ranked or dropped, so a caller must not take the first entry as the verdict.
    EXPECT_EQ(names(matchingPolicies(policies, "web", "db", "5432")),
              (std::vector<std::string>{"web-db", "all-db", "web-any"}));
    // all-db accepts any source but wants port 5432, and the other policies want another source,
    // so port 80 from api matches nothing.
    EXPECT_EQ(names(matchingPolicies(policies, "api", "db", "80")), std::vector<std::string>{});
    EXPECT_EQ(names(matchingPolicies(policies, "api", "db", "5432")), std::vector<std::string>{"all-db"});
}
