#pragma once
// This node's mesh records (config.json, peers.json), the join token and the
// address a joining node takes. Files are outside input when read back: a
// record that does not decode is an error, never a default.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace zaro::mesh {

struct MeshConfig {
    std::string nodeId, meshCIDR, nodeIP, containerCIDR;
    std::int64_t listenPort = 0;
    std::string publicKey, endpoint, psk;
    time::Time createdAt;
    std::int64_t mtu = 0;
};

struct MeshPeer {
    std::string nodeId, publicKey, endpoint, meshIP, containerCIDR;
    std::optional<std::vector<std::string>> allowedIPs;  // null when absent
    time::Time lastHandshake, lastSeen;
    std::int64_t transferRx = 0, transferTx = 0;
};

struct MeshJoinToken {
    std::string bootstrapPeer;  // bp: host:port
    std::string peerPubKey;     // pk
    std::string peerMeshIP;     // ip
    std::string meshCIDR;       // cidr
    std::string psk;
};

std::string encodeMeshConfig(const MeshConfig& c);
MeshConfig decodeMeshConfig(std::string_view data);
std::string encodeMeshPeers(const std::vector<MeshPeer>& peers);
std::vector<MeshPeer> decodeMeshPeers(std::string_view data);

// The configuration from config.json, or the read or decode error. Every
// caller takes an error to mean the node is in no mesh.
MeshConfig loadMeshConfig();
// Written whole and atomically with mode 0600: it holds the mesh's PSK.
void saveMeshConfig(const MeshConfig& c);
std::vector<MeshPeer> loadMeshPeers();
void saveMeshPeers(const std::vector<MeshPeer>& peers);

// Compact JSON in URL-safe base64 with padding.
std::string generateJoinToken(const MeshConfig& c);
// Decodes and checks a token: pk and a non-empty psk are 32-byte keys in
// base64, bp is host:port, ip is empty or one address and cidr empty or one
// network, both within 10.88.0.0/16. Throws zaro::Error naming what is wrong.
MeshJoinToken decodeJoinToken(std::string_view text);

// The mesh address and container network of a node joining with this token.
// The container network is empty when it would lie past 10.88.255.0/24.
std::pair<std::string, std::string> allocateMeshAddress(const MeshJoinToken& token);

// The source address in `ip route get` output ("... src 10.0.0.5 ..."), or empty.
std::string routeSource(std::string_view ipRouteGet);
// The host's outbound source address towards a public address, or empty.
std::string detectPublicEndpoint();

// 2n lower-case hex digits of n random bytes; throws zaro::Error when the
// system's random source fails.
std::string randomHex(std::size_t n);

}  // namespace zaro::mesh
