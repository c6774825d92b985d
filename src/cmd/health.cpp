// The health group: the check configurations the health daemon reads, the
// statuses it records, and a one-off check run now.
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
#include "deploy/health.h"
#include "healthd/healthd.h"
#include "validate/name.h"

namespace zaro::cmd {

namespace {


// Implements the `health` commands on top of the healthd library. Configure and remove edit the
// stored checks, list shows them, status shows what the daemon recorded, and check makes one
// attempt itself without the daemon. Configure turns its flags into one healthd::Config, the same
// structure that list and check read back, so a new setting has to be carried through all of them.
// A running daemon does not pick up an edit, hence the restart hint shared by configure and
// remove.
constexpr const char* kRestartHint = "  Restart the health daemon to apply: systemctl restart zaro-healthd\n";

// Returns the name unchanged once it has passed validation, so that a caller can check and assign
// in one expression. A bad name throws.
std::string checkedWorkload(const std::string& name) {
    withContext<Error>("invalid workload name", [&] { validate::WorkloadName(name); });
    return name;
}

// Duration flags are plain strings until they are parsed here. The error names the flag, so a bad
// --timeout is reported as "invalid --timeout" and not as a bare parse failure.
std::chrono::nanoseconds healthFlagDuration(const cli::Context& ctx, const char* flag) {
    return withContext<Error>([&] { return fmt::format("invalid --{}", flag); }, [&] {
        return time::parseDuration(ctx.str(flag));
    });
}

// One-line form of a check for the configure summary: an http check on port 8080 with target
// /healthz reads "HTTP GET :8080/healthz". An unknown type is shown by its own name.
std::string checkText(const healthd::Config& c) {
    if (c.Type == "http") return fmt::format("HTTP GET :{}{}", c.Port, c.Target);
    if (c.Type == "tcp") return fmt::format("TCP :{}", c.Port);
    if (c.Type == "exec") return "exec: " + c.Target;
    return c.Type;
}

// Settles on exactly one check type, fills a Config from the flags, stores it and then prints the
// summary from that same Config.
void healthConfigureRun(cli::Context& ctx) {
    const std::string& workload = ctx.args[0];
    const std::string& httpPath = ctx.str("http");
    const std::string& command = ctx.str("exec");
    bool tcp = ctx.boolean("tcp");
    // Counts the types asked for: --http /healthz together with --tcp makes 2 and is refused. An
    // empty path or command counts as not given, so it cannot select a type.
    int kinds = (httpPath.empty() ? 0 : 1) + (tcp ? 1 : 0) + (command.empty() ? 0 : 1);
    if (kinds == 0) throw Error("specify a check type: --http <path>, --tcp, or --exec <command>");
    if (kinds > 1) throw Error("specify only one check type: --http, --tcp, or --exec");

    healthd::Config c;
    // All three are parsed before anything is stored, so a malformed duration leaves the existing
    // configuration alone.
    c.Interval = healthFlagDuration(ctx, "interval");
    c.Timeout = healthFlagDuration(ctx, "timeout");
    c.RestartDelay = healthFlagDuration(ctx, "restart-delay");
    c.Workload = workload;
    if (!httpPath.empty()) {
        c.Type = "http";
        c.Target = httpPath;
    } else if (tcp) {
        // A tcp check needs only the port, so Target stays empty.
        c.Type = "tcp";
    } else {
        c.Type = "exec";
        c.Target = command;
    }
    c.Port = ctx.integer("port");
    c.Retries = ctx.integer("retries");
    c.AutoRestart = ctx.boolean("auto-restart");
    c.MaxRestarts = ctx.integer("max-restarts");
    // The flag is the inverse of the stored field: a disabled check is still written, only marked
    // as not enabled.
    c.Enabled = !ctx.boolean("disable");
    // Has to come before the store below, so that a malformed name is never written.
    if (!c.Workload.empty()) checkedWorkload(c.Workload);

    // A failure to store throws, so the summary below is printed only for a check that was really
    // written.
    healthd::ConfigureCheck("", c);
    // The summary shows what was stored, defaults applied.
    c.Validate();
    cli::print("{} Health check configured for {}\n", cli::Green("✓"), cli::Bold(workload));
    cli::print("\n");
    cli::print("  Check:        {}\n", checkText(c));
    cli::print("  Interval:     {}\n", time::formatDuration(c.Interval));
    cli::print("  Retries:      {}\n", c.Retries);
    if (c.AutoRestart) {
        cli::print("  Auto-restart: {}", cli::Green("enabled"));
        // A limit of 0 means unlimited restarts, so only a positive limit is mentioned.
        if (c.MaxRestarts > 0) cli::print(" (max {})", c.MaxRestarts);
        cli::print("\n");
    }
    if (!c.Enabled) cli::print("  Status:       {}\n", cli::Yellow("disabled"));
    cli::print("\n");
    cli::print("{}", cli::keepLines(kRestartHint));
}

void healthRemoveRun(cli::Context& ctx) {
    // The helper returns by value; binding the result to a const reference keeps the temporary
    // alive until the function ends.
    const std::string& workload = checkedWorkload(ctx.args[0]);
    healthd::RemoveCheck("", workload);
    cli::print("{} Health check removed for {}\n", cli::Green("✓"), workload);
    cli::print("{}", cli::keepLines(kRestartHint));
}

void healthListRun(cli::Context&) {
    auto configs = healthd::ListConfigs("");
    if (configs.empty()) {
        cli::print("No health checks configured.\n");
        cli::print("Run: zaro health configure <workload> --http /healthz --interval 30s\n");
        return;
    }
    std::vector<cli::Row> rows;
    for (const auto& c : configs) {
        // The column depends on the type: tcp shows "port 5432", http shows ":8080/healthz", and
        // anything else shows the stored target, which for exec is the command.
        std::string target;
        if (c.Type == "tcp") {
            target = fmt::format("port {}", c.Port);
        } else if (c.Type == "http") {
            target = fmt::format(":{}{}", c.Port, c.Target);
        } else {
            target = c.Target;
        }
        cli::Styled restart = "-";
        // Gives "yes (max 3)" with a limit, a plain "yes" without one, and a dash when automatic
        // restarts are off, even if a limit is stored.
        if (c.AutoRestart) {
            restart = cli::Green("yes");
            if (c.MaxRestarts > 0) restart += fmt::format(" (max {})", c.MaxRestarts);
        }
        rows.push_back({c.Workload, c.Type, target, time::formatDuration(c.Interval), std::to_string(c.Retries),
                        restart, c.Enabled ? cli::Green("yes") : cli::Yellow("no")});
    }
    cli::PrintTable({"WORKLOAD", "TYPE", "TARGET", "INTERVAL", "RETRIES", "AUTO-RESTART", "ENABLED"}, rows);
}

// Reads the recorded statuses and runs no check. The optional workload narrows the list before the
// emptiness test, so a name with no recorded status gets the same answer as a host with no data.
void healthStatusRun(cli::Context& ctx) {
    auto statuses = healthd::LoadStatuses("");
    if (!ctx.args.empty()) {
        std::vector<healthd::Status> kept;
        for (auto& s : statuses) {
            // Moves the matching entries out; the old vector is then replaced as a whole, so the
            // moved-from entries are not read again.
            if (s.Workload == ctx.args[0]) kept.push_back(std::move(s));
        }
        statuses = std::move(kept);
    }
    if (statuses.empty()) {
        cli::print("No health status data available.\n");
        cli::print("  Is the health daemon running? systemctl status zaro-healthd\n");
        return;
    }
    // Comes after the filter, so JSON output covers the same workloads as the table would.
    if (cli::globals().outputFormat == "json") {
        Value list = Value::array();
        for (const auto& s : statuses) list.push_back(healthd::statusValue(s));
        cli::PrintJSON(list);
        return;
    }
    std::vector<cli::Row> rows;
    for (const auto& s : statuses) {
        std::string last = "-";
        // A zero time means no check has been recorded yet; turning it into an age would give a
        // meaningless, huge number.
        if (!s.LastCheck.isZero()) {
            last = agoText(s.LastCheck);
        }
        std::string err = s.LastError.empty() ? "-" : text::ellipsis(s.LastError, 40, 37);
        // The FAILS column pairs the current run of failures with the total: "2/7" means two in a
        // row and seven in all.
        rows.push_back({s.Workload, s.Healthy ? cli::Green("healthy") : cli::Red("unhealthy"), last,
                        fmt::format("{}/{}", s.ConsecutiveFails, s.TotalFails), std::to_string(s.RestartCount),
                        err});
    }
    cli::PrintTable({"WORKLOAD", "STATUS", "LAST CHECK", "FAILS", "RESTARTS", "LAST ERROR"}, rows);
}

// One attempt of the configured check, now, with the check's own time limit.
void healthCheckRun(cli::Context& ctx) {
    const std::string& workload = checkedWorkload(ctx.args[0]);
    auto configs = healthd::ListConfigs("");
    // Points into the configs vector, which therefore has to outlive it. The first entry for the
    // workload wins.
    const healthd::Config* found = nullptr;
    for (const auto& c : configs) {
        if (c.Workload == workload) {
            found = &c;
            break;
        }
    }
    if (!found) {
        throw Error(fmt::format("no health check configured for {}\n  Run: zaro health configure {} --http /healthz",
                                text::quote(workload), workload));
    }
    // A copy, because Validate below works on the object itself and the list entry is only
    // reachable as const.
    healthd::Config c = *found;
    cli::print("⚡ Running {} health check for {}...\n", c.Type, cli::Bold(workload));
    if (c.Type == "tcp") {
        cli::print("  TCP connect :{}\n", c.Port);
    } else if (c.Type == "exec") {
        cli::print("  exec: {}\n", c.Target);
    } else if (c.Type == "http") {
        cli::print("  HTTP GET :{}{}\n", c.Port, c.Target);
    }
    // A file written by hand may lack what configure fills in.
    std::chrono::nanoseconds limit = c.Timeout.count() > 0 ? c.Timeout : std::chrono::nanoseconds(std::chrono::seconds(5));
    // Stays empty on success. The attempt functions report failure by throwing, and the catch
    // below turns that into this text, so an unreachable workload becomes an "unhealthy" result
    // and does not abort the command.
    std::string error;
    try {
        c.Validate();  // a file written by hand may name another host
        if (c.Type == "http") {
            // The address is looked up at check time and is not part of the stored check. Being
            // inside the try, a failed lookup also counts as unhealthy.
            std::string address = healthd::DefaultIPResolver(workload);
            // Fills the gaps of an incomplete check: with no target and port 0 the request goes to
            // port 8080 and path /healthz.
            std::string path = c.Target.empty() ? "/healthz" : c.Target;
            int64_t port = c.Port == 0 ? 8080 : c.Port;
            deploy::httpAttempt(fmt::format("http://{}{}", deploy::hostPort(address, port), path), limit);
        } else if (c.Type == "tcp") {
            deploy::tcpAttempt(healthd::DefaultIPResolver(workload), c.Port, limit);
        } else if (c.Type == "exec") {
            // Receives only the command and the time limit; unlike the other two types, no
            // workload address is looked up.
            deploy::execAttempt(c.Target, limit);
        } else {
            error = fmt::format("unknown check type {}", text::quote(c.Type));
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error.empty()) {
        cli::print("\n  {} {} is healthy\n", cli::Green("✓"), workload);
    } else {
        cli::print("\n  {} {} is unhealthy: {}\n", cli::Red("✗"), workload, error);
    }
}

}  // namespace

// Registers the group and its subcommands. Only configure defines flags here, and
// healthConfigureRun looks them up by string, so the names must stay the same in both places.
void addHealthCommands(cli::Command& root) {
    auto& group = root.add({
        .use = "health",
        .shortText = "Continuous health monitoring",
        .longText = "Configure and manage continuous health checks for Zaro workloads.\n"
                    "\n"
                    "The health daemon monitors workloads with HTTP, TCP, or exec health checks\n"
                    "and can automatically restart containers that become unhealthy.\n"
                    "\n"
                    "Unlike deploy-time health checks, the health daemon runs continuously,\n"
                    "providing ongoing monitoring and auto-remediation.",
        .example = "  zaro health configure web --http /healthz --port 8080 --interval 15s\n"
                   "  zaro health configure db --tcp --port 5432 --auto-restart\n"
                   "  zaro health configure worker --exec \"pgrep -f worker\"\n"
                   "  zaro health configure api --http /health --retries 5 --auto-restart --max-restarts 3\n"
                   "  zaro health status",
    });

    auto& configure = group.add({
        .use = "configure <workload>",
        .shortText = "Configure health check for a workload",
        .longText = "Write the health check of a workload for the health daemon. The daemon reads\n"
                    "its configuration when it starts: restart it to apply the change.",
        .example = "  zaro health configure web --http /healthz --port 8080 --interval 15s\n"
                   "  zaro health configure db --tcp --port 5432 --auto-restart\n"
                   "  zaro health configure worker --exec \"pgrep -f worker\"\n"
                   "  zaro health configure api --http /health --retries 5 --auto-restart --max-restarts 3",
        .args = cli::exactArgs(1),
        .run = healthConfigureRun,
    });
    // The type flags default to empty or false so that the run function can tell which one was
    // chosen; the rule that exactly one is set is enforced there, not by the flag parser.
    auto& f = configure.flags();
    f.String("http", 0, "", "HTTP health check path (e.g., /healthz)");
    f.Bool("tcp", 0, false, "Use TCP health check");
    f.String("exec", 0, "", "Use exec health check command");
    // The default also applies to --tcp, so a database check without --port probes 8080.
    f.Int("port", 0, 8080, "Port for HTTP/TCP checks", cli::kPortOrZero);
    // The durations are declared as strings, so their defaults pass through the same parser as
    // user input and must be valid there.
    f.String("interval", 0, "30s", "Check interval");
    f.String("timeout", 0, "5s", "Check timeout");
    f.Int("retries", 0, 3, "Consecutive failures before unhealthy", cli::kNonNegative);
    f.Bool("auto-restart", 0, false, "Auto-restart on sustained unhealthy");
    f.Int("max-restarts", 0, 0, "Max auto-restarts (0 = unlimited)", cli::kNonNegative);
    f.String("restart-delay", 0, "10s", "Delay between restart attempts");
    f.Bool("disable", 0, false, "Create disabled (won't run until enabled)");

    // The exact argument count is what lets the run function read args[0] without testing for it;
    // check and configure rely on the same rule.
    group.add({
        .use = "remove <workload>",
        .shortText = "Remove health check for a workload",
        .longText = "Delete the health check configuration of a workload.",
        .args = cli::exactArgs(1),
        .run = healthRemoveRun,
    });
    group.add({
        .use = "list",
        .aliases = {"ls"},
        .shortText = "List configured health checks",
        .longText = "List the health checks configured for the health daemon.",
        .run = healthListRun,
    });
    // The workload is optional, so healthStatusRun has to test whether an argument is there before
    // reading it.
    group.add({
        .use = "status [workload]",
        .shortText = "Show health status of monitored workloads",
        .longText = "Show the statuses the health daemon recorded, for every workload or for one.",
        .example = "  zaro health status\n  zaro health status web\n  zaro health status -o json",
        .run = healthStatusRun,
    });
    group.add({
        .use = "check <workload>",
        .shortText = "Run an immediate health check",
        .longText = "Execute a one-off health check against a configured workload.",
        .example = "  zaro health check web",
        .args = cli::exactArgs(1),
        .run = healthCheckRun,
    });
}

}  // namespace zaro::cmd
