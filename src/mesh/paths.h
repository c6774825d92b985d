#pragma once
// Fixed places and values of the WireGuard mesh.
namespace zaro::mesh {

inline constexpr const char* kMeshDir = "/etc/zaro/mesh";
inline constexpr const char* kKeysDir = "/etc/zaro/mesh/keys";
inline constexpr const char* kPrivateKeyFile = "/etc/zaro/mesh/keys/private.key";
inline constexpr const char* kPSKFile = "/etc/zaro/mesh/keys/psk.key";
inline constexpr const char* kConfigFile = "/etc/zaro/mesh/config.json";
inline constexpr const char* kPeersFile = "/etc/zaro/mesh/peers.json";
inline constexpr const char* kACLFile = "/etc/zaro/mesh/acls.json";
inline constexpr const char* kStateFile = "/etc/zaro/mesh/state.json";
// Present from before init or join touch the kernel until config.json is
// written: a run cut off in between left it, and the next one undoes its work.
inline constexpr const char* kUnfinishedFile = "/etc/zaro/mesh/.unfinished";
// Locks live beside /etc/zaro/mesh so that taking one creates nothing in it.
inline constexpr const char* kMembershipLock = "/etc/zaro/.mesh.lock";
inline constexpr const char* kACLLock = "/etc/zaro/.mesh-acl.lock";

inline constexpr const char* kInterface = "wg0";
// The interface alias that marks a wg0 as made by this program.
inline constexpr const char* kInterfaceAlias = "zaro-mesh";
inline constexpr const char* kMeshCIDR = "10.88.0.0/16";
inline constexpr const char* kSeedIP = "10.88.0.1";
inline constexpr const char* kSeedContainerCIDR = "10.88.1.0/24";
inline constexpr int kDefaultPort = 51820;
inline constexpr int kDefaultMTU = 1420;
// What WireGuard over IPv6 needs at least, and a jumbo frame at most.
inline constexpr int kMinMTU = 1280;
inline constexpr int kMaxMTU = 9000;
inline constexpr int kKeepalive = 25;

}  // namespace zaro::mesh
