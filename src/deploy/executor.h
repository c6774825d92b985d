#pragma once
// The deploy executor over container directories and their units: an
// instance is a container, its version the store reference in the file
// .zaro-cas-ref at the root of its tree. The tree belongs to the guest, so
// the file is read and replaced only through a descriptor of the container
// directory opened without following links.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/paths.h"
#include "base/fd.h"
#include "deploy/deploy.h"
#include "unitctl/unitctl.h"

namespace zaro::deploy {

inline constexpr const char* kRefFileName = ".zaro-cas-ref";
inline constexpr const char* kTrafficWeightsFile = ".traffic-weights";
// A store reference is a manifest file name; anything longer is not one.
inline constexpr std::size_t kMaxRefSize = 4096;
using backend::kDeployLocksDir;
inline constexpr const char* kDefaultStagingDir = "/var/lib/zaro/davuror";
// How long a started instance must stay active to count as started.
inline constexpr std::chrono::milliseconds kStartSettle{2000};
// How long the stop that cancels a start that ran out of time may take.
inline constexpr std::chrono::milliseconds kCancelLimit{10000};

class SystemExecutor : public Executor {
public:
    // Instance holds are flocks on "<ContainerBaseDir>/.deploy-locks/<instance>.lock",
    // which say their holder while held.
    std::unique_ptr<InstanceHold> holdInstances(const std::vector<std::string>& names, const std::string& holder,
                                                Deadline deadline) override;
    void setDeadline(Deadline deadline) override { deadline_ = deadline; }
    bool instanceExists(const std::string& name) override;
    bool hasTrafficWeight(const std::string& target, const std::string& canary) override;
    void discardCanary(const std::string& target, const std::string& canary) override;

    SystemExecutor(std::string containerBaseDir, std::string casBaseDir)
        : ContainerBaseDir(std::move(containerBaseDir)), CASBaseDir(std::move(casBaseDir)) {}

    // Makes the container through the backend from the tree of the store
    // manifest the reference names, and writes its reference file.
    void CreateInstance(const std::string& name, const std::string& ref) override;
    // Deletes the container (unit, settings and tree) through the backend.
    void DeleteInstance(const std::string& name) override;
    // A reference the guest wrote that is no store reference reads as none
    // (with a warning): no guest can make a deploy or rollback record it.
    std::string GetInstanceImage(const std::string& name) override;
    // Directories named the target, or the target followed by digits, or by
    // "-" and digits, that are valid container names; in byte order. A
    // canary (<target>-canary) is never among them.
    std::vector<Instance> ListInstances(const std::string& target) override;
    // Started only when the unit is active and stays so for a short while
    // (within the deadline); otherwise fails with systemd's reason.
    // A start that fails at the deadline is cancelled (`systemctl stop`,
    // within kCancelLimit), the job systemd still has queued with it.
    void StartInstance(const std::string& name) override;
    // Whether the unit StartInstance confirmed still runs the same
    // invocation with the same restart count.
    void confirmStarted(const std::string& name) override;
    void StopInstance(const std::string& name) override;
    void UpdateInstanceImage(const std::string& name, const std::string& ref) override;
    void UpdateTrafficWeight(const std::string& target, const std::string& canary, int64_t percent) override;
    void removeInstanceImage(const std::string& name) override;

    std::string ContainerBaseDir;
    std::string CASBaseDir;
    // Where canary trees are put together before the backend copies them.
    std::string StagingDir = kDefaultStagingDir;
    // Told once for each instance another deploy holds, before the wait.
    std::function<void(const std::string& instance, const std::string& holder)> onInstanceWait;
    std::function<void(const std::string& warning)> onWarning;

private:
    std::optional<Deadline> deadline_;
    std::map<std::string, unitctl::UnitNow> settled_;  // what StartInstance confirmed, by instance
    std::map<std::string, UniqueFd*> held_;            // the instance locks held now, by instance
};

inline SystemExecutor newSystemExecutor(const std::string& containerBaseDir, const std::string& casBaseDir) {
    return SystemExecutor(containerBaseDir, casBaseDir);
}

std::string zaroContainerUnit(const std::string& name);
// True when name is an instance of target (see ListInstances).
bool isInstanceName(std::string_view target, std::string_view name);

}  // namespace zaro::deploy
