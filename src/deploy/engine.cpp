#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"
#include "deploy/deploy.h"
#include "deploy/history.h"
#include "validate/name.h"

namespace zaro::deploy {

namespace {

std::shared_mutex activeMu;
std::map<std::string, DeployStatus>& activeDeployments() {
    static std::map<std::string, DeployStatus> active;  // made on first use, not at every start
    return active;
}

void setActiveDeployment(const DeployStatus& status) {
    std::unique_lock lock(activeMu);
    activeDeployments()[status.Target] = status;
}

void removeActiveDeployment(const std::string& target) {
    std::unique_lock lock(activeMu);
    activeDeployments().erase(target);
}

void notifyProgress(const ProgressFn& progress, const DeployStatus& status) {
    if (progress) progress(DeployStatus(status));
}

HistoryEntry historyEntry(const DeployStatus& s, int64_t count) {
    HistoryEntry e;
    e.ID = s.ID;
    e.Target = s.Target;
    e.Strategy = s.strategy;
    e.OldRef = s.OldVersion;
    e.NewRef = s.NewVersion;
    e.Status = s.phase;
    e.StartedAt = s.StartedAt;
    e.CompletedAt = s.CompletedAt;
    e.InstancesUpdated = count;
    e.Message = s.Message;
    return e;
}

// Finishes the deploy's running record; the error text when it cannot be
// written (the deploy then fails: its record would be lost or stay "running").
std::string recordHistory(HistoryStore* store, const DeployStatus& s, int64_t count) {
    if (!store) return "";
    try {
        store->finish(historyEntry(s, count));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// One switched instance and the reference it ran before its switch; none
// when it had no reference file.
struct Switched {
    std::string name;
    std::optional<std::string> ref;
};

// Puts every instance back to its own earlier reference and starts it; every
// instance gets its turn, and each one that could not be put back or started
// is named in the result.
std::vector<std::string> rollbackInstances(Executor& ex, const std::vector<Switched>& instances,
                                           const std::string& newRef) {
    std::vector<std::string> failures;
    for (const auto& inst : instances) {
        try {
            if (inst.ref) {
                ex.UpdateInstanceImage(inst.name, *inst.ref);
            } else {
                ex.removeInstanceImage(inst.name);
            }
        } catch (const std::exception& e) {
            failures.push_back(fmt::format("{} left on {}: {}", inst.name, newRef, e.what()));
        }
        try {
            ex.StartInstance(inst.name);
        } catch (const std::exception& e) {
            failures.push_back(fmt::format("{} not started again: {}", inst.name, e.what()));
        }
    }
    return failures;
}

std::string withRollbackFailures(const std::string& message, const std::vector<std::string>& failures) {
    if (failures.empty()) return message;
    return message + "; rollback incomplete: " + text::join(failures, "; ");
}

void cleanupCanary(Executor& ex, const std::string& name) {
    try {
        ex.StopInstance(name);
    } catch (const std::exception&) {
        // Best effort: a canary that is gone or will not stop is deleted next.
    }
    try {
        ex.DeleteInstance(name);
    } catch (const std::exception&) {
        // Best effort: the canary's failure is what the deploy reports.
    }
}

// The record of one deploy: every change is reported to the callback and
// mirrored into the active table; every end is reported, unregistered and
// recorded exactly once.
class Run {
public:
    Run(const DeployConfig& cfg, HistoryStore* history, const ProgressFn& progress)
        : history_(history), progress_(progress) {
        st.ID = generateDeployID();
        st.phase = kPreparing;
        st.Target = cfg.Target;
        st.NewVersion = cfg.NewImage;
        st.strategy = cfg.strategy;
        st.StartedAt = time::nowUTC();
    }

    void report() {
        setActiveDeployment(st);
        notifyProgress(progress_, st);
    }

    // Writes the deploy's running record, with the old version it found,
    // before any instance is touched: a deploy killed half-way leaves a trace.
    void begin() {
        if (!history_) return;
        DeployStatus running = st;
        running.phase = kHistoryRunning;
        try {
            history_->Append(historyEntry(running, 0));
        } catch (const std::exception& e) {
            st.phase = kFailed;
            st.Message = fmt::format("cannot record the deploy in the history: {}", e.what());
            notifyProgress(progress_, st);
            removeActiveDeployment(st.Target);
            throw Error("deploy: " + st.Message);
        }
    }

    // Keeps the running record's count of switched instances current, so a
    // deploy killed half-way is recorded with what it had switched.
    void switched(int64_t count) {
        if (!history_) return;
        DeployStatus running = st;
        running.phase = kHistoryRunning;
        try {
            history_->finish(historyEntry(running, count));
        } catch (const std::exception&) {
            // The deploy's end writes its record whole; only a kill before
            // then would leave the older count.
        }
    }

    // Records the step a canary deploy is about to take, before it takes it:
    // what a kill leaves is then known to the next deploy. A step that
    // cannot be recorded is not taken.
    void step(const char* name) {
        if (!history_) return;
        DeployStatus running = st;
        running.phase = kHistoryRunning;
        HistoryEntry e = historyEntry(running, 0);
        e.Step = name;
        try {
            history_->finish(e);
        } catch (const std::exception& ex) {
            stepError = fmt::format("cannot record the deploy's step in the history: {}", ex.what());
            throw Error(stepError);
        }
    }
    std::string stepError;

    void complete(int64_t count) {
        st.phase = kComplete;
        st.CompletedAt = time::nowUTC();
        notifyProgress(progress_, st);
        removeActiveDeployment(st.Target);
        std::string err = recordHistory(history_, st, count);
        if (!err.empty()) throw Error("deploy: complete, but its history record could not be written: " + err);
    }

    [[noreturn]] void fail(const std::string& message, bool completed, int64_t count) {
        throw Error("deploy: " + end(message, completed, count));
    }

    // Ends the deploy as failed; returns the message, which also names a
    // history record that could not be written.
    std::string end(const std::string& message, bool completed, int64_t count) {
        st.phase = kFailed;
        st.Message = message;
        if (completed) st.CompletedAt = time::nowUTC();
        notifyProgress(progress_, st);
        removeActiveDeployment(st.Target);
        std::string err = recordHistory(history_, st, count);
        if (!err.empty()) return message + " (and its history record could not be written: " + err + ")";
        return message;
    }

    void rollingBack(const std::string& message) {
        st.phase = kRollingBack;
        st.Message = message;
        report();
    }

    DeployStatus st;

private:
    HistoryStore* history_;
    const ProgressFn& progress_;
};

std::vector<Instance> listOrFail(Run& run, Executor& ex, const std::string& target) {
    std::vector<Instance> instances;
    try {
        instances = ex.ListInstances(target);
    } catch (const std::exception& e) {
        run.fail(fmt::format("failed to list instances: {}", e.what()), false, 0);
    }
    if (instances.empty()) run.fail("no instances found matching target", false, 0);
    return instances;
}

bool sameNames(const std::vector<Instance>& a, const std::vector<Instance>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Instance& x, const Instance& y) { return x.Name == y.Name; });
}

std::string holderText(const Run& run) {
    return fmt::format("{} ({} {})", run.st.ID, run.st.strategy, run.st.Target);
}

std::unique_ptr<InstanceHold> holdOrFail(Run& run, Executor& ex, const std::vector<std::string>& names,
                                         Deadline deadline) {
    try {
        return ex.holdInstances(names, holderText(run), deadline);
    } catch (const std::exception& e) {
        run.fail(e.what(), false, 0);
    }
}

// Holds the target's instances and lists them again under the hold, until
// the list held is the list there: an instance added meanwhile is held too.
std::unique_ptr<InstanceHold> holdListed(Run& run, Executor& ex, const std::string& target,
                                         std::vector<Instance>& instances, Deadline deadline) {
    for (;;) {
        std::vector<std::string> names;
        for (const auto& i : instances) names.push_back(i.Name);
        auto hold = holdOrFail(run, ex, names, deadline);
        if (!hold) return hold;
        auto again = listOrFail(run, ex, target);
        if (sameNames(again, instances)) return hold;
        instances = std::move(again);
    }
}

// Putting back what a failed step switched gets time of its own past the
// deploy's deadline, also when the step failed at it: as long again as the
// deploy's timeout, at most kMaxRollbackGrace. The whole run so ends by its
// deadline and that grace, whatever hangs.
void allowRollback(Executor& ex, Deadline deadline, std::chrono::nanoseconds timeout) {
    ex.setDeadline(deadline + std::min<std::chrono::nanoseconds>(timeout, kMaxRollbackGrace));
}

// How long the recovery of an interrupted deploy may wait for and work on its canary.
constexpr auto kRecoveryLimit = std::chrono::minutes(2);

std::optional<std::string> readImage(Executor& ex, const std::string& name) {
    try {
        return ex.GetInstanceImage(name);
    } catch (const std::exception&) {
        // An instance whose image cannot be read has none to record.
        return std::nullopt;
    }
}

}  // namespace

void checkImageRef(const std::string& ref) {
    auto refuse = [&](const char* why) {
        throw Error(fmt::format("invalid image reference {}: {}", text::quote(ref), why));
    };
    if (ref.size() > 255) refuse("longer than 255 bytes");
    if (!text::validUtf8(ref)) refuse("not valid UTF-8");
    if (!fs::safeComponent(ref)) refuse("not a plain file name");
    if (ref[0] == '-') refuse("begins with \"-\"");
    if (ref.front() == ' ' || ref.back() == ' ') refuse("begins or ends with a blank");
}

void DeployConfig::Validate() {
    if (Target.empty()) throw Error("deploy: target is required");
    if (NewImage.empty()) throw Error("deploy: new image (CAS ref) is required");
    withContext<Error>("deploy", [&] { checkImageRef(NewImage); });
    if (strategy == kCanary) {
        if (CanaryWeight < 1 || CanaryWeight > 99) {
            throw Error(fmt::format("deploy: canary weight must be between 1 and 99, got {}", CanaryWeight));
        }
    } else if (strategy == kRolling) {
        if (MaxSurge <= 0) MaxSurge = 1;
        if (MaxUnavailable < 0) MaxUnavailable = 0;
    } else {
        throw Error(fmt::format("deploy: unknown strategy {} (use 'rolling' or 'canary')", text::quote(strategy)));
    }
    if (Timeout.count() <= 0) Timeout = kDefaultTimeout;
    if (Check.Type.empty()) Check.Type = "none";
    withContext<Error>("deploy: health check", [&] {
        if (Check.Type == "http") validate::checkHTTPPath(Check.Path);
        if (Check.Type == "http" || Check.Type == "tcp") validate::checkPort(Check.Port);
    });
    if (Check.Interval.count() <= 0) Check.Interval = std::chrono::seconds(5);
    if (Check.Retries <= 0) Check.Retries = 3;
}

std::string generateDeployID() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return fmt::format("deploy-{}", ms);
}

std::string canaryInstanceName(const std::string& target) { return target + "-canary"; }

void Executor::discardCanary(const std::string& target, const std::string& canary) {
    (void)target;
    cleanupCanary(*this, canary);
}

std::vector<DeployStatus> GetActiveDeployments() {
    std::shared_lock lock(activeMu);
    std::vector<DeployStatus> out;
    for (const auto& [target, status] : activeDeployments()) out.push_back(status);
    return out;
}

void RollingDeploy(DeployConfig cfg, Executor& ex, HealthChecker& checker, HistoryStore* history,
                   const ProgressFn& progress) {
    cfg.Validate();
    // One deadline for the whole run, the wait for the instances included.
    const auto deadline = cfg.Until.value_or(std::chrono::steady_clock::now() + cfg.Timeout);
    Run run(cfg, history, progress);
    run.st.strategy = kRolling;
    run.report();

    auto instances = listOrFail(run, ex, cfg.Target);
    auto hold = holdListed(run, ex, cfg.Target, instances, deadline);
    ex.setDeadline(deadline);
    run.st.OldVersion = readImage(ex, instances[0].Name).value_or("");
    run.begin();
    const size_t total = instances.size();
    run.st.phase = kDeploying;
    run.st.Progress = fmt::format("0/{} instances updated", total);
    run.report();

    std::vector<Switched> switched;
    for (size_t i = 0; i < total; ++i) {
        const std::string& name = instances[i].Name;
        if (std::chrono::steady_clock::now() > deadline) {
            std::string msg = "deployment timed out after " + time::formatDuration(cfg.Timeout);
            if (cfg.AutoRollback && !switched.empty()) {
                run.rollingBack(msg);
                allowRollback(ex, deadline, cfg.Timeout);
                msg = withRollbackFailures(msg, rollbackInstances(ex, switched, cfg.NewImage));
            }
            throw Error(run.end(msg, true, static_cast<int64_t>(switched.size())));
        }
        run.st.Progress = fmt::format("{}/{} instances updated (updating {})", i, total, name);
        run.report();

        // Read just before the switch, so a rollback returns this instance
        // to what it ran, whatever the others ran.
        Switched current{name, readImage(ex, name)};
        std::string msg;
        bool startAgain = false;  // a failed switch may have stopped it
        auto withCurrent = switched;
        withCurrent.push_back(current);
        const std::vector<Switched>* toRollBack = &withCurrent;
        try {
            ex.UpdateInstanceImage(name, cfg.NewImage);
        } catch (const std::exception& e) {
            msg = fmt::format("failed to update instance {}: {}", name, e.what());
            toRollBack = &switched;
            startAgain = true;
        }
        if (msg.empty()) {
            try {
                ex.StartInstance(name);
            } catch (const std::exception& e) {
                msg = fmt::format("failed to start instance {}: {}", name, e.what());
            }
        }
        if (msg.empty()) {
            run.st.phase = kVerifying;
            run.report();
            HealthCheck check = cfg.Check;
            check.Deadline = deadline;
            try {
                checker.WaitHealthy(name, check);
            } catch (const std::exception& e) {
                msg = fmt::format("health check failed for {}: {}", name, e.what());
            }
        }
        if (msg.empty()) {
            // A unit that crashed after its start and was restarted meanwhile
            // may pass a check on its next run; it was not started.
            try {
                ex.confirmStarted(name);
            } catch (const std::exception& e) {
                msg = fmt::format("instance {} did not stay up: {}", name, e.what());
            }
        }
        if (!msg.empty()) {
            if (cfg.AutoRollback) {
                run.rollingBack(msg);
                allowRollback(ex, deadline, cfg.Timeout);
                auto failures = rollbackInstances(ex, *toRollBack, cfg.NewImage);
                if (startAgain) {
                    try {
                        ex.StartInstance(name);
                    } catch (const std::exception& e) {
                        failures.push_back(fmt::format("{} not started again: {}", name, e.what()));
                    }
                }
                msg = withRollbackFailures(msg, failures);
            }
            run.fail(msg, true, static_cast<int64_t>(switched.size()));
        }
        switched.push_back(std::move(current));
        run.switched(static_cast<int64_t>(switched.size()));
        run.st.phase = kDeploying;
        run.st.Progress = fmt::format("{}/{} instances updated", i + 1, total);
        run.report();
    }
    run.st.Progress = fmt::format("{}/{} instances updated", total, total);
    run.complete(static_cast<int64_t>(total));
}

void CanaryDeploy(DeployConfig cfg, Executor& ex, HealthChecker& checker, HistoryStore* history,
                  const ProgressFn& progress) {
    cfg.Validate();
    const auto deadline = cfg.Until.value_or(std::chrono::steady_clock::now() + cfg.Timeout);
    Run run(cfg, history, progress);
    run.st.strategy = kCanary;
    run.report();

    auto instances = listOrFail(run, ex, cfg.Target);
    const std::string canary = canaryInstanceName(cfg.Target);
    auto hold = holdOrFail(run, ex, {canary}, deadline);
    ex.setDeadline(deadline);
    if (auto old = readImage(ex, instances[0].Name)) run.st.OldVersion = *old;
    run.begin();

    run.st.phase = kDeploying;
    run.st.Progress = fmt::format("creating canary instance {}", canary);
    run.report();
    // Only a canary this deploy made is ever removed by it, or by the next
    // deploy that finds it killed: one that is there already stays.
    if (ex.instanceExists(canary)) {
        run.fail(fmt::format("failed to create canary: container {} already exists", text::quote(canary)), false, 0);
    }
    // Each step is recorded before it is taken (see recoverInterrupted).
    auto step = [&](const char* name, bool completed) {
        try {
            run.step(name);
        } catch (const Error&) {
            if (std::string(name) != kStepCreating) {
                allowRollback(ex, deadline, cfg.Timeout);
                cleanupCanary(ex, canary);
            }
            run.fail(run.stepError, completed, 0);
        }
    };
    step(kStepCreating, false);
    try {
        ex.CreateInstance(canary, cfg.NewImage);
    } catch (const std::exception& e) {
        // Whatever a failed create left is this deploy's own.
        if (ex.instanceExists(canary)) cleanupCanary(ex, canary);
        run.fail(fmt::format("failed to create canary: {}", e.what()), false, 0);
    }
    try {
        ex.StartInstance(canary);
    } catch (const std::exception& e) {
        allowRollback(ex, deadline, cfg.Timeout);
        cleanupCanary(ex, canary);
        run.fail(fmt::format("failed to start canary: {}", e.what()), false, 0);
    }

    step(kStepVerifying, true);
    run.st.phase = kVerifying;
    run.st.Progress = "verifying canary health";
    run.report();
    // The canary's check ends by the deploy's timeout too.
    HealthCheck check = cfg.Check;
    check.Deadline = deadline;
    try {
        checker.WaitHealthy(canary, check);
        try {
            ex.confirmStarted(canary);
        } catch (const std::exception& e) {
            throw Error(fmt::format("canary {} did not stay up: {}", canary, e.what()));
        }
    } catch (const std::exception& e) {
        std::string msg = fmt::format("canary health check failed: {}", e.what());
        if (cfg.AutoRollback) {
            run.rollingBack(msg);
            allowRollback(ex, deadline, cfg.Timeout);
            cleanupCanary(ex, canary);
        }
        run.fail(msg, true, 0);
    }

    step(kStepRouting, true);
    run.st.Progress = fmt::format("routing {}% traffic to canary", cfg.CanaryWeight);
    run.report();
    try {
        ex.UpdateTrafficWeight(cfg.Target, canary, cfg.CanaryWeight);
    } catch (const std::exception& e) {
        if (cfg.AutoRollback) {
            allowRollback(ex, deadline, cfg.Timeout);
            cleanupCanary(ex, canary);
        }
        run.fail(fmt::format("failed to update traffic routing: {}", e.what()), true, 0);
    }

    run.st.Progress = fmt::format("canary live with {}% traffic", cfg.CanaryWeight);
    run.complete(1);
}

std::vector<std::string> recoverInterrupted(const std::string& target, Executor& ex, HistoryStore& history) {
    // A running record is only ever the newest of a file: every deploy of
    // the targets sharing it (web.app, web_app) holds the same lock and ends
    // what a killed one left before it writes its own. So only that one is
    // read, whatever the history's length, and it may be the other target's.
    std::optional<HistoryEntry> left = history.interrupted(target);
    if (!left) return {};
    HistoryEntry e = std::move(*left);
    const std::string of = e.Target;
    std::string note = fmt::format("1 earlier deploy(s) of {} never finished; recorded as failed", of);
    e.Status = kFailed;
    e.Message = "interrupted: the deploy ended before it finished";
    if (e.Strategy == kCanary && !e.Step.empty()) {
        const std::string canary = canaryInstanceName(of);
        auto hold = ex.holdInstances({canary}, "recovery of " + e.ID, std::chrono::steady_clock::now() + kRecoveryLimit);
        ex.setDeadline(std::chrono::steady_clock::now() + kRecoveryLimit);
        if (e.Step == kStepRouting && ex.hasTrafficWeight(of, canary)) {
            // It went live: what was left was only its record.
            e.Status = kComplete;
            e.Message.clear();
            e.InstancesUpdated = 1;
            e.CompletedAt = time::nowUTC();
            note = fmt::format("an earlier canary deploy of {} was interrupted after {} went live; recorded as complete",
                               of, canary);
        } else {
            ex.discardCanary(of, canary);
            e.Message += fmt::format("; canary {} removed", canary);
            note = fmt::format("an earlier canary deploy of {} never finished; canary {} removed", of, canary);
        }
    }
    e.Step.clear();
    history.finish(e);
    return {note};
}

void Rollback(const std::string& target, Executor& ex, HistoryStore* history, const ProgressFn& progress,
              std::optional<std::chrono::steady_clock::time_point> until) {
    if (!history) throw Error("deploy rollback: no history store available");
    std::vector<HistoryEntry> entries = withContext("deploy rollback: failed to read history", [&] {
        return history->ListByTarget(target);
    });
    const HistoryEntry* found = nullptr;
    for (const auto& e : entries) {
        // Targets such as web.app and web_app share one file.
        if (e.Target == target && e.Status == kComplete && !e.OldRef.empty()) {
            found = &e;
            break;
        }
    }
    if (!found) {
        throw Error(fmt::format("deploy rollback: no previous version found in history for {}", text::quote(target)));
    }
    if (progress) {
        DeployStatus s;
        s.ID = generateDeployID();
        s.phase = kRollingBack;
        s.Target = target;
        s.strategy = kRolling;
        s.NewVersion = found->OldRef;
        s.StartedAt = time::nowUTC();
        s.Message = "rollback to previous version";
        notifyProgress(progress, s);
    }
    DeployConfig cfg;
    cfg.strategy = kRolling;
    cfg.Target = target;
    cfg.NewImage = found->OldRef;
    cfg.MaxSurge = 1;
    cfg.MaxUnavailable = 0;
    cfg.CanaryWeight = 0;
    cfg.Check.Type = "none";
    cfg.Timeout = kRollbackTimeout;
    cfg.Until = until;
    cfg.AutoRollback = false;
    NoopHealthChecker noop;
    RollingDeploy(cfg, ex, noop, history, progress);
}

}  // namespace zaro::deploy
