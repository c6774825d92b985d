#pragma once
// The records of a proot container, config.yaml and state.json, and their
// encoding.
#include <cstdint>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "base/time.h"

namespace zaro::backend {

// config.yaml: written once by Create.
struct ProotConfig {
    std::string Name;
    std::string Image;
    std::string RootFS;
    std::string Memory;
    int64_t CPU = 0;
    std::vector<std::string> Env;
    std::vector<PortMapping> Ports;
    std::vector<VolumeMount> Volumes;
    std::string Network;
    // The guest's own host uid and gid (guest-ids), given when root created
    // it; 0 in a container made by another user, or by older versions, whose
    // guests all ran as the overflow user.
    uint32_t UID = 0;
    uint32_t GID = 0;
};

// state.json: rewritten whole on every change, under the container's lock.
struct ProotState {
    std::string Name;
    std::string Status;  // "created", "running" or "stopped"
    int64_t PID = 0;
    time::Time CreatedAt;
    time::Time StartedAt;
    time::Time StoppedAt;
};

namespace proot {

std::string encodeState(const ProotState& state);
ProotState decodeState(const std::string& text);
std::string encodeConfig(const ProotConfig& config);
ProotConfig decodeConfig(const std::string& text);

}  // namespace proot

}  // namespace zaro::backend
