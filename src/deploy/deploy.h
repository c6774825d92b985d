#pragma once
// The deploy engine: rolling and canary deploys of a target's container
// instances to a new store reference, with health checks, automatic rollback,
// progress reports, a process-local table of running deploys and the history.
// Work on the host goes through Executor and HealthChecker (executor.h and
// health.h hold the implementations over containers and units).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace zaro::deploy {

class HistoryStore;

using Strategy = std::string;  // "rolling" or "canary"
using Phase = std::string;

inline constexpr const char* kRolling = "rolling";
inline constexpr const char* kCanary = "canary";

inline constexpr const char* kPreparing = "preparing";
inline constexpr const char* kDeploying = "deploying";
inline constexpr const char* kVerifying = "verifying";
inline constexpr const char* kRollingBack = "rolling-back";
inline constexpr const char* kComplete = "complete";
inline constexpr const char* kFailed = "failed";

struct HealthCheck {
    std::string Type;  // "none", "http", "tcp", "exec"; "" means "none"
    std::string Path;
    int64_t Port = 0;
    std::string Command;
    std::chrono::nanoseconds Interval{0};
    int64_t Retries = 0;
    // Set by a deploy from its timeout: no attempt runs past it.
    std::optional<std::chrono::steady_clock::time_point> Deadline;
};

struct DeployConfig {
    Strategy strategy;
    std::string Target;
    std::string NewImage;
    int64_t MaxSurge = 0;
    int64_t MaxUnavailable = 0;
    int64_t CanaryWeight = 0;
    HealthCheck Check;
    std::chrono::nanoseconds Timeout{0};
    // The run's deadline when the command set it before the run began (its
    // wait for the target's lock then counts too); else Timeout from the start.
    std::optional<std::chrono::steady_clock::time_point> Until;
    bool AutoRollback = false;

    // Checks the request and fills in defaults in place; throws zaro::Error.
    void Validate();
};

struct DeployStatus {
    std::string ID;
    Phase phase;
    std::string Progress;
    std::string OldVersion;
    std::string NewVersion;
    std::string Target;
    Strategy strategy;
    time::Time StartedAt;
    time::Time CompletedAt;  // zero while running and for the early failures
    std::string Message;
};

struct Instance {
    std::string Name;
    std::string Image;
    std::string Status;
    bool Healthy = false;
};

// What a deploy holds of its instances while it runs (see holdInstances).
class InstanceHold {
public:
    virtual ~InstanceHold() = default;
};

using Deadline = std::chrono::steady_clock::time_point;
// The timeout of a deploy that names none.
inline constexpr std::chrono::minutes kDefaultTimeout{10};
// A rollback after a failed step may run past the deploy's deadline by as
// long as its timeout again, and never by more than this.
inline constexpr std::chrono::minutes kMaxRollbackGrace{1};

// Instance operations; every failure throws zaro::Error.
class Executor {
public:
    virtual ~Executor() = default;

    // Holds the named instances for one deploy (`holder` says which) until
    // the result is dropped, taken in name order, so that deploys whose
    // targets overlap never switch one instance at once. Waits for an
    // instance another deploy holds, until the deadline, then throws naming
    // that deploy. Executors without other deploys to meet hold nothing.
    virtual std::unique_ptr<InstanceHold> holdInstances(const std::vector<std::string>& names,
                                                        const std::string& holder, Deadline deadline) {
        (void)names, (void)holder, (void)deadline;
        return nullptr;
    }
    // The time by which every later operation must end.
    virtual void setDeadline(Deadline deadline) { (void)deadline; }
    // Whether anything of an instance of that name is there (its directory
    // or its unit), made by whoever.
    virtual bool instanceExists(const std::string& name) {
        (void)name;
        return false;
    }
    // Whether the traffic record routes a share of the target to the canary.
    virtual bool hasTrafficWeight(const std::string& target, const std::string& canary) {
        (void)target, (void)canary;
        return false;
    }
    // Removes all a canary deploy may have left of the canary: its unit,
    // its directory, a half-made tree and its traffic lines.
    virtual void discardCanary(const std::string& target, const std::string& canary);

    virtual void CreateInstance(const std::string& name, const std::string& ref) = 0;
    virtual void DeleteInstance(const std::string& name) = 0;
    virtual std::string GetInstanceImage(const std::string& name) = 0;
    virtual std::vector<Instance> ListInstances(const std::string& target) = 0;
    virtual void StartInstance(const std::string& name) = 0;
    // Throws when an instance StartInstance started has died or been
    // restarted since: asked once its health check passed, before the
    // instance is counted as switched.
    virtual void confirmStarted(const std::string& name) { (void)name; }
    virtual void StopInstance(const std::string& name) = 0;
    virtual void UpdateInstanceImage(const std::string& name, const std::string& ref) = 0;
    virtual void UpdateTrafficWeight(const std::string& target, const std::string& canary, int64_t percent) = 0;
    // Takes away an instance's reference, for putting back one that had
    // none before a deploy switched it.
    virtual void removeInstanceImage(const std::string& name) = 0;
};

class HealthChecker {
public:
    virtual ~HealthChecker() = default;
    // Returns once the instance passes; throws when every attempt failed.
    virtual void WaitHealthy(const std::string& instance, const HealthCheck& check) = 0;
};

class NoopHealthChecker : public HealthChecker {
public:
    void WaitHealthy(const std::string&, const HealthCheck&) override {}
};

using ProgressFn = std::function<void(const DeployStatus&)>;

// Both throw zaro::Error on failure: "deploy: <message>", or the timeout's
// "deployment timed out after <d>". history and progress may be null.
void RollingDeploy(DeployConfig config, Executor& executor, HealthChecker& checker, HistoryStore* history,
                   const ProgressFn& progress);
void CanaryDeploy(DeployConfig config, Executor& executor, HealthChecker& checker, HistoryStore* history,
                  const ProgressFn& progress);
// Rolls the target back to the old reference of its newest complete deploy.
void Rollback(const std::string& target, Executor& executor, HistoryStore* history, const ProgressFn& progress,
              std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
// How long a rollback (deploy rollback) may take.
inline constexpr std::chrono::minutes kRollbackTimeout{5};

// Finishes or undoes what a killed deploy of the target (or of a target
// sharing its history file) left, for the caller that holds the target's
// deploy lock (so it is not live): a canary that went live is adopted and
// its record completed; any other canary is removed, and any other running
// record is marked failed. Each note says what was done, for the user.
std::vector<std::string> recoverInterrupted(const std::string& target, Executor& executor, HistoryStore& history);

// Copies of the records of the deploys running in this process.
std::vector<DeployStatus> GetActiveDeployments();

// The rule for a store reference that any deploy takes, rollbacks included:
// a manifest file name of the store (one path component, no control
// character), valid UTF-8, not beginning with "-" (it reaches host programs'
// argument lists), without blanks at its ends (the reference file is read
// back trimmed), at most 255 bytes. Throws zaro::Error("invalid image
// reference ...").
void checkImageRef(const std::string& ref);

// "<target>-canary": each target has a canary of its own.
std::string canaryInstanceName(const std::string& target);
std::string generateDeployID();

}  // namespace zaro::deploy
