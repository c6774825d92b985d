/*
 * Reads, writes and checks what a node knows about its mesh: its own configuration, its peers and
 * the join token that carries one node's details to another. Record tables map each of the three
 * to JSON. Files are read under a size cap and decode errors name the file. A token goes through
 * decoding, a check for required fields and then checkToken before it is returned, and
 * allocateMeshAddress derives a new node's address from it. The last functions find the host's own
 * address and make random names.
 */
#include "mesh/config.h"

#include "base/crypto.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/text.h"
#include "httpd/client.h"
#include "mesh/paths.h"
#include "net/addr.h"

namespace zaro::mesh {

namespace {

// 1 MiB, for the configuration and the peer list alike.
constexpr std::size_t kMaxConfigFile = 1 << 20;
constexpr std::size_t kMaxToken = 4096;
// Any well-known public address: only the routing table is asked, nothing is sent.
constexpr const char* kProbeAddress = "1.1.1.1";

nlohmann::json parseObject(std::string_view data) {
    auto doc = json::parse(data);
    if (!doc.is_object()) throw Error("not a JSON object");
    return doc;
}

// A WireGuard key: base64 of exactly 32 bytes.
bool wireGuardKey(std::string_view text) {
    // 32 bytes encode to 44 characters: ten groups of three bytes give 40, and the last two bytes
    // give three more and one "=". The decoded size is checked as well, since 44 characters with
    // other padding can hold 31 or 33 bytes.
    if (text.size() != 44) return false;
    auto key = crypto::tryBase64Decode(text);
    return key && key->size() == 32;
}

// An address or network within 10.88.0.0/16.
bool meshInsideNetwork(const net::IPNet& n) {
    auto mesh = net::parseIPNet(kMeshCIDR);
    return !n.v6 && n.prefix >= mesh->prefix && n.addr[0] == mesh->addr[0] && n.addr[1] == mesh->addr[1];
}

// The peer's key and endpoint are required; psk, ip and cidr are checked only when the token gives
// them.
void checkToken(const MeshJoinToken& t) {
    if (!wireGuardKey(t.peerPubKey)) throw Error("pk is not a WireGuard key");
    if (!t.psk.empty() && !wireGuardKey(t.psk)) throw Error("psk is not a WireGuard key");
    auto hp = httpd::splitHostPort(t.bootstrapPeer);
    if (!hp || hp->first.empty() || !net::parsePort(hp->second))
        throw Error("bp " + text::quote(t.bootstrapPeer) + " is not host:port");
    // The bytes are taken as unsigned so that those above 0x7f do not turn negative where char is
    // signed and get refused as control characters.
    for (unsigned char c : hp->first) {
        if (c <= ' ' || c == 0x7f || c == ',') throw Error("bp " + text::quote(t.bootstrapPeer) + " is not host:port");
    }
    if (!t.peerMeshIP.empty()) {
        auto ip = net::parseIPNet(t.peerMeshIP);
        if (!ip || ip->prefix != (ip->v6 ? 128 : 32) || t.peerMeshIP.find('/') != std::string::npos)
            throw Error("ip " + text::quote(t.peerMeshIP) + " is not an address");
        // Both become the seed's allowed-ips: anything wider routes foreign traffic into the mesh.
        if (!meshInsideNetwork(*ip))
            throw Error("ip " + text::quote(t.peerMeshIP) + " lies outside the mesh network " + kMeshCIDR);
    }
    // A network narrower than the whole mesh is accepted here, a wider one is not.
    if (!t.meshCIDR.empty()) {
        auto cidr = net::parseIPNet(t.meshCIDR);
        if (!cidr) throw Error("cidr " + text::quote(t.meshCIDR) + " is not a network");
        if (!meshInsideNetwork(*cidr))
            throw Error("cidr " + text::quote(t.meshCIDR) + " lies outside the mesh network " + kMeshCIDR);
    }
}

}  // namespace

namespace {

using json::Empty;

constinit const json::Record<MeshConfig> kMeshConfig([] {
    return json::Record<MeshConfig>::table({
        {"node_id", &MeshConfig::nodeId},
        {"mesh_cidr", &MeshConfig::meshCIDR},
        {"node_ip", &MeshConfig::nodeIP},
        {"container_cidr", &MeshConfig::containerCIDR},
        {"listen_port", &MeshConfig::listenPort},
        {"public_key", &MeshConfig::publicKey},
        {"endpoint", &MeshConfig::endpoint},
        {"psk", &MeshConfig::psk, Empty::Omit},
        {"created_at", &MeshConfig::createdAt},
        {"mtu", &MeshConfig::mtu},
    });
});

constinit const json::Record<MeshPeer> kMeshPeer([] {
    return json::Record<MeshPeer>::table({
        {"node_id", &MeshPeer::nodeId},
        {"public_key", &MeshPeer::publicKey},
        {"endpoint", &MeshPeer::endpoint},
        {"mesh_ip", &MeshPeer::meshIP},
        {"container_cidr", &MeshPeer::containerCIDR},
        {"allowed_ips", &MeshPeer::allowedIPs},
        {"last_handshake", &MeshPeer::lastHandshake},
        {"last_seen", &MeshPeer::lastSeen},
        {"transfer_rx", &MeshPeer::transferRx, Empty::Omit},
        {"transfer_tx", &MeshPeer::transferTx, Empty::Omit},
    });
});

constinit const json::Record<MeshJoinToken> kMeshJoinToken([] {
    return json::Record<MeshJoinToken>::table({
        {"bp", &MeshJoinToken::bootstrapPeer},
        {"pk", &MeshJoinToken::peerPubKey},
        {"ip", &MeshJoinToken::peerMeshIP},
        {"cidr", &MeshJoinToken::meshCIDR},
        {"psk", &MeshJoinToken::psk},
    });
});

}  // namespace

std::string encodeMeshConfig(const MeshConfig& c) { return kMeshConfig.dump(c); }

MeshConfig decodeMeshConfig(std::string_view data) { return kMeshConfig.decode(parseObject(data)); }

std::string encodeMeshPeers(const std::vector<MeshPeer>& peers) {
    return json::dump(kMeshPeer.encodeList(peers), 2);
}

// A null document is an empty list, but a null entry within a list is refused.
std::vector<MeshPeer> decodeMeshPeers(std::string_view data) {
    auto doc = json::parse(data);
    std::vector<MeshPeer> out;
    if (doc.is_null()) return out;
    if (!doc.is_array()) throw Error("not a JSON list");
    for (const auto& o : doc) {
        if (!o.is_object()) throw Error("list entry is not an object");
        out.push_back(kMeshPeer.decode(o));
    }
    return out;
}

// A missing file is an error here, not an empty configuration; meshInterface relies on that to
// tell that the node is in no mesh.
MeshConfig loadMeshConfig() {
    std::string data = fs::readFileCapped(kConfigFile, kMaxConfigFile);
    return withContext([&] { return std::string("decode ") + kConfigFile; }, [&] { return decodeMeshConfig(data); });
}

void saveMeshConfig(const MeshConfig& c) {
    if (!fs::isDir(kMeshDir)) fs::mkdirAll(kMeshDir, 0755);
    // Readable by the owner only, because the record can hold the pre-shared key.
    fs::writeFileAtomic(kConfigFile, encodeMeshConfig(c), 0600);
}

std::vector<MeshPeer> loadMeshPeers() {
    std::string data = fs::readFileCapped(kPeersFile, kMaxConfigFile);
    return withContext([&] { return std::string("decode ") + kPeersFile; }, [&] { return decodeMeshPeers(data); });
}

void saveMeshPeers(const std::vector<MeshPeer>& peers) {
    if (!fs::isDir(kMeshDir)) fs::mkdirAll(kMeshDir, 0755);
    // Peer records hold public keys and no pre-shared key, so this file may be world-readable.
    fs::writeFileAtomic(kPeersFile, encodeMeshPeers(peers), 0644);
}

std::string generateJoinToken(const MeshConfig& c) {
    // Filled by position, so the values must follow the order in which MeshJoinToken declares its
    // members. The pre-shared key goes in too, which makes the token itself a secret.
    MeshJoinToken t{c.endpoint, c.publicKey, c.nodeIP, c.meshCIDR, c.psk};
    return crypto::base64Encode(kMeshJoinToken.dump(t, 0), crypto::Base64::Url);
}

MeshJoinToken decodeJoinToken(std::string_view text) {
    // The length is checked before decoding, so an oversized text costs no work.
    if (text.size() > kMaxToken) throw Error("invalid token encoding");
    auto raw = crypto::tryBase64Decode(text, crypto::Base64::Url);
    // Tokens in the standard alphabet, with "+" and "/", are accepted as a second try.
    if (!raw) raw = crypto::tryBase64Decode(text, crypto::Base64::Std);
    if (!raw) throw Error("invalid token encoding");
    MeshJoinToken t = withContext("invalid token format", [&] { return kMeshJoinToken.decode(parseObject(*raw)); });
    // Comes before checkToken, so an absent key is reported as missing rather than as malformed.
    if (t.bootstrapPeer.empty() || t.peerPubKey.empty()) throw Error("token missing required fields");
    checkToken(t);
    return t;
}

// Works from the token alone, taking the number after the peer's last address byte, so the same
// token always gives the same pair.
std::pair<std::string, std::string> allocateMeshAddress(const MeshJoinToken& token) {
    auto ip = net::parseIPNet(token.peerMeshIP);
    int last = -1;
    if (ip && !ip->v6 && ip->prefix == 32) {
        last = ip->addr[3];
    } else if (ip && ip->v6 && ip->prefix == 128) {
        // An IPv4-mapped form counts as IPv4; any other IPv6 address as unparsable.
        bool mapped = ip->addr[10] == 0xff && ip->addr[11] == 0xff;
        for (int i = 0; i < 10; ++i) mapped = mapped && ip->addr[i] == 0;
        if (mapped) last = ip->addr[15];
    }
    if (last < 0) return {"10.88.0.2", "10.88.3.0/24"};
    // 253 gives 254, while 254 would give 255, the broadcast address of a /24, and wraps to 2.
    int n = last + 1 > 254 ? 2 : last + 1;
    std::string cidr = 2 * n + 1 <= 255 ? "10.88." + std::to_string(2 * n + 1) + ".0/24" : "";
    return {"10.88.0." + std::to_string(n), cidr};
}

std::string routeSource(std::string_view ipRouteGet) {
    auto words = text::fields(ipRouteGet);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "src") return words[i + 1];
    }
    return "";
}

// The result is the local address the kernel would send from, or empty when the command fails or
// names no source.
std::string detectPublicEndpoint() {
    auto r = exec::RunCommand("ip", {"route", "get", kProbeAddress});
    if (!r.ok()) return "";
    return routeSource(r.output);
}

// Each byte becomes two hex digits, so n = 4 gives 8 characters.
std::string randomHex(std::size_t n) {
    // No fallback: a fixed name would be the same on every node.
    return withContext("cannot make a random node name", [&] { return crypto::hexEncode(crypto::randomBytes(n)); });
}

}  // namespace zaro::mesh
