#include <algorithm>

#include "base/error.h"
#include "base/exec.h"
#include "base/text.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "unitctl/unitctl.h"

namespace zaro::cmd {

namespace {

const char* const kDaemonUnit = "zarod.service";

// Runs one systemctl verb on the daemon unit, reporting its output on failure.
cli::RunFn daemonControl(const char* verb, const char* before, const char* failure, const char* after) {
    return [=](cli::Context&) {
        cli::out() << before << "\n" << std::flush;
        auto r = unitctl::unitVerb(verb, kDaemonUnit);
        if (!r.ok()) throw Error(std::string(failure) + ": " + exec::RunFailure(r));
        cli::out() << after << "\n";
    };
}

// Whether `systemctl is-active` ran to its end and answered with a unit
// state ("failed", "activating", ...), not with an error of its own.
bool isStateWord(const exec::RunResult& r, const std::string& out) {
    if (!r.error || r.end != exec::RunEnd::Exited || out.empty()) return false;
    return std::all_of(out.begin(), out.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

void daemonStatus(cli::Context&) {
    auto active = unitctl::unitVerb("is-active", kDaemonUnit);
    if (active.ok()) {
        auto r = unitctl::statusAttached(kDaemonUnit);
        if (!r.ok()) throw Error(*r.error);
        return;
    }
    const std::string& out = active.output;
    // systemctl answers "inactive" for a unit it has never heard of too; the
    // load state tells a missing unit from a stopped one.
    bool missing = text::contains(out, "could not be found") || text::contains(out, "not-found");
    if (!missing && out == "inactive") {
        auto load = unitctl::showValue(kDaemonUnit, "LoadState");
        missing = load.ok() && load.output == "not-found";
    }
    if (missing) {
        cli::out() << "Zaro daemon (" << kDaemonUnit << ") is not installed.\n"
                  << "Install with: sudo cp configs/zarod.service /etc/systemd/system/ && sudo systemctl "
                     "daemon-reload\n";
    } else if (out == "inactive") {
        cli::out() << "Zaro daemon (" << kDaemonUnit << ") is installed but not running.\n"
                  << "Start with: zaro daemon start\n";
    } else if (isStateWord(active, out)) {
        cli::out() << "Zaro daemon status: " << out << "\n";
    } else {
        // systemctl did not run, or could not ask systemd: no state was read.
        throw Error(std::string("cannot read the state of ") + kDaemonUnit + ": " + exec::RunFailure(active));
    }
}

}  // namespace

void addDaemonCommands(cli::Command& root) {
    auto& group = root.add({
        .use = "daemon",
        .shortText = "Manage the Zaro daemon",
        .longText = "Manage the Zaro platform daemon (zarod).\n\n"
                    "The daemon manages workload lifecycle, networking, storage,\n"
                    "and provides the REST API for the Merrowind UI and CLI.",
        .example = "  zaro daemon status\n  zaro daemon start\n  zaro daemon restart\n  zaro daemon config",
    });
    group.add({.use = "start",
               .shortText = "Start the Zaro daemon",
               .run = daemonControl("start", "Starting Zaro daemon (zarod)...", "failed to start daemon",
                              "Zaro daemon started.")});
    group.add({.use = "stop",
               .shortText = "Stop the Zaro daemon",
               .run = daemonControl("stop", "Stopping Zaro daemon (zarod)...", "failed to stop daemon",
                              "Zaro daemon stopped.")});
    group.add({.use = "restart",
               .shortText = "Restart the Zaro daemon",
               .run = daemonControl("restart", "Restarting Zaro daemon (zarod)...", "failed to restart daemon",
                              "Zaro daemon restarted.")});
    group.add({.use = "status", .shortText = "Show Zaro daemon status", .run = daemonStatus});
    // A reload restarts the unit: the daemon re-reads its configuration only at start.
    group.add({.use = "reload",
               .shortText = "Reload Zaro daemon configuration",
               .run = daemonControl("restart", "Reloading Zaro daemon configuration...", "failed to reload daemon",
                              "Zaro daemon configuration reloaded.")});
    group.add({.use = "config",
               .shortText = "Show daemon configuration",
               .run =
                   [](cli::Context&) {
                       auto r = unitctl::catAttached(kDaemonUnit);
                       if (!r.ok()) throw Error(*r.error);
                   }});
}

}  // namespace zaro::cmd
