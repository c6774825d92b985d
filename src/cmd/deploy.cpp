// The deploy group: rolling and canary deploys over container instances,
// the deploys running in this process, rollback and the history.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cmd/deploy.h"
#include "cmd/groups.h"
#include "deploy/deploy.h"
#include "deploy/executor.h"
#include "deploy/health.h"
#include "deploy/history.h"
#include "deploy/paths.h"
#include "validate/name.h"

namespace zaro::cmd {

// The cast drops the fraction instead of rounding, so 65.9 seconds since t still reads "1m5s ago".
std::string agoText(const time::Time& t) {
    return time::formatDuration(std::chrono::duration_cast<std::chrono::seconds>(time::since(t))) + " ago";
}

namespace {


// The progress callback that rolling, canary and rollback all hand to the engine. Each call prints
// one line of its own, such as "  ✗ Failed — " followed by the reason, so earlier phases stay
// readable above the current one.
void printDeployProgress(const deploy::DeployStatus& s) {
    cli::Styled icon, label;
    if (s.phase == deploy::kFailed) {
        icon = cli::Red("✗");
        label = cli::Red("Failed");
    } else if (s.phase == deploy::kComplete) {
        icon = cli::Green("✓");
        label = cli::Green("Complete");
    } else if (s.phase == deploy::kDeploying) {
        icon = "🚀";
        label = "Deploying";
    } else if (s.phase == deploy::kPreparing) {
        icon = "🔄";
        label = "Preparing";
    } else if (s.phase == deploy::kVerifying) {
        icon = "🏥";
        label = "Verifying";
    } else if (s.phase == deploy::kRollingBack) {
        icon = cli::Yellow("↩");
        label = cli::Yellow("Rolling back");
    } else {
        // A phase without a branch above is still shown, under its raw name, so a new phase in the
        // engine needs no change here to be visible.
        icon = "•";
        label = s.phase;
    }
    std::string suffix;
    // The reason for a failure wins over the progress text. A failed status with an empty Message
    // falls through to Progress, and with both empty the line ends after the label. In the other
    // phases Message is not printed.
    if (s.phase == deploy::kFailed && !s.Message.empty()) {
        suffix = " — " + s.Message;
    } else if (!s.Progress.empty()) {
        suffix = " — " + s.Progress;
    }
    cli::print("  {} {}{}\n", icon, label, suffix);
}

// Chooses the word that the PHASE column of the status table shows and that ColorStatus colours.
// Two phases are renamed: a complete deploy reads "running" and one that is rolling back reads
// "stopped". The rest, failed included, pass through unchanged.
std::string statusFromPhase(const std::string& phase) {
    if (phase == deploy::kComplete) return "running";
    if (phase == deploy::kRollingBack) return "stopped";
    return phase;
}

// Shortens a reference for the history table, where two of them share a row. A missing reference
// becomes "-" so that the cell is not blank.
std::string truncateRef(const std::string& ref) {
    if (ref.empty()) return "-";
    // The limit of 19 covers the seven characters of "sha256:" and twelve digits of the digest.
    // Other references, such as image file names, have no such prefix and get 24.
    if (text::startsWith(ref, "sha256:")) return text::ellipsis(ref, 19, 19);
    return text::ellipsis(ref, 24, 24);
}

// A negative value would pass as "use the default" deep in the engine;
// 0 keeps its meaning there (the default).
std::chrono::nanoseconds deployFlagDuration(const cli::Context& ctx, const char* flag) {
    // The sign check runs inside the wrapped call, so a value that does not parse and one that is
    // negative both fail under the same context. For --timeout=-5s parsing succeeds, the count is
    // below zero, and the error is raised under "invalid timeout".
    return withContext<Error>([&] { return fmt::format("invalid {}", flag); }, [&] {
        auto d = time::parseDuration(ctx.str(flag));
        if (d.count() < 0) throw Error(fmt::format("--{} {} is negative", flag, text::quote(ctx.str(flag))));
        return d;
    });
}

// Applies the workload name rule to a deploy target. The deploy runs and rollback call it before
// they take the target's lock, so a refused name never gets as far as the lock or the history.
void checkTarget(const std::string& target) {
    withContext<Error>("invalid deploy target", [&] { validate::WorkloadName(target); });
}

// Builds the part of the configuration that rolling and canary share, reading the flags that
// addDeployFlags declares; the names must match on both sides. Checks that can throw come first,
// and the callers run this before creating an executor or taking the lock, so a bad value ends the
// command with nothing changed. The caller adds its own fields afterwards: surge and
// unavailability, or weight, and then the deadline.
deploy::DeployConfig configFromFlags(const cli::Context& ctx, const char* strategy) {
    deploy::DeployConfig cfg;
    cfg.Timeout = deployFlagDuration(ctx, "timeout");
    cfg.Check.Interval = deployFlagDuration(ctx, "health-interval");
    checkTarget(ctx.args[0]);
    // Refused before the target's lock and history are touched.
    if (!ctx.str("image").empty()) deploy::checkImageRef(ctx.str("image"));
    cfg.strategy = strategy;
    // There is exactly one argument here, because both commands that lead to this function are
    // registered with exactArgs(1).
    cfg.Target = ctx.args[0];
    cfg.NewImage = ctx.str("image");
    cfg.Check.Type = ctx.str("health-check");
    cfg.Check.Path = ctx.str("health-path");
    cfg.Check.Port = ctx.integer("health-port");
    cfg.Check.Command = ctx.str("health-cmd");
    cfg.Check.Retries = ctx.integer("health-retries");
    cfg.AutoRollback = ctx.boolean("auto-rollback");
    return cfg;
}

// Shared by the executor and the history stores, so warnings from either look the same on the
// terminal.
void printWarning(const std::string& warning) { cli::print("{} {}\n", cli::Yellow("Warning:"), warning); }

// Builds the executor for rolling, canary and rollback with its callbacks already set. A wait for
// a single instance is reported here, naming the deploy that holds it; the wait for the whole
// target is reported separately, in lockTarget.
deploy::SystemExecutor systemExecutor() {
    auto ex = deploy::newSystemExecutor(deploy::kContainerBaseDir, deploy::kCASBaseDir);
    ex.onInstanceWait = [](const std::string& instance, const std::string& holder) {
        cli::print("Waiting for instance {}, held by deploy {}...\n", instance, holder);
    };
    ex.onWarning = printWarning;
    return ex;
}

// Held for the whole deploy: two deploys of one target at once would leave
// its instances on a mix of references. The holder is the only deploy of the
// target, so a running record left in its history is one that was killed:
// what it left is finished or undone here.
UniqueFd lockTarget(const std::string& target, std::chrono::steady_clock::time_point deadline,
                    deploy::HistoryStore& history, deploy::Executor& executor) {
    // The callback tells the user why nothing is happening while another deploy has the target.
    // The wait is bounded by the same deadline the caller gives to its deploy or rollback.
    UniqueFd lock = deploy::lockDeployTarget(deploy::kHistoryDir, target, deadline, [&] {
        cli::print("Waiting for another deploy of {} to finish...\n", target);
    });
    // Recovery must come after the lock is taken. Before that, a running record could belong to a
    // deploy that is still alive, and it would be treated as a killed one.
    for (const auto& note : deploy::recoverInterrupted(target, executor, history)) {
        cli::print("{} {}\n", cli::Yellow("!"), note);
    }
    // The caller has to keep the returned descriptor in a local until its deploy is over. Dropping
    // the result would give up the target before the work begins.
    return lock;
}

// Runs a rolling deploy in a fixed order: flags, executor and history, deadline, lock with
// recovery, then the engine. The executor and history exist before the lock because recovery
// inside lockTarget uses both.
void deployRollingRun(cli::Context& ctx) {
    auto cfg = configFromFlags(ctx, deploy::kRolling);
    cfg.MaxSurge = ctx.integer("max-surge");
    cfg.MaxUnavailable = ctx.integer("max-unavailable");
    auto executor = systemExecutor();
    deploy::DefaultHealthChecker checker;
    deploy::HistoryStore history(deploy::kHistoryDir);
    history.onWarning = printWarning;
    // The deadline counts from here, the wait for the target included.
    cfg.Until = std::chrono::steady_clock::now() + (cfg.Timeout.count() > 0 ? cfg.Timeout : deploy::kDefaultTimeout);
    // Until was set just above, so the dereference has a value. With --timeout 10m and a wait of 3
    // minutes for the lock, 7 minutes remain for the deploy itself; a timeout of 0 takes
    // kDefaultTimeout instead. The variable is not read again, but its scope keeps the target
    // locked through the error path too.
    UniqueFd lock = lockTarget(cfg.Target, *cfg.Until, history, executor);
    cli::print("⚡ Rolling deploy: {} → {}\n\n", cli::Bold(cfg.Target), cli::Cyan(cfg.NewImage));
    try {
        deploy::RollingDeploy(cfg, executor, checker, &history, printDeployProgress);
    } catch (const Error& e) {
        cli::print("\n{} Deployment failed: {}\n", cli::Red("✗"), e.what());
        // Rethrows the same exception, so the command still fails after the line above is printed.
        // Swallowing it would let execution reach the "complete" message.
        throw;
    }
    cli::print("\n{} Rolling deploy complete\n", cli::Green("✓"));
}

// Follows the same order as deployRollingRun but sets a traffic weight in place of the surge
// limits. The weight goes to the engine through cfg and is repeated in the opening and closing
// messages.
void deployCanaryRun(cli::Context& ctx) {
    auto cfg = configFromFlags(ctx, deploy::kCanary);
    cfg.CanaryWeight = ctx.integer("weight");
    auto executor = systemExecutor();
    deploy::DefaultHealthChecker checker;
    deploy::HistoryStore history(deploy::kHistoryDir);
    history.onWarning = printWarning;
    // The deadline counts from here, the wait for the target included.
    cfg.Until = std::chrono::steady_clock::now() + (cfg.Timeout.count() > 0 ? cfg.Timeout : deploy::kDefaultTimeout);
    // Held until the function returns, so no other deploy of the target can start between recovery
    // and the end of the canary's checks.
    UniqueFd lock = lockTarget(cfg.Target, *cfg.Until, history, executor);
    cli::print("⚡ Canary deploy: {} → {} ({}% traffic)\n\n", cli::Bold(cfg.Target), cli::Cyan(cfg.NewImage),
               cfg.CanaryWeight);
    try {
        deploy::CanaryDeploy(cfg, executor, checker, &history, printDeployProgress);
    } catch (const Error& e) {
        cli::print("\n{} Canary deployment failed: {}\n", cli::Red("✗"), e.what());
        throw;
    }
    cli::print("\n{} Canary is live with {}% traffic\n", cli::Green("✓"), cfg.CanaryWeight);
}

// Reads only the engine's list for this process and takes neither lock nor history, so it does not
// wait for a running deploy.
void deployStatusRun(cli::Context&) {
    auto active = deploy::GetActiveDeployments();
    if (active.empty()) {
        cli::print("No active deployments.\n");
        return;
    }
    std::vector<cli::Row> rows;
    for (const auto& s : active) {
        rows.push_back({s.Target, s.strategy, cli::ColorStatus(statusFromPhase(s.phase)), s.Progress,
                        agoText(s.StartedAt)});
    }
    cli::PrintTable({"TARGET", "STRATEGY", "PHASE", "PROGRESS", "STARTED"}, rows);
}

// Undoes the last complete deploy of the target under the same lock and recovery as a new deploy.
// Recovery comes first, so the history that Rollback searches has already been settled for deploys
// that were killed.
void deployRollbackRun(cli::Context& ctx) {
    const std::string& target = ctx.args[0];
    checkTarget(target);
    auto executor = systemExecutor();
    deploy::HistoryStore history(deploy::kHistoryDir);
    history.onWarning = printWarning;
    // Rollback has no --timeout flag, so the limit is the fixed kRollbackTimeout. One deadline
    // serves both the lock and the rollback: time spent waiting for another deploy is taken from
    // the time left to switch back.
    const auto until = std::chrono::steady_clock::now() + deploy::kRollbackTimeout;
    UniqueFd lock = lockTarget(target, until, history, executor);
    cli::print("⚡ Rolling back {} to previous version...\n\n", cli::Bold(target));
    try {
        deploy::Rollback(target, executor, &history, printDeployProgress, until);
    } catch (const Error& e) {
        cli::print("\n{} Rollback failed: {}\n", cli::Red("✗"), e.what());
        throw;
    }
    cli::print("\n{} Rollback complete\n", cli::Green("✓"));
}

// Lists one target when an argument is given and all targets otherwise; only the first argument is
// read. It takes no lock, so it can run beside a deploy.
void deployHistoryRun(cli::Context& ctx) {
    deploy::HistoryStore history(deploy::kHistoryDir);
    history.onWarning = printWarning;
    std::vector<deploy::HistoryEntry> entries;
    if (!ctx.args.empty()) {
        const std::string& target = ctx.args[0];
        entries = withContext<Error>("failed to read history", [&] { return history.ListByTarget(target); });
        if (entries.empty()) {
            cli::print("No deployment history for {}.\n", target);
            return;
        }
        cli::print("Deployment history for {}:\n\n", cli::Bold(target));
    } else {
        entries = withContext<Error>("failed to read history", [&] { return history.ListAll(); });
        if (entries.empty()) {
            cli::print("No deployment history.\n");
            return;
        }
        cli::print("Deployment history (all targets):\n\n");
    }
    std::vector<cli::Row> rows;
    for (const auto& e : entries) {
        // The dash stays for an entry without a completion time, which would otherwise give a
        // meaningless difference from zero. A deploy that took 65.9 seconds shows "1m5s".
        std::string duration = "-";
        if (!e.CompletedAt.isZero()) {
            duration = time::formatDuration(std::chrono::duration_cast<std::chrono::seconds>(time::sub(e.CompletedAt, e.StartedAt)));
        }
        // The cells must stay in the order of the header given to PrintTable below. The start is
        // shown in UTC and cut to minutes, so two deploys within one minute can show the same
        // time; the ID tells them apart.
        rows.push_back({e.ID, e.Target, e.Strategy, cli::ColorStatus(e.Status), truncateRef(e.OldRef),
                        truncateRef(e.NewRef), std::to_string(e.InstancesUpdated),
                        time::format(time::utc(e.StartedAt), time::Layout::DateTimeMinutes), duration});
    }
    cli::PrintTable({"ID", "TARGET", "STRATEGY", "STATUS", "OLD REF", "NEW REF", "INSTANCES", "STARTED", "DURATION"},
                    rows);
}

// Declares the flags common to rolling and canary, which configFromFlags reads back by name. The
// durations are plain strings here and are parsed only when the command runs, while the port and
// the retry count carry their ranges with them.
void addDeployFlags(cli::Command& c) {
    auto& f = c.flags();
    f.String("image", 0, "", "New CAS ref or image to deploy (required)");
    f.String("timeout", 0, "10m", "Maximum deployment duration; a rollback after a failed step may take as long again, at most 1m");
    f.Bool("auto-rollback", 0, true, "Automatically rollback on failure");
    f.String("health-check", 0, "none", "Health check type: http, tcp, exec, none");
    f.String("health-path", 0, "/healthz", "HTTP health check path");
    f.Int("health-port", 0, 8080, "Health check port", cli::kPortRange);
    f.String("health-cmd", 0, "", "Exec health check command");
    f.String("health-interval", 0, "5s", "Health check interval");
    f.Int("health-retries", 0, 3, "Health check retry count", cli::kNonNegative);
    f.markRequired("image");
}

}  // namespace

// Registers the group and ties each subcommand to its handler. The handlers for rolling, canary
// and rollback read args[0] without looking at the count, so their exactArgs(1) must stay.
void addDeployCommands(cli::Command& root) {
    auto& group = root.add({
        .use = "deploy",
        .aliases = {"dp"},
        .shortText = "Deploy workloads with rolling or canary strategies",
        .longText = "Zero-downtime updates across container instances. Each instance is moved to a\n"
                    "new CAS reference, with health verification and automatic rollback on failure.\n"
                    "\n"
                    "Strategies:\n"
                    "  rolling  — Update instances one-by-one with health checks\n"
                    "  canary   — Route a percentage of traffic to a new instance first",
        .example = "  zaro deploy rolling web-app --image sha256:def456\n"
                   "  zaro deploy canary api-svc --image sha256:new --weight 10\n"
                   "  zaro deploy status\n"
                   "  zaro deploy rollback web-app\n"
                   "  zaro deploy history web-app",
    });

    auto& rolling = group.add({
        .use = "rolling <target>",
        .shortText = "Perform a rolling update",
        .longText = "Switch every instance of the target to the new reference, one at a time.\n"
                    "Each instance is stopped, given the new reference, started and health-checked\n"
                    "before the next one; on a failure the switched instances are put back.",
        .example = "  zaro deploy rolling web --image web-3f2a9c1b7e44.json --health-check http --health-port 8080",
        .args = cli::exactArgs(1),
        .run = deployRollingRun,
    });
    addDeployFlags(rolling);
    // These two belong to rolling alone: deployRollingRun reads them, and the canary command does
    // not have them.
    rolling.flags().Int("max-surge", 0, 1, "Max extra instances during update", cli::kNonNegative);
    rolling.flags().Int("max-unavailable", 0, 0, "Max unavailable instances during update", cli::kNonNegative);

    auto& canary = group.add({
        .use = "canary <target>",
        .shortText = "Perform a canary deployment",
        .longText = "Create one extra instance, <target>-canary, from the new reference, start it,\n"
                    "health-check it and record the share of traffic it should get. A canary that\n"
                    "fails its check is removed.",
        .example = "  zaro deploy canary web --image web-3f2a9c1b7e44.json --weight 10 --health-check tcp --health-port 80",
        .args = cli::exactArgs(1),
        .run = deployCanaryRun,
    });
    addDeployFlags(canary);
    // Read by deployCanaryRun, which hands it to the engine as CanaryWeight.
    canary.flags().Int("weight", 0, 10, "Canary traffic percentage (1-99)");

    group.add({
        .use = "status",
        .shortText = "Show active deployments",
        .longText = "Show the deploys running in this process. Each deploy command runs in a process\n"
                    "of its own, so deploys started by other commands are not shown.",
        .run = deployStatusRun,
    });
    group.add({
        .use = "rollback <target>",
        .shortText = "Rollback to previous version",
        .longText = "Find the newest complete deploy of the target in the history and run a rolling\n"
                    "deploy back to the reference it replaced, without health checks.",
        .example = "  zaro deploy rollback web",
        .args = cli::exactArgs(1),
        .run = deployRollbackRun,
    });
    // The target is optional, so no exact count is set; deployHistoryRun checks for an empty
    // argument list itself.
    group.add({
        .use = "history [target]",
        .shortText = "Show deployment history",
        .longText = "List the recorded deploys, newest first: of one target, or of every target.",
        .example = "  zaro deploy history\n  zaro deploy history web",
        .run = deployHistoryRun,
    });
}

}  // namespace zaro::cmd
