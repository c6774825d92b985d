/*
 * Registers the two commands that show workload logs and platform events from the systemd journal.
 * Each function declares its flags first, then installs a run closure that reads their parsed
 * values and turns them into a journal query. Both normally end in unitctl::runJournal. The logs
 * command has a shorter path, which reads the tail of a single unit directly when no filter or
 * special form is asked for. The events command first checks that some matching unit has logged,
 * and when following it waits until one has.
 */
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/error.h"
#include "base/exec.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "unitctl/machines.h"
#include "unitctl/unitctl.h"
#include "procview/journal.h"
#include "procview/procview.h"

namespace zaro::cmd {

void addLogsCommands(cli::Command& root) {
    auto& logs = root.add({
        .use = "logs [name]",
        .shortText = "View unified logs",
        .longText = "View logs for any workload — containers, VMs, or services.\n"
                    "Auto-detects the workload type and queries the systemd journal.\n"
                    "Supports following, tail, time filters, and type filtering.",
        .example = "  zaro logs web\n"
                   "  zaro logs web -f\n"
                   "  zaro logs web --tail 100\n"
                   "  zaro logs web --since '1 hour ago'\n"
                   "  zaro logs web --type container\n"
                   "  zaro logs --all",
    });
    // The flags are kept as references because their values are not known yet. The closure below
    // reads them when the command runs, so the Flag objects must stay in place until then.
    auto& f = logs.flags();
    const cli::Flag& follow = f.Bool("follow", 'f', false, "Follow log output");
    const cli::Flag& tail = f.Int("tail", 0, 0, "Number of lines to show from end", cli::kNonNegative);
    const cli::Flag& since = f.String("since", 0, "", "Show entries since (e.g., '1 hour ago', '2024-01-01')");
    const cli::Flag& until = f.String("until", 0, "", "Show entries until");
    const cli::Flag& type = f.String("type", 0, "", "Filter by workload type (container, vm, service)");
    const cli::Flag& all = f.Bool("all", 0, false, "Show all workload logs");
    const cli::Flag& priority =
        f.String("priority", 0, "", "Filter by priority (emerg, alert, crit, err, warning, notice, info, debug)");
    const cli::Flag& json = f.Bool("json", 0, false, "Output in JSON format");
    logs.spec().run = [&](cli::Context& ctx) {
        // This also protects the args[0] below: past this line there is either a name or --all.
        if (ctx.args.empty() && !all.boolean) throw Error("specify a workload name or use --all for all logs");
        // JSON can be asked for by this command's own flag or by the global output format; from
        // here on the two count as the same.
        procview::LogsOptions o{.follow = follow.boolean,
                                .tail = tail.integer,
                                .since = since.str,
                                .until = until.str,
                                .type = type.str,
                                .priority = priority.str,
                                .all = all.boolean,
                                .json = json.boolean || cli::globals().outputFormat == "json"};
        std::vector<std::string> units;
        // With --all the list stays empty, and a name given as well is not looked up. Otherwise it
        // holds exactly one unit, found from the name and the type filter.
        if (!o.all) units = {procview::detectWorkloadUnit(ctx.args[0], o.type, unitctl::unitActiveStates)};
        // The last lines of one unit are read here; following, filters and
        // the other forms are journalctl's.
        bool plain = !o.all && !o.follow && o.since.empty() && o.until.empty() && o.priority.empty() && !o.json;
        // A plain request rules out --all, so units[0] exists. The type filter does not count
        // against it, having already been used to find the unit. A tail of 0, the default, asks
        // for 50 lines, while --tail 100 asks for 100. An empty result is not an error and falls
        // through to the journal run below.
        if (plain) {
            if (auto out = procview::journalTail(units[0], o.tail > 0 ? o.tail : 50)) {
                cli::writeData(*out);
                return;
            }
        }
        unitctl::runJournal(procview::logsArgs(units, o));
    };
}

// Follows by default, unlike logs, so a bare call keeps running until it is stopped.
void addEventsCommands(cli::Command& root) {
    auto& events = root.add({
        .use = "events",
        .shortText = "Stream events from zaro workloads",
        .longText = "Stream events from the Zaro platform via the systemd journal.\n"
                    "Shows real-time events for container lifecycle, VM state changes,\n"
                    "service failures, compose stacks, and task executions.\n"
                    "\n"
                    "Events are filtered to zaro-managed units only.",
        .example = "  zaro events\n"
                   "  zaro events --no-follow\n"
                   "  zaro events --type container\n"
                   "  zaro events --type vm\n"
                   "  zaro events --type service\n"
                   "  zaro events --type task\n"
                   "  zaro events --since '1 hour ago'\n"
                   "  zaro events --since '2024-01-01'",
    });
    auto& f = events.flags();
    const cli::Flag& type = f.String("type", 0, "", "Filter by type: container, vm, service, task");
    const cli::Flag& since = f.String("since", 0, "", "Show events since (e.g., '1 hour ago', '2024-01-01')");
    const cli::Flag& follow = f.Bool("follow", 'f', true, "Follow event stream (use --no-follow to disable)");
    events.spec().run = [&](cli::Context&) {
        // Built once and used both for the match test and for the final run, so the wait looks for
        // the same units that are shown afterwards.
        auto args = procview::eventsArgs(type.str, since.str, follow.boolean);
        // Flushed at once, because the wait below may last a long time and the user should see
        // that the command is running. Without following there is no heading.
        if (follow.boolean) {
            cli::out() << "⚡ Streaming " << (type.str.empty() ? std::string("all zaro") : type.str)
                      << " events (Ctrl+C to stop)...\n\n"
                      << std::flush;
        }
        // No unit of the kind has logged yet (a fresh host): nothing to show,
        // or, when following, wait for the first one.
        auto host = procview::defaultHost();
        if (!procview::journalUnitsMatch(host, args)) {
            if (!follow.boolean) {
                cli::out() << "-- No entries --\n";
                return;
            }
            // Sleeps before testing, since the test has just failed. The loop has no time limit:
            // it looks again every two seconds until a unit matches or the user interrupts.
            do {
                std::this_thread::sleep_for(std::chrono::seconds(2));
            } while (!procview::journalUnitsMatch(host, args));
        }
        unitctl::runJournal(args);
    };
}

}  // namespace zaro::cmd
