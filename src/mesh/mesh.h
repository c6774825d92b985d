#pragma once
// Making, joining and leaving the WireGuard mesh, and what other modules ask
// of it. Joining with a token:
//
//     auto token = mesh::decodeJoinToken(text);            // checks it whole
//     auto cfg = mesh::joinMesh(token, {.endpoint = ip}, {});
//     cfg.nodeIP;                                          // this node's mesh address
//
// and afterwards mesh::isMember() / mesh::meshAddress().
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mesh/config.h"

namespace zaro::mesh {

// The steps of init and join, told as they begin, for the caller to print.
enum class Step { Keys, PSK, Allocate, Interface, Peer, Token };
struct Progress {
    std::function<void(Step)> step;                       // may be empty
    std::function<void(const std::string&)> warning;      // may be empty
};

struct InitOptions {
    std::string endpoint;  // host or address; the port is added
    std::int64_t port = 0; // 0: 51820
    std::string nodeId;    // empty: the host name
    std::int64_t mtu = 0;  // 0: 1420
};
struct InitResult {
    MeshConfig config;
    std::string token;
};

struct JoinOptions {
    std::string endpoint;  // host or address of this node; empty: detected
    std::string nodeId;    // empty: the host name
};

// Throws when config.json exists ("... Use 'zaro mesh leave' first to
// <again>") or when a wg0 that is not ours exists. Takes the membership lock.
void checkNotMember(const char* again);
// The endpoint to announce: the given one, else the detected source
// address; throws "could not detect public IP — specify --endpoint".
std::string endpointOrDetect(const std::string& given);
// The MTU to give wg0: 0 means 1420; anything else outside 1280-9000 throws
// "invalid --mtu ...".
std::int64_t meshMTU(std::int64_t given);
// host:port of the bootstrap peer with a host name looked up (within a few
// seconds) to its address, so that wg has nothing left to resolve. Throws
// "cannot resolve bootstrap peer ...".
std::string resolveBootstrapPeer(const std::string& hostPort);
// --node-id, else the host name, else node-<8 hex digits>.
std::string nodeName(const std::string& given);

// Makes this node a mesh seed. The caller has checked for root and resolved
// the endpoint and name. Throws when config.json exists, when a wg0 that is
// not ours exists (nothing changed then), or naming the failed step.
InitResult initMesh(const InitOptions& opts, const Progress& progress);
// Joins the mesh of a checked token; same rules as initMesh.
MeshConfig joinMesh(const MeshJoinToken& token, const JoinOptions& opts, const Progress& progress);
// Removes wg0 (ours only), config.json, peers.json and the default drop
// rule; keys and access rules stay. Returns false when the node was in no
// mesh. A foreign wg0 is left alone and reported through the warning.
// Init, join and leave first undo what an init or join cut off half-way
// made; init and join undo their own work when a step fails.
bool leaveMesh(const Progress& progress);

// config.json exists and reads: this node is in a mesh.
bool isMember();
// This node's mesh address, or nothing outside a mesh.
std::optional<std::string> meshAddress();

}  // namespace zaro::mesh
