#include "cmd/cluster_mesh.h"

#include <exception>

#include "mesh/config.h"

namespace zaro::cmd {

std::optional<MeshMembership> localMeshMembership() {
    try {
        mesh::MeshConfig c = mesh::loadMeshConfig();
        return MeshMembership{c.nodeIP, c.endpoint};
    } catch (const std::exception&) {
        // No mesh configuration, or one that cannot be read: the node is in no mesh.
        return std::nullopt;
    }
}

}  // namespace zaro::cmd
