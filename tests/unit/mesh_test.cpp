/*
 * Checks the mesh code: join tokens, address allocation, the config, peer and access rule files,
 * parsing of tool output, and firewall rules built and then found again in a chain listing.
 * seedConfig, kKey and tokenOf supply the valid values that the token and file tests start from or
 * spoil. Refusals are expected as zaro::Error, often with a part of the message. Two tests touch
 * the process itself: the bootstrap lookup swaps PATH for a while and restores it, and the random
 * name test forks, because its system call filter cannot be removed.
 */
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <iterator>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "mesh/acl.h"
#include "mesh/config.h"
#include "mesh/mesh.h"
#include "mesh/wireguard.h"
#include "files.h"

using namespace zaro;
using namespace zaro::mesh;

namespace {

// 32 bytes, the size of a WireGuard key, in base64. It serves as public key and as pre-shared key
// alike.
const std::string kKey = crypto::base64Encode(std::string(32, 'k'));

// A complete and valid config. The expected texts in the token and file tests repeat its values,
// so a change here has to be made there too.
MeshConfig seedConfig() {
    MeshConfig c;
    c.nodeId = "seed";
    c.meshCIDR = "10.88.0.0/16";
    c.nodeIP = "10.88.0.1";
    c.containerCIDR = "10.88.1.0/24";
    c.listenPort = 51820;
    c.publicKey = kKey;
    c.endpoint = "203.0.113.5:51820";
    c.psk = kKey;
    // Half a second and an offset other than UTC: both must still be there when the time is
    // written out again.
    c.createdAt = time::parseRFC3339("2025-03-01T14:05:09.5+01:00");
    c.mtu = 1420;
    return c;
}

// Wraps any JSON as a join token, so that tests can make tokens which generateJoinToken would not
// write.
std::string tokenOf(const std::string& json, crypto::Base64 kind = crypto::Base64::Url) {
    return crypto::base64Encode(json, kind);
}

}  // namespace

TEST(Mesh, TokenRoundTripInBothAlphabets) {
    auto c = seedConfig();
    std::string token = generateJoinToken(c);
    std::string json = crypto::base64Decode(token, crypto::Base64::Url);
    // The exact text pins the short member names and their order, which nodes have to agree on to
    // read each other's tokens.
    EXPECT_EQ(json, "{\"bp\":\"203.0.113.5:51820\",\"pk\":\"" + kKey + "\",\"ip\":\"10.88.0.1\",\"cidr\":\"10.88.0.0/16\","
                    "\"psk\":\"" + kKey + "\"}");
    // The second token is the same JSON in the standard alphabet; the decoder takes either one
    // without being told which.
    for (const auto& text : {token, tokenOf(json, crypto::Base64::Std)}) {
        auto t = decodeJoinToken(text);
        EXPECT_EQ(t.bootstrapPeer, "203.0.113.5:51820");
        EXPECT_EQ(t.peerPubKey, kKey);
        EXPECT_EQ(t.peerMeshIP, "10.88.0.1");
        EXPECT_EQ(t.meshCIDR, "10.88.0.0/16");
        EXPECT_EQ(t.psk, kKey);
    }
    // Smaller networks of the mesh pass.
    EXPECT_NO_THROW(decodeJoinToken(
        tokenOf("{\"bp\":\"a:1\",\"pk\":\"" + kKey + "\",\"ip\":\"10.88.255.254\",\"cidr\":\"10.88.4.0/24\"}")));
    // A host name and an IPv6 endpoint are host:port as well.
    EXPECT_NO_THROW(decodeJoinToken(tokenOf("{\"bp\":\"seed.example:1\",\"pk\":\"" + kKey + "\"}")));
    // Only bp and pk are given here: ip, cidr and psk may be missing. The brackets keep the
    // address's own colons apart from the port.
    EXPECT_NO_THROW(decodeJoinToken(tokenOf("{\"bp\":\"[fd00::1]:51820\",\"pk\":\"" + kKey + "\"}")));
}

TEST(Mesh, BadTokensAreRefused) {
    struct Case {
        std::string text, message;
    } cases[] = {
        {"%%%", "invalid token encoding"},
        {std::string(5000, 'A'), "invalid token encoding"},
        {tokenOf("[]"), "invalid token format"},
        {tokenOf("{\"bp\":1}"), "invalid token format"},
        {tokenOf("{\"bp\":\"a:1\",\"pk\":\"\"}"), "token missing required fields"},
        {tokenOf("{\"bp\":\"\",\"pk\":\"" + kKey + "\"}"), "token missing required fields"},
        {tokenOf("{\"bp\":\"a:1\",\"pk\":\"" + crypto::base64Encode(std::string(31, 'k')) + "\"}"), "pk is not"},
        {tokenOf("{\"bp\":\"a:1\",\"pk\":\"" + kKey + "\",\"psk\":\"x\"}"), "psk is not"},
        {tokenOf("{\"bp\":\"a\",\"pk\":\"" + kKey + "\"}"), "bp \"a\" is not host:port"},
        {tokenOf("{\"bp\":\"a:70000\",\"pk\":\"" + kKey + "\"}"), "is not host:port"},
        {tokenOf("{\"bp\":\":1\",\"pk\":\"" + kKey + "\"}"), "is not host:port"},
        {tokenOf("{\"bp\":\"a\\nb:1\",\"pk\":\"" + kKey + "\"}"), "is not host:port"},
        {tokenOf("{\"bp\":\"a:1\",\"pk\":\"" + kKey + "\",\"ip\":\"web\"}"), "ip \"web\" is not an address"},
        {tokenOf("{\"bp\":\"a:1\",\"pk\":\"" + kKey + "\",\"ip\":\"10.88.0.1/32\"}"), "is not an address"},
        {tokenOf("{\"bp\":\"a:1\",\"pk\":\"" + kKey + "\",\"cidr\":\"any\"}"), "cidr \"any\" is not a network"},
        // They become the seed's allowed-ips: nothing beyond the mesh network.
        {tokenOf("{\"bp\":\"a:1\",\"pk\":\"" + kKey + "\",\"cidr\":\"0.0.0.0/0\"}"), "cidr \"0.0.0.0/0\" lies outside"},
        {tokenOf("{\"bp\":\"a:1\",\"pk\":\"" + kKey + "\",\"cidr\":\"::/0\"}"), "cidr \"::/0\" lies outside"},
        {tokenOf("{\"bp\":\"a:1\",\"pk\":\"" + kKey + "\",\"cidr\":\"10.88.0.0/15\"}"), "lies outside"},
        {tokenOf("{\"bp\":\"a:1\",\"pk\":\"" + kKey + "\",\"cidr\":\"10.89.0.0/24\"}"), "lies outside"},
        {tokenOf("{\"bp\":\"a:1\",\"pk\":\"" + kKey + "\",\"ip\":\"192.168.7.7\"}"), "ip \"192.168.7.7\" lies outside"},
        {tokenOf("{\"bp\":\"a:1\",\"pk\":\"" + kKey + "\",\"ip\":\"::ffff:10.88.0.7\"}"), "lies outside"},
    };
    for (const auto& c : cases) {
        try {
            decodeJoinToken(c.text);
            // Not fatal, so the remaining cases still run after a token that was wrongly accepted.
            ADD_FAILURE() << c.text << " passed";
        } catch (const Error& e) {
            // A part of the message is enough, but it tells the reasons apart: a token refused for
            // another fault than the intended one fails here.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(Mesh, Allocation) {
    struct Case {
        const char *ip, *addr, *cidr;
    } cases[] = {
        {"10.88.0.1", "10.88.0.2", "10.88.5.0/24"},
        {"10.88.0.7", "10.88.0.8", "10.88.17.0/24"},
        {"10.88.0.126", "10.88.0.127", "10.88.255.0/24"},
        {"10.88.0.127", "10.88.0.128", ""},  // 10.88.257.0/24 is no network
        {"10.88.0.253", "10.88.0.254", ""},
        {"10.88.0.254", "10.88.0.2", "10.88.5.0/24"},
        {"10.88.0.255", "10.88.0.2", "10.88.5.0/24"},
        {"::ffff:10.88.0.7", "10.88.0.8", "10.88.17.0/24"},
        {"fd00::7", "10.88.0.2", "10.88.3.0/24"},
        {"", "10.88.0.2", "10.88.3.0/24"},
    };
    for (const auto& c : cases) {
        // Only the peer's address is set, so the result depends on nothing else in the token.
        MeshJoinToken t;
        t.peerMeshIP = c.ip;
        auto [addr, cidr] = allocateMeshAddress(t);
        EXPECT_EQ(addr, c.addr) << c.ip;
        EXPECT_EQ(cidr, c.cidr) << c.ip;
    }
}

TEST(Mesh, RecordFiles) {
    auto c = seedConfig();
    EXPECT_EQ(encodeMeshConfig(c),
              "{\n  \"node_id\": \"seed\",\n  \"mesh_cidr\": \"10.88.0.0/16\",\n  \"node_ip\": \"10.88.0.1\",\n"
              "  \"container_cidr\": \"10.88.1.0/24\",\n  \"listen_port\": 51820,\n  \"public_key\": \"" + kKey +
                  "\",\n  \"endpoint\": \"203.0.113.5:51820\",\n  \"psk\": \"" + kKey +
                  "\",\n  \"created_at\": \"2025-03-01T14:05:09.5+01:00\",\n  \"mtu\": 1420\n}");
    c.psk.clear();
    // An empty key leaves the member out altogether instead of writing an empty string.
    EXPECT_EQ(encodeMeshConfig(c).find("psk"), std::string::npos);
    EXPECT_EQ(decodeMeshConfig(encodeMeshConfig(c)).endpoint, c.endpoint);

    MeshPeer p;
    p.nodeId = "bootstrap";
    p.allowedIPs = std::vector<std::string>{"10.88.0.1/32", "10.88.0.0/16"};
    // The second peer has nothing set and shows how defaults are written.
    std::string peers = encodeMeshPeers({p, MeshPeer{}});
    auto doc = json::parse(peers);
    // A time that was never set is written as the first instant of year 1, not as null or a
    // missing member.
    EXPECT_EQ(doc[0]["last_handshake"], "0001-01-01T00:00:00Z");
    EXPECT_FALSE(doc[0].contains("transfer_rx"));
    // An unset list and an empty one are different things: unset is null in the file and must come
    // back unset below.
    EXPECT_TRUE(doc[1]["allowed_ips"].is_null());
    auto back = decodeMeshPeers(peers);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(*back[0].allowedIPs, *p.allowedIPs);
    EXPECT_FALSE(back[1].allowedIPs);
    EXPECT_EQ(encodeMeshPeers({}), "[]");
    // The file must hold an array of objects. The config below is the reverse: there an array is
    // refused.
    for (const char* bad : {"{", "{}", "[1]", "[{\"transfer_rx\": \"x\"}]"}) EXPECT_THROW(decodeMeshPeers(bad), Error) << bad;
    EXPECT_THROW(decodeMeshConfig("[]"), Error);
}

// peers.json as written: members in order, empty counters left out, an
// absent allowed-ips list null and an empty one [], times in their offset.
TEST(Mesh, PeersFileGolden) {
    std::string golden = test::fileText(std::string(ZARO_SOURCE_DIR) + "/tests/fixtures/mesh/peers.json");
    MeshPeer p;
    p.nodeId = "bootstrap";
    p.publicKey = kKey;
    p.endpoint = "203.0.113.5:51820";
    p.meshIP = "10.88.0.1";
    p.containerCIDR = "10.88.1.0/24";
    p.allowedIPs = std::vector<std::string>{"10.88.0.1/32", "10.88.0.0/16"};
    p.lastHandshake = time::parseRFC3339("2025-03-01T14:05:09.5+01:00");
    p.lastSeen = time::parseRFC3339("2025-03-01T13:06:00Z");
    p.transferRx = 1024;
    // 2^53 + 1 is the first whole number a double cannot hold. A counter read through a double
    // would come back one lower and the round trip below would fail.
    p.transferTx = (std::int64_t(1) << 53) + 1;
    MeshPeer fresh;
    // The angle brackets and the line feed need care in the JSON text, so the golden file pins how
    // they are written.
    fresh.nodeId = "<new>\n";
    // Set but empty, to be written as []; the default peer added below has no list and gets null.
    fresh.allowedIPs = std::vector<std::string>{};
    EXPECT_EQ(encodeMeshPeers({p, fresh, MeshPeer{}}), golden);
    // Decoding and encoding again must give the same bytes, so no member, offset or large counter
    // is lost on the way.
    EXPECT_EQ(encodeMeshPeers(decodeMeshPeers(golden)), golden);
    std::string config = encodeMeshConfig(seedConfig());
    EXPECT_EQ(encodeMeshConfig(decodeMeshConfig(config)), config);
}

TEST(Mesh, DumpFormatsAndRouteSource) {
    // The first line is the interface's own, with its private key: skipped.
    std::string dump = "PRIVATE\tPUBLIC\t51820\toff\n"
                       "peerA\t(none)\t10.99.0.1:51820\t10.88.0.1/32\t1700000000\t1536\t92\t25\n"
                       "peerB\t(none)\t(none)\t10.88.0.3/32\t0\t10\t20\toff\n"
                       "short\tline\n"
                       "peerC\t(none)\t(none)\t(none)\tsoon\tx\t7\toff\n";
    auto peers = parseWireGuardDump(dump);
    // Five lines give three peers: the interface's own line is skipped and so is the one with too
    // few fields.
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_FALSE(peers.count("PRIVATE"));
    EXPECT_EQ(peers["peerA"].lastHandshake.unixSec, 1700000000);
    EXPECT_EQ(peers["peerA"].rxBytes, 1536);
    // A handshake of 0 in the dump means there was none yet; it becomes the zero time, not 1970.
    EXPECT_TRUE(peers["peerB"].lastHandshake.isZero());
    // Received comes before sent in the dump: peerB has 10, then 20.
    EXPECT_EQ(peers["peerB"].txBytes, 20);
    // A field that is no number counts as unset, here "soon" and below "x", but the peer itself is
    // kept.
    EXPECT_TRUE(peers["peerC"].lastHandshake.isZero());
    EXPECT_EQ(peers["peerC"].rxBytes, 0);

    using std::chrono::seconds;
    // Rounded down, never up: 179 s is two full minutes and 59 s, so "2m". Hours are the largest
    // unit, so 90000 / 3600 gives "25h" and not a day.
    for (auto [secs, want] : std::vector<std::pair<int, const char*>>{
             {59, "59s"}, {179, "2m"}, {180, "3m"}, {3599, "59m"}, {3600, "1h"}, {90000, "25h"}})
        EXPECT_EQ(meshFormatDuration(seconds(secs)), want);
    // Units are steps of 1024, and the unit is chosen before rounding: 1048575 is one byte short
    // of a megabyte, so it stays in KB and its 1023.999 is shown as 1024.0. The largest int64 is
    // just under 8 * 2^60, hence "8.0 EB".
    for (auto [n, want] : std::vector<std::pair<std::int64_t, const char*>>{{0, "0 B"},
                                                                             {1023, "1023 B"},
                                                                             {1024, "1.0 KB"},
                                                                             {1536, "1.5 KB"},
                                                                             {1048575, "1024.0 KB"},
                                                                             {1048576, "1.0 MB"},
                                                                             {INT64_MAX, "8.0 EB"}})
        EXPECT_EQ(meshFormatBytes(n), want) << n;

    // Takes the word after "src", wherever it stands in the line.
    EXPECT_EQ(routeSource("1.1.1.1 via 10.0.0.1 dev eth0 src 10.0.0.5 uid 0\n    cache"), "10.0.0.5");
    // With nothing after "src" the result is empty, as it is for empty output.
    EXPECT_EQ(routeSource("1.1.1.1 dev eth0 src"), "");
    EXPECT_EQ(routeSource(""), "");
}

TEST(Mesh, AccessRules) {
    EXPECT_EQ(sanitizeName("web.frontend"), "web-frontend");
    EXPECT_EQ(sanitizeName("10.200.0.0/24"), "10-200-0-0-24");
    // The limit is 20 and counts bytes. In the next case "a" and nine two-byte letters make 19,
    // and the tenth would need bytes 20 and 21.
    EXPECT_EQ(sanitizeName("aaaaaaaaaaaaaaaaaaaaaaaaa"), "aaaaaaaaaaaaaaaaaaaa");
    // 20 bytes would split the tenth "é": the cut comes before it.
    EXPECT_EQ(sanitizeName("a\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
              "a\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
    EXPECT_EQ(resolveMeshIdentity("*"), "any");
    // An address or network is its own identity and is returned unchanged.
    EXPECT_EQ(resolveMeshIdentity("10.200.0.0/24"), "10.200.0.0/24");

    auto rule = meshRuleMatch("zaromesh0", "10.200.0.5", "10.200.0.10", "8080", "tcp", "accept");
    EXPECT_EQ(net::ruleWords(rule), (std::vector<std::string>{"iifname", "zaromesh0", "ip", "saddr", "10.200.0.5", "ip",
                                                              "daddr", "10.200.0.10", "tcp", "dport", "8080",
                                                              "accept"}));
    // "any" adds no words to the rule. The protocol is written together with a port only, so with
    // any port "udp" leaves no trace.
    EXPECT_EQ(net::ruleWords(meshRuleMatch("wg0", "any", "10.200.0.7", "any", "udp", "drop")),
              (std::vector<std::string>{"iifname", "wg0", "ip", "daddr", "10.200.0.7", "drop"}));
    // The comment is what tells the default rule from an ordinary drop on the same interface.
    EXPECT_EQ(net::ruleWords(defaultDenyRule("wg0")),
              (std::vector<std::string>{"iifname", "wg0", "drop", "comment", "zaro-mesh-default"}));

    struct Bad {
        // The values with a blank, such as "80 accept", would add words of their own to the rule
        // if they were let through. Source and destination must be of one address family, as one
        // packet cannot match both.
        const char *iface, *src, *dst, *port, *proto;
        const char* message;
    } bad[] = {
        {"wg0", "web", "any", "any", "tcp", "cannot resolve source \"web\""},
        {"wg0", "any", "10.0.0.1 accept", "any", "tcp", "cannot resolve destination"},
        {"wg0", "any", "any", "80 accept", "tcp", "invalid --port"},
        {"wg0", "any", "any", "any", "icmp", "invalid --proto"},
        {"wg0", "10.0.0.1", "fd00::1", "any", "tcp", "different address families"},
        {"wg0 drop", "any", "any", "any", "tcp", "invalid interface name"},
    };
    for (const auto& c : bad) {
        try {
            meshRuleMatch(c.iface, c.src, c.dst, c.port, c.proto, "accept");
            ADD_FAILURE() << c.message;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }

    MeshACLConfig cfg;
    // Rules that were never set are written as null, and the policy starts as "accept".
    EXPECT_EQ(encodeMeshACLConfig(cfg), "{\n  \"default_policy\": \"accept\",\n  \"rules\": null\n}");
    cfg.defaultPolicy = "drop";
    // The members are given by position: the third word is the destination, which the check below
    // reads back as dest.
    cfg.rules = std::vector<MeshACLRule>{{"r", "web", "api", "any", "tcp", "drop", "2025-03-01 14:05:09"}};
    auto back = decodeMeshACLConfig(encodeMeshACLConfig(cfg));
    EXPECT_EQ(back.defaultPolicy, "drop");
    ASSERT_TRUE(back.rules);
    EXPECT_EQ((*back.rules)[0].dest, "api");
    // A missing policy means "accept", while one of the wrong type is an error in the loop below.
    EXPECT_EQ(decodeMeshACLConfig("{}").defaultPolicy, "accept");
    for (const char* b : {"[]", "{\"rules\": {}}", "{\"default_policy\": 1}", "{"})
        EXPECT_THROW(decodeMeshACLConfig(b), Error) << b;
}

namespace {

// `nft -j -a list chain inet zaro-mesh mesh-forward`, trimmed to the rules.
const char* const kMeshChainJson = R"({"nftables": [
 {"rule": {"family": "inet", "table": "zaro-mesh", "chain": "mesh-forward", "handle": 2, "expr": [
   {"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "wg0"}},
   {"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 8080}},
   {"accept": null}]}},
 {"rule": {"family": "inet", "table": "zaro-mesh", "chain": "mesh-forward", "handle": 3, "expr": [
   {"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "wg0"}},
   {"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 80}},
   {"accept": null}]}},
 {"rule": {"family": "inet", "table": "zaro-mesh", "chain": "mesh-forward", "handle": 4, "expr": [
   {"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "wg1"}},
   {"drop": null}]}},
 {"rule": {"family": "inet", "table": "zaro-mesh", "chain": "mesh-forward", "handle": 5, "comment": "zaro-mesh-default",
   "expr": [{"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "wg0"}}, {"drop": null}]}},
 {"rule": {"family": "inet", "table": "zaro", "chain": "forward", "handle": 6, "expr": [
   {"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 80}},
   {"accept": null}]}}
]})";

}  // namespace

TEST(Mesh, RulesFoundByWholeFieldsInTheirOwnChain) {
    auto any = [](const char* iface, const char* port, const char* verdict) {
        // Fixes both addresses to "any" and the protocol to tcp, leaving the three parts in which
        // the listed rules differ.
        return meshRuleMatch(iface, "any", "any", port, "tcp", verdict);
    };
    // The rule for 8080 comes first in the listing, and a search for the text "80" would stop
    // there with handle 2.
    EXPECT_EQ(net::findRuleHandle(kMeshChainJson, any("wg0", "80", "accept"), kMeshChain), 3);  // not 8080
    EXPECT_EQ(net::findRuleHandle(kMeshChainJson, any("wg0", "8080", "accept"), kMeshChain), 2);
    EXPECT_EQ(net::findRuleHandle(kMeshChainJson, any("wg1", "any", "drop"), kMeshChain), 4);
    // A plain `deny any any` is not the default rule, and the default is not it.
    EXPECT_EQ(net::findRuleHandle(kMeshChainJson, any("wg0", "any", "drop"), kMeshChain), std::nullopt);
    // Rule 5 has the same match and verdict as the plain drop above; only its comment sets it
    // apart.
    EXPECT_EQ(net::findRuleHandle(kMeshChainJson, defaultDenyRule("wg0"), kMeshChain), 5);
    // Rules of the firewall chain are not ours, and ours are not the firewall's.
    EXPECT_EQ(net::findRuleHandle(kMeshChainJson, net::checkRule("any", "any", "80", "tcp", "accept")), 6);
    // Five rules are listed, but the last one belongs to table "zaro" and is not counted.
    EXPECT_EQ(net::parseChainRules(kMeshChainJson, kMeshChain).size(), 4u);
}

// getent's exit status 2 means the name has no address; any other failure,
// exit statuses 20 to 29 included, is reported as it is.
TEST(Mesh, BootstrapLookupFailuresAreReadByStatus) {
    // An array and not a pointer to a literal, since mkdtemp writes the directory's name over the
    // X's.
    char tmpl[] = "/tmp/zaro-mesh-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Copied into a string, because the pointer from getenv may no longer hold after setenv.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    struct Case {
        int status;
        const char* want;
    };
    // 25 is the telling case: "exit status 25" begins with the text "exit status 2", so reading
    // the message instead of the number would take it for a missing name.
    const Case cases[] = {
        {2, "no such host, or no answer from the name servers"},
        {25, "exit status 25"},
        {1, "exit status 1"},
    };
    for (const auto& c : cases) {
        fs::writeFileAtomic(dir + "/getent", "#!/bin/sh\nexit " + std::to_string(c.status) + "\n", 0755);
        ::setenv("PATH", dir.c_str(), 1);
        // Stays empty when nothing is thrown, so a lookup that succeeds fails the comparison
        // below.
        std::string message;
        try {
            resolveBootstrapPeer("seed.invalid:51820");
        } catch (const Error& e) {
            message = e.what();
        }
        ::setenv("PATH", saved.c_str(), 1);
        // Compared after PATH is restored. The message names the host without its port.
        EXPECT_EQ(message, std::string("cannot resolve bootstrap peer \"seed.invalid\": ") + c.want) << c.status;
    }
    ::unlink((dir + "/getent").c_str());
    ::rmdir(dir.c_str());
}

TEST(Mesh, MTURange) {
    // 0 means that no value was given and selects the default of 1420.
    EXPECT_EQ(meshMTU(0), 1420);
    EXPECT_EQ(meshMTU(1280), 1280);
    EXPECT_EQ(meshMTU(9000), 9000);
    // The last value is 2^32 + 1420: cut to 32 bits it would be a valid 1420, so the range must be
    // checked on the full number.
    for (std::int64_t bad : {-1LL, 1279LL, 9001LL, 70000LL, 4294968716LL}) {
        try {
            meshMTU(bad);
            ADD_FAILURE() << bad << " passed";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "invalid --mtu " + std::to_string(bad) + ": want 1280 to 9000");
        }
    }
}

// A node name from a random source that fails is an error, never a fixed
// name that every such node would share.
TEST(Mesh, RandomNamesFailWithoutRandomness) {
    // A seccomp filter stays for the life of a process, so it is set in a child and the tests
    // after this one keep their random source.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // getrandom fails with ENOSYS in this child alone.
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        // The program loads the call's number and compares it: for getrandom it goes on to the
        // ENOSYS return, for any other call it skips one step and allows it.
        struct sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
        // Without extra rights a process may set a filter only after giving up new privileges, so
        // the order of the two calls matters.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            ::_exit(2);
        // The child leaves through _exit with its result as the status, so it does not go on into
        // the remaining tests or run the parent's exit handlers.
        try {
            randomHex(4);
            ::_exit(1);
        } catch (const Error&) {
            ::_exit(0);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status below has a meaning only when the child exited by itself and was not killed
    // by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a name came out; 2: the filter could not be set";
    // The parent has no filter and still gets names: 4 random bytes are 8 hex digits.
    EXPECT_EQ(randomHex(4).size(), 8u);
}
