#include "cmd/cluster_mesh.h"

#include "base/fs.h"
#include "base/json.h"

namespace zaro::cmd {

namespace {
constexpr const char* kMeshConfigFile = "/etc/zaro/mesh/config.json";
constexpr std::size_t kMaxMeshConfigBytes = 1u << 20;
}  // namespace

std::optional<MeshMembership> localMeshMembership() {
    try {
        auto doc = json::parse(fs::readFileCapped(kMeshConfigFile, kMaxMeshConfigBytes));
        if (!doc.is_object()) return std::nullopt;
        return MeshMembership{json::stringField(doc, "node_ip"), json::stringField(doc, "endpoint")};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace zaro::cmd
