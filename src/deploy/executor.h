#pragma once
// The deploy executor over container directories and their units: an
// instance is a container, its version the store reference in the file
// .zaro-cas-ref at the root of its tree. The tree belongs to the guest, so
// the file is read and replaced only through a descriptor of the container
// directory opened without following links.
#include <cstddef>
#include <string>
#include <string_view>

#include "deploy/deploy.h"

namespace zaro::deploy {

inline constexpr const char* kRefFileName = ".zaro-cas-ref";
inline constexpr const char* kTrafficWeightsFile = ".traffic-weights";
// A store reference is a manifest file name; anything longer is not one.
inline constexpr std::size_t kMaxRefSize = 4096;

class SystemExecutor : public Executor {
public:
    SystemExecutor(std::string containerBaseDir, std::string casBaseDir)
        : ContainerBaseDir(std::move(containerBaseDir)), CASBaseDir(std::move(casBaseDir)) {}

    // Makes the container through the backend from the tree of the store
    // manifest the reference names, and writes its reference file.
    void CreateInstance(const std::string& name, const std::string& ref) override;
    // Deletes the container (unit, settings and tree) through the backend.
    void DeleteInstance(const std::string& name) override;
    std::string GetInstanceImage(const std::string& name) override;
    // Directories named the target, or the target followed by digits, or by
    // "-" and digits, that are valid container names; in byte order. A
    // canary (<target>-canary) is never among them.
    std::vector<Instance> ListInstances(const std::string& target) override;
    void StartInstance(const std::string& name) override;
    void StopInstance(const std::string& name) override;
    void UpdateInstanceImage(const std::string& name, const std::string& ref) override;
    void UpdateTrafficWeight(const std::string& target, const std::string& canary, int64_t percent) override;
    void removeInstanceImage(const std::string& name) override;

    std::string ContainerBaseDir;
    std::string CASBaseDir;
};

inline SystemExecutor newSystemExecutor(const std::string& containerBaseDir, const std::string& casBaseDir) {
    return SystemExecutor(containerBaseDir, casBaseDir);
}

std::string zaroContainerUnit(const std::string& name);
// True when name is an instance of target (see ListInstances).
bool isInstanceName(std::string_view target, std::string_view name);

}  // namespace zaro::deploy
