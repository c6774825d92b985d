#pragma once
// What the cluster commands need of this node's mesh membership, and nothing
// more: whether the node is in a mesh and, if so, its mesh address and the
// endpoint others reach it by. The one place the cluster commands meet the
// mesh, so the mesh module can stand behind it.
#include <optional>
#include <string>

namespace zaro::cmd {

struct MeshMembership {
    std::string nodeIP;    // the node's mesh address, no prefix length
    std::string endpoint;  // host, colon, port
};

// The node's mesh settings; nullopt when the mesh configuration cannot be
// loaded for any reason (the node is then in no mesh).
std::optional<MeshMembership> localMeshMembership();

}  // namespace zaro::cmd
