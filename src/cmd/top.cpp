
/*
 * Prints a one-time table of the resource use of containers, VMs and compose services. topRun
 * turns the optional argument into a class filter, gathers rows from the matching collectors,
 * sorts them and adds to each its share of the host's memory. The sort flag is captured by
 * reference at registration and read when the command runs.
 */
#include "base/error.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "cmd/views.h"
#include "procview/procview.h"

namespace zaro::cmd {

namespace {

void topRun(cli::Context& ctx, const cli::Flag& sortFlag) {
    std::string filter;
    if (!ctx.args.empty()) filter = procview::filterOf(ctx.args[0]);
    procview::Host host = procview::defaultHost();
    std::vector<procview::TopEntry> rows;
    // `collect` is a template parameter, so collectors of different types fit. A class the filter
    // leaves out is not queried at all: with the filter "vm" only getTopVMs runs. The class words
    // below must match what filterOf returns.
    auto gather = [&](const char* cls, auto collect) {
        if (!filter.empty() && filter != cls) return;
        auto got = collect(host);
        rows.insert(rows.end(), got.begin(), got.end());
    };
    gather("container", procview::getTopContainers);
    gather("vm", procview::getTopVMs);
    gather("service", procview::getTopComposeServices);
    // Finding nothing is a normal result, not an error; the wording depends on whether a filter
    // narrowed the search.
    if (rows.empty()) {
        if (!filter.empty()) {
            cli::out() << "No " << filter << " workloads found.\n";
        } else {
            cli::out() << "No zaro workloads found.\n\n"
                         "Use 'zaro ps' to see all system services,\n"
                         "or 'systemd-cgtop' for system-wide cgroup usage.\n";
        }
        return;
    }
    procview::sortTopEntries(rows, sortFlag.str);
    std::int64_t total = procview::getTotalMemory(host);
    std::vector<cli::Row> lines;
    for (const auto& e : rows) {
        // The percentage is worked out from the raw figure, while the MEM column takes the entry's
        // own text.
        lines.push_back({e.Name, colorWorkloadType(e.Type), e.CPU, e.Mem, procview::memPercent(e.MemRaw, total), e.PIDs});
    }
    cli::out() << "⚡ Zaro Workload Resource Usage\n\n" << std::flush;
    cli::PrintTable({"NAME", "TYPE", "CPU", "MEM", "MEM%", "PIDS"}, lines);
    cli::out() << "\n" << rows.size() << " workload(s)\n";
}

}  // namespace

void addTopCommands(cli::Command& root) {
    auto& top = root.add({
        .use = "top [filter]",
        .shortText = "Resource usage snapshot for zaro workloads",
        .longText = "Show CPU, memory, and process counts for all zaro-managed workloads.\n"
                    "Collects data from systemd cgroup accounting properties.\n"
                    "\n"
                    "Filters:\n"
                    "  containers (con, container)   Show only containers\n"
                    "  vms (vm)                      Show only VMs\n"
                    "  services (svc, service)       Show only managed services",
        .example = "  zaro top\n"
                   "  zaro top containers\n"
                   "  zaro top vms\n"
                   "  zaro top services\n"
                   "  zaro top --sort cpu\n"
                   "  zaro top --sort mem\n"
                   "  zaro top --sort name",
    });
    const cli::Flag& sort = top.flags().String("sort", 0, "name", "Sort by: cpu, mem, name, pids");
    top.spec().run = [&sort](cli::Context& ctx) { topRun(ctx, sort); };
}

}  // namespace zaro::cmd
