
/*
 * Shows containers, VMs and services in one listing and carries out kill, stop, start, restart and
 * inspect on a workload picked by name. For the listing, psRun collects rows class by class from
 * procview, then prints them as JSON, YAML or a table. For an action, psManage first finds which
 * type the name belongs to, has procview plan a step for that type, then runs the step.
 * addPsCommands registers both paths; its handlers keep references to the registered flags and
 * read them only when the command runs.
 */
#include "base/error.h"
#include "base/exec.h"
#include "base/text.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "cmd/views.h"
#include "procview/procview.h"

namespace zaro::cmd {

namespace {


void printWorkloadTable(const std::vector<procview::Workload>& rows) {
    std::vector<cli::Row> lines;
    for (const auto& w : rows) {
        // A VM's name is its directory's, any text: escaped before the table
        // lets its own colour codes through.
        lines.push_back({text::escapeControls(w.Name), colorWorkloadType(w.Type), cli::ColorStatus(w.Status), w.CPU,
                         w.Mem, w.PID, w.Uptime});
    }
    cli::PrintTable({"NAME", "TYPE", "STATUS", "CPU%", "MEM", "PID", "UPTIME"}, lines);
}

// The optional first argument narrows the listing. filterOf must turn it into "container", "vm" or
// "service", because gather compares it with those words as plain text; an empty filter lets all
// three collectors run.
void psRun(cli::Context& ctx, const cli::Flag& allFlag) {
    bool all = allFlag.boolean;
    std::string filter;
    if (!ctx.args.empty()) filter = procview::filterOf(ctx.args[0]);
    procview::Host host = procview::defaultHost();
    std::vector<procview::Workload> rows;
    // A collector of another class is skipped before it is called, not filtered afterwards: with
    // the filter "vm", neither the container nor the service collector runs.
    auto gather = [&](const char* cls, auto collect) {
        if (!filter.empty() && filter != cls) return;
        auto got = collect(host, all);
        rows.insert(rows.end(), got.begin(), got.end());
    };
    // Rows are appended and not sorted here, so the order of these calls is the order of the
    // listing.
    gather("container", procview::getContainerWorkloads);
    gather("vm", procview::getVMWorkloads);
    gather("service", procview::getServiceWorkloads);
    if (rows.empty()) {
        if (!filter.empty()) {
            cli::out() << "No " << filter << " workloads found.\n";
        } else {
            cli::out() << "No workloads found.\n";
        }
        return;
    }
    // Any format other than "json" or "yaml" falls through to the table.
    const std::string& format = cli::globals().outputFormat;
    if (format == "json") {
        cli::PrintJSON(procview::workloadsValue(rows));
    } else if (format == "yaml") {
        cli::PrintYAML(procview::workloadsValue(rows));
    } else {
        printWorkloadTable(rows);
    }
}

void psManage(const std::string& name, const std::string& action, const std::string& signal) {
    procview::checkActionName(name);
    procview::Host host = procview::defaultHost();
    std::string type = procview::resolveWorkloadType(host, name);
    // An empty type means that no workload has this name. It must be caught before planAction,
    // which chooses the step by type.
    if (type.empty()) {
        if (action == "kill")
            throw Error("workload " + text::quote(name) + " not found. Use 'zaro ps --all' to see all workloads");
        throw Error("workload " + text::quote(name) + " not found");
    }
    procview::ActionStep step = procview::planAction(type, name, action, signal);
    // Flushed so the message is out before the action starts, however long that takes.
    cli::out() << step.message << std::flush;
    auto r = procview::runAction(step);
    // A step marked ignoreError lets the command succeed even when the action failed. Otherwise
    // the failure text becomes the command's error, which relies on it being set whenever ok() is
    // false.
    if (!r.ok() && !step.ignoreError) throw Error(*r.error);
}

// Adds one action as a subcommand of ps. Only "kill" gets a --signal flag; the other actions pass
// an empty signal to psManage. `verb` goes into the example text only.
void addAction(cli::Command& ps, const char* action, const char* shortText, const char* longText,
               const char* verb) {
    auto& c = ps.add({.use = std::string(action) + " [name]",
                      .shortText = shortText,
                      .longText = longText,
                      .example = std::string("  zaro ps ") + verb + " web",
                      .args = cli::exactArgs(1)});
    if (std::string(action) == "kill") {
        const cli::Flag& sig = c.flags().String("signal", 's', "SIGKILL", "Signal to send (default: SIGKILL)");
        // Captures the flag by reference because its value is read when the command runs, after
        // registration; the flag object therefore has to stay in place as long as the command
        // does.
        c.spec().run = [&sig](cli::Context& ctx) { psManage(ctx.args[0], "kill", sig.str); };
    } else {
        // Copied into the lambda by value, since this local is gone by the time the command runs.
        std::string a = action;
        c.spec().run = [a](cli::Context& ctx) { psManage(ctx.args[0], a, ""); };
    }
}

}  // namespace

// An unknown type comes back as plain, uncoloured text instead of failing.
cli::Styled colorWorkloadType(const std::string& type) {
    if (type == "vm") return cli::Blue(type);
    if (type == "container") return cli::Cyan(type);
    if (type == "service") return cli::Dim(type);
    return type;
}

void addPsCommands(cli::Command& root) {
    auto& ps = root.add({
        .use = "ps [filter]",
        .aliases = {"processes"},
        .shortText = "List all running workloads",
        .longText = "Show all running workloads — containers, VMs, and services — in one unified view.\n"
                    "\n"
                    "Every workload has a human-readable name, type, status, resource usage, and uptime.\n"
                    "No more truncated container IDs. No more guessing which process belongs to which service.\n"
                    "\n"
                    "Filters:\n"
                    "  containers (con, container)   Show only containers\n"
                    "  vms (vm)                      Show only VMs\n"
                    "  services (svc, service)       Show only services",
        .example = "  zaro ps\n"
                   "  zaro ps --all\n"
                   "  zaro ps containers\n"
                   "  zaro ps vms\n"
                   "  zaro ps services\n"
                   "  zaro ps -o json\n"
                   "  zaro ps -o yaml",
    });
    const cli::Flag& all = ps.flags().Bool("all", 0, false, "Show all workloads (including stopped)");
    ps.spec().run = [&all](cli::Context& ctx) { psRun(ctx, all); };
    addAction(ps, "kill", "Kill a workload by name", "Send SIGKILL to a workload. Works for containers, VMs, and services.",
              "kill");
    addAction(ps, "stop", "Stop a workload by name",
              "Gracefully stop a workload. Works for containers, VMs, and services.", "stop");
    addAction(ps, "start", "Start a workload by name",
              "Start a stopped workload. Works for containers, VMs, and services.", "start");
    addAction(ps, "restart", "Restart a workload by name",
              "Restart a workload. Works for containers, VMs, and services.", "restart");
    addAction(ps, "inspect", "Inspect a workload by name",
              "Show detailed information about a workload. Auto-detects workload type.", "inspect");
}

}  // namespace zaro::cmd
