// The `tune` group: profiles, kernel parameters, CPU, memory, I/O and network
// tuning of the host and of workload cgroups.

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "tune/tune.h"

namespace zaro::cmd {

namespace {

// Marks a failed step in handlers that report it and carry on with the next one.
cli::Styled cross() { return cli::Red("✗"); }

// An attached child writes to the terminal directly: what we printed goes first.
void flushOut() { cli::out().flush(); }

// For children whose output has already gone to the user, so the exception carries the run error
// alone. It relies on a failed result having `error` set.
void checkAttached(const exec::RunResult& r) {
    if (!r.ok()) throw Error(*r.error);
}

// Reports a refused property as a line and does not throw, so the remaining properties of a
// profile are still tried. The outcome is not returned, and so is not part of the totals that
// profileApply prints.
void applyCgroupProperty(const std::string& unit, const std::string& property, const std::string& value) {
    auto r = tune::setUnitProperty(unit, property, value);
    if (r.ok()) {
        cli::print("  {}  {}={} on {}\n", cli::checkMark(), property, value, unit);
    } else {
        cli::print("  {}  {}={} on {}: {}\n", cross(), property, value, unit, exec::RunFailure(r));
    }
}

void tuneProfileList(cli::Context&) {
    cli::out() << "Available tuning profiles:\n\n";
    for (const std::string& name : tune::tuneProfileOrder()) {
        // The order comes from a separate list of names. A name in that list without an entry in
        // the map makes `at` throw, so the two must be kept in step.
        const auto& p = tune::tuneProfiles().at(name);
        cli::out() << "  " << cli::padRight(cli::Bold(p.Name), 22) << " " << p.Description << "\n";
    }
}

void tuneProfileShow(cli::Context& ctx) {
    const auto& p = tune::findProfile(ctx.args[0]);
    cli::out() << "Profile: " << cli::Bold(p.Name) << "\n";
    cli::out() << "Description: " << p.Description << "\n\n";
    cli::out() << "Sysctl settings:\n";
    for (const auto& [key, value] : p.Sysctls) cli::out() << "  " << text::padRight(key, 45) << " = " << value << "\n";
}

// Works in two stages: the profile's sysctls for the whole host, then, if a workload was named,
// its cgroup properties on that unit. A failed write is printed and counted, and the loop goes on:
// of five keys with one refused, the last line reports 4 applied and 1 failed.
void profileApply(cli::Context& ctx) {
    const auto& p = tune::findProfile(ctx.args[0]);
    const std::string& workload = ctx.str("workload");
    // The workload's name is checked before anything changes.
    std::string unit;
    if (!workload.empty()) unit = tune::resolveWorkloadUnit(workload);
    cli::out() << "Applying profile: " << cli::Bold(p.Name) << "\n\n";
    int applied = 0, failed = 0;
    // One deadline for every write: a sysctl that never answers costs
    // seconds in all, not a time limit per key.
    const tune::Deadline deadline = tune::sysctlDeadline();
    for (const auto& [key, value] : p.Sysctls) {
        auto r = tune::sysctlWrite(key, value, deadline);
        if (r.ok()) {
            cli::print("  {}  {} = {}\n", cli::checkMark(), text::padRight(key, 45), value);
            ++applied;
        } else {
            // Trimmed so that a trailing newline in the output does not push the closing
            // parenthesis onto the next line.
            cli::print("  {}  {} = {}  ({})\n", cross(), text::padRight(key, 45), value,
                       text::trimSpace(r.output));
            ++failed;
        }
    }
    if (!workload.empty()) {
        cli::out() << "\nApplying cgroup limits to workload: " << workload << "\n";
        for (const auto& [prop, value] : tune::profileCgroupProperties(ctx.args[0])) applyCgroupProperty(unit, prop, value);
    }
    cli::print("\nProfile {} applied: {} settings applied, {} failed.\n", cli::Bold(p.Name), applied,
               failed);
}

// Without a filter sysctl writes straight to the terminal. With one, its output is captured and
// matched line by line.
void sysctlList(cli::Context& ctx) {
    const std::string& filter = ctx.str("filter");
    if (filter.empty()) {
        flushOut();
        checkAttached(tune::sysctlAllAttached());
        return;
    }
    auto r = tune::sysctlAll();
    if (!r.ok()) throw Error("failed to list sysctl: " + exec::RunFailure(r));
    for (const std::string& line : text::split(r.output, "\n")) {
        // The whole line is searched, value included: the filter "10" also finds `vm.swappiness =
        // 10`.
        if (text::contains(line, filter)) cli::print("{}\n", line);
    }
}

void sysctlGet(cli::Context& ctx) {
    tune::checkSysctlKey(ctx.args[0]);
    flushOut();
    checkAttached(tune::sysctlShow(ctx.args[0], cli::out(), cli::err()));
}

void sysctlSet(cli::Context& ctx) {
    const std::string& key = ctx.args[0];
    const std::string& value = ctx.args[1];
    // Checked before sysctl runs or the persistence file sees them: a newline
    // in the value would add a line read at boot.
    tune::checkSysctlKey(key);
    tune::checkSysctlValue(key, value);
    // The running kernel is changed first. If it refuses the value, the throw below keeps that
    // value out of the persistence file.
    auto r = tune::sysctlWrite(key, value);
    if (!r.ok()) throw Error("failed to set sysctl: " + exec::RunFailure(r));
    cli::out() << r.output << "\n";
    if (!ctx.boolean("persist")) return;
    // The live value has already changed at this point, so a failure to save it is a warning and
    // not a failed command.
    try {
        tune::persistSysctl(tune::kPersistFile, key, value);
    } catch (const std::exception& e) {
        cli::out() << "Warning: could not persist to " << tune::kPersistFile << ": " << e.what() << "\n";
        return;
    }
    cli::out() << "Persisted to " << tune::kPersistFile << "\n";
}

// An overview that leaves out what the host lacks: a sysctl that cannot be read loses its row, and
// a missing governor file gets a note in place of an error.
void tuneShow(cli::Context&) {
    cli::out() << cli::Bold("=== Zaro Tuning Overview ===") << "\n\n";
    auto gov = fs::readFileCappedIfExists(tune::kGovernorFile, fs::kMaxKernelFile);
    if (gov) {
        cli::print("CPU Governor:    {}\n", text::trimSpace(*gov));
    } else {
        cli::out() << "CPU Governor:    unavailable (no cpufreq)\n";
    }
    // The labels carry their own padding: each is 17 characters wide, like "CPU Governor:    "
    // above, so the values line up. A new label needs the same width.
    static const std::pair<const char*, const char*> kRows[] = {
        {"vm.swappiness", "Swappiness:      "},   {"net.ipv4.ip_forward", "IP Forwarding:   "},
        {"vm.overcommit_memory", "Overcommit:      "}, {"fs.file-max", "Max Open Files:  "},
        {"net.core.somaxconn", "Somaxconn:       "},
    };
    // Created once, outside the loop, so that the rows share one time budget.
    const tune::Deadline deadline = tune::sysctlDeadline();
    for (const auto& [key, label] : kRows) {
        // The two tests below are separate because a failure that is not a timeout, such as an
        // unknown key, just skips its row, while a timeout ends the loop.
        auto r = tune::sysctlValue(key, deadline);
        if (r.ok()) cli::print("{}{}\n", label, r.output);
        if (exec::TimedOut(r)) {
            // The rows left would each wait as long again.
            cli::out() << "sysctl not answering (" << *r.error << ")\n";
            break;
        }
    }
}

// Without an argument reads the governor, with one sets it.
void cpuGovernor(cli::Context& ctx) {
    if (ctx.args.empty()) {
        std::string gov;
        // The current governor is what was asked for, so failing to read it is an error. The list
        // of available ones further down is extra and is left out if its file does not exist.
        try {
            gov = fs::readFileCapped(tune::kGovernorFile, fs::kMaxKernelFile);
        } catch (const std::exception& e) {
            throw Error(std::string("could not read CPU governor: ") + e.what() + " (cpufreq may not be available)");
        }
        cli::out() << "Current CPU governor: " << text::trimSpace(gov) << "\n";
        if (auto avail = fs::readFileCappedIfExists(tune::kAvailableGovernorsFile, fs::kMaxKernelFile)) {
            cli::out() << "Available governors: " << text::trimSpace(*avail) << "\n";
        }
        return;
    }
    const std::string& governor = ctx.args[0];
    // Returns how many CPUs took the governor. Zero is a failure, but a part is enough: if 6 of 8
    // CPUs accept it, the command succeeds and reports 6.
    int n = tune::setGovernor(tune::kCPUDir, governor);
    if (n == 0) throw Error("failed to set governor on any CPU (cpufreq may not be available)");
    cli::out() << fmt::format("CPU governor set to '{}' on {} CPUs.\n", governor, n);
}

// /proc/meminfo is read once and serves both the memory rows and the huge page rows, so they show
// the same moment. The sysctl rows between them are queried one by one.
void memoryShow(cli::Context&) {
    cli::out() << cli::Bold("=== Memory Settings ===") << "\n\n";
    std::map<std::string, std::string> info = withContext("cannot read /proc/meminfo", [&] {
        return tune::readMeminfoFields(tune::kMeminfo);
    });
    // Gives an empty string for a missing field, so its row still appears with the label alone.
    auto field = [&](const char* name) {
        auto it = info.find(name);
        return it == info.end() ? std::string() : it->second;
    };
    static const std::pair<const char*, const char*> kMemRows[] = {
        {"Total Memory:", "MemTotal"}, {"Available Memory:", "MemAvailable"}, {"Free Memory:", "MemFree"},
        {"Buffers:", "Buffers"},       {"Cached:", "Cached"},
    };
    for (const auto& [label, name] : kMemRows) cli::print("  {} {}\n", text::padRight(label, 25), field(name));
    cli::out() << "\n";
    // The third item is put after the value: a vm.dirty_ratio of 20 prints as "20%". Swappiness is
    // not a percentage and has an empty suffix.
    static const std::tuple<const char*, const char*, const char*> kVmRows[] = {
        {"vm.swappiness", "Swappiness:", ""},
        {"vm.dirty_ratio", "Dirty Ratio:", "%"},
        {"vm.dirty_background_ratio", "Dirty BG Ratio:", "%"},
    };
    const tune::Deadline deadline = tune::sysctlDeadline();
    for (const auto& [key, label, suffix] : kVmRows) {
        auto r = tune::sysctlValue(key, deadline);
        if (r.ok()) cli::print("  {} {}{}\n", text::padRight(label, 25), r.output, suffix);
    }
    cli::out() << "\n  " << cli::Bold("Hugepages:") << "\n";
    static const std::pair<const char*, const char*> kHugeRows[] = {
        {"HugePages_Total", "Total:"}, {"HugePages_Free", "Free:"}, {"Hugepagesize", "Page Size:"}};
    // Unlike the memory rows, a field that is not there gets no row: a kernel built without huge
    // pages has none of these lines.
    for (const auto& [name, label] : kHugeRows) {
        auto it = info.find(name);
        if (it != info.end()) cli::print("    {} {}\n", text::padRight(label, 23), it->second);
    }
}

// Sets a single property, so a refusal ends the command with an error, unlike the limits of a
// profile.
void memoryLimit(cli::Context& ctx) {
    const std::string& max = ctx.str("max");
    // Tested here and not marked as required, so the message can show an example value.
    if (max.empty()) throw Error("--max is required (e.g., --max 2G)");
    const std::string& workload = ctx.args[0];
    std::string unit = tune::resolveWorkloadUnit(workload);
    cli::out() << fmt::format("Setting memory limit for {} ({}): MemoryMax={}\n", workload, unit, max);
    // The value is handed on as typed. systemd counts memory suffixes in steps of 1024, so 2G
    // stands for 2147483648 bytes.
    auto r = tune::setUnitProperty(unit, "MemoryMax", max);
    if (!r.ok()) throw Error("failed to set memory limit: " + exec::RunFailure(r));
    cli::print("  {}  MemoryMax={} applied to {}\n", cli::checkMark(), max, unit);
}

// Without `--enable` this just reports the current count and ignores the size and count flags.
// With it, the page size decides where the count is written: to vm.nr_hugepages for the kernel's
// default size, or to that size's own file in sysfs.
void memoryHugepages(cli::Context& ctx) {
    if (!ctx.boolean("enable")) {
        auto r = tune::sysctlValue("vm.nr_hugepages");
        if (r.ok()) cli::out() << "Current hugepages count: " << r.output << "\n";
        return;
    }
    int64_t count = ctx.integer("count");
    // The flag defaults to 0, so this catches a missing count; an explicit 0 is refused in the
    // same way.
    if (count <= 0) throw Error("--count is required when --enable is set");
    // An empty `--size ""` is treated like the flag's own default.
    std::string size = ctx.str("size").empty() ? "2M" : ctx.str("size");
    // The result is in the unit of the Hugepagesize line in /proc/meminfo, so the two can be
    // compared: 2M is 2048 kB and 1G is 1048576 kB.
    auto kb = tune::hugepageSizeKB(size);
    if (!kb) throw Error("invalid --size " + text::quote(size) + " (e.g., 2M, 1G)");
    cli::out() << fmt::format("Configuring hugepages: size={} count={}\n", size, count);
    // Stays empty when the default size cannot be found; the request then takes the sysfs branch
    // whatever its size.
    std::optional<long long> defaultKB;
    try {
        defaultKB = tune::defaultHugepageKB(tune::readMeminfoFields(tune::kMeminfo));
    } catch (const std::exception&) {
        // No default huge page size in /proc/meminfo: the report leaves it out.
    }
    // With a default of 2048 kB, `--size 2M --count 512` writes 512 to vm.nr_hugepages, which asks
    // for 1 GiB. `--size 1G` does not match and goes to the sysfs branch.
    if (defaultKB && *defaultKB == *kb) {
        // vm.nr_hugepages counts pages of the kernel's default size only.
        auto r = tune::sysctlWrite("vm.nr_hugepages", std::to_string(count));
        if (!r.ok()) throw Error("failed to set hugepages: " + exec::RunFailure(r));
        cli::print("  {}  {}={}\n", cli::checkMark(), "vm.nr_hugepages", count);
    } else {
        // Other sizes have a count of their own in sysfs.
        std::string file = tune::hugepageCountFile(tune::kHugepagesDir, *kb);
        // The kernel provides a count file for the page sizes it supports. Testing for it first
        // gives a message that names the size, not a bare write error.
        if (!fs::exists(file)) {
            throw Error(fmt::format("failed to set hugepages: the kernel offers no {} pages ({} not found)", size, file));
        }
        withContext("failed to set hugepages", [&] { tune::writeExisting(file, std::to_string(count)); });
        cli::print("  {}  {}={}\n", cli::checkMark(), file, count);
    }
    // Repeats the request; the count is not read back from the kernel.
    cli::out() << fmt::format("Hugepages configured: {} × {}\n", count, size);
}

// Lists the block devices that have a scheduler file. A directory that cannot be opened leaves the
// list empty and ends in the same message as a host without such devices.
void ioShow(cli::Context&) {
    cli::out() << cli::Bold("=== I/O Schedulers ===") << "\n\n";
    std::vector<cli::Row> rows;
    std::vector<std::string> devices;
    if (UniqueDir d = UniqueDir::open(tune::kBlockDir)) {
        while (struct dirent* e = ::readdir(d.get())) {
            std::string n = e->d_name;
            if (n != "." && n != "..") devices.push_back(n);
        }
    }
    // readdir returns names in no set order, so they are sorted to keep the table the same from
    // run to run.
    std::sort(devices.begin(), devices.end());
    bool any = false;
    for (const std::string& dev : devices) {
        std::string file = std::string(tune::kBlockDir) + "/" + dev + "/queue/scheduler";
        if (!fs::exists(file)) continue;
        // Set before the read, and so not the same as having a row: a device whose file vanishes
        // between the test and the read still counts as found.
        any = true;
        auto content = fs::readFileCappedIfExists(file, fs::kMaxKernelFile);
        if (!content) continue;
        // The kernel lists the schedulers on one line with the active one in brackets: for `none
        // [mq-deadline] kyber` the active one is mq-deadline.
        auto info = tune::parseScheduler(*content);
        rows.push_back({dev, cli::Green(info.active), text::join(info.available, ", ")});
    }
    if (!any) {
        cli::out() << "No block devices with scheduler support found.\n";
        return;
    }
    cli::PrintTable({"DEVICE", "SCHEDULER", "AVAILABLE"}, rows);
}

void ioScheduler(cli::Context& ctx) {
    const std::string& scheduler = ctx.str("scheduler");
    if (scheduler.empty()) throw Error("--scheduler is required (e.g., --scheduler mq-deadline)");
    const std::string& device = ctx.args[0];
    // One component: nothing but /sys/block/<device>/queue/scheduler is written.
    if (!fs::safeComponent(device)) throw Error("invalid device name " + text::quote(device));
    std::string file = std::string(tune::kBlockDir) + "/" + device + "/queue/scheduler";
    // Tested after the name check, so the path is known to lie within one device's directory. The
    // test covers both an unknown device and one without a scheduler.
    if (!fs::exists(file)) throw Error(fmt::format("device {} not found or has no scheduler support", device));
    // The scheduler's name is not checked here: the kernel refuses the write if it does not know
    // the name, and that error reaches the user with the device named. The message is passed as a
    // callable because it is built from the device name.
    withContext([&] { return "failed to set scheduler for " + device; }, [&] { tune::writeExisting(file, scheduler); });
    cli::print("  {}  I/O scheduler for {} set to {}\n", cli::checkMark(), device, scheduler);
}

// Either limit may be given alone. The two are set independently: if one is refused, that is
// printed and the other is still tried.
void ioLimit(cli::Context& ctx) {
    const std::string& readBps = ctx.str("read-bps");
    const std::string& writeBps = ctx.str("write-bps");
    if (readBps.empty() && writeBps.empty()) throw Error("at least one of --read-bps or --write-bps is required");
    const std::string& workload = ctx.args[0];
    std::string unit = tune::resolveWorkloadUnit(workload);
    cli::out() << fmt::format("Setting I/O limits for {} ({})\n", workload, unit);
    for (const auto& [prop, value] : {std::pair{"IOReadBandwidthMax", readBps}, std::pair{"IOWriteBandwidthMax", writeBps}}) {
        if (value.empty()) continue;
        // systemd expects a path before the limit and applies it to the block device behind that
        // path's file system. With `/` that is the device holding the root file system. 100M
        // becomes "/ 100M", and as bandwidth suffixes count in steps of 1000, that is 100000000
        // bytes per second.
        auto r = tune::setUnitProperty(unit, prop, "/ " + value);
        if (r.ok()) {
            cli::print("  {}  {}={}\n", cli::checkMark(), prop, value);
        } else {
            cli::print("  {}  {}: {}\n", cross(), prop, exec::RunFailure(r));
        }
    }
}

// Prints the network sysctls, then the offload state of one interface. A key that cannot be read
// is left out.
void netShow(cli::Context&) {
    cli::out() << cli::Bold("=== Network Tuning ===") << "\n\n  Buffer & Connection Settings:\n";
    static const std::pair<const char*, const char*> kRows[] = {
        {"net.core.rmem_max", "Receive buffer max"},
        {"net.core.wmem_max", "Send buffer max"},
        {"net.core.rmem_default", "Receive buffer default"},
        {"net.core.wmem_default", "Send buffer default"},
        {"net.ipv4.tcp_rmem", "TCP receive buffer (min/default/max)"},
        {"net.ipv4.tcp_wmem", "TCP send buffer (min/default/max)"},
        {"net.core.somaxconn", "Max socket backlog"},
        {"net.ipv4.tcp_max_syn_backlog", "TCP SYN backlog"},
        {"net.ipv4.tcp_tw_reuse", "TCP TIME-WAIT reuse"},
        {"net.core.netdev_max_backlog", "Network device backlog"},
        {"net.ipv4.tcp_fastopen", "TCP Fast Open"},
    };
    const tune::Deadline deadline = tune::sysctlDeadline();
    for (const auto& [key, label] : kRows) {
        auto r = tune::sysctlValue(key, deadline);
        if (r.ok()) cli::out() << "    " << text::padRight(std::string(label) + ":", 40) << " " << r.output << "\n";
    }
    cli::out() << "\n  Offloading Status:\n";
    // The answer pairs an interface name with the text reported for it. Without one, the section
    // ends after its heading, and that is not an error.
    auto answer = tune::firstOffloadAnswer(tune::kNetClassDir);
    if (!answer) return;
    static const char* const kFeatures[] = {"tcp-segmentation-offload", "generic-receive-offload",
                                           "generic-segmentation-offload"};
    for (const std::string& raw : text::split(answer->second, "\n")) {
        // Trimmed first, because the comparison below looks at the start of the line and an
        // indented feature would not match.
        std::string line = text::trimSpace(raw);
        for (const char* feature : kFeatures) {
            // The colon is part of the prefix, so a longer feature name that begins the same way
            // does not match. For `generic-receive-offload: on` the rest of the line is " on",
            // printed with its leading space.
            std::string prefix = std::string(feature) + ":";
            if (!text::startsWith(line, prefix)) continue;
            cli::out() << "    " << text::padRight(answer->first + ":", 15) << " " << text::padRight(feature, 35) << " "
                      << line.substr(prefix.size()) << "\n";
        }
    }
}

// Goes through the pair twice: both values are checked before the first is written, so a bad
// `--wmem-max` cannot leave rmem_max already changed.
void netBuffers(cli::Context& ctx) {
    const std::string& rmem = ctx.str("rmem-max");
    const std::string& wmem = ctx.str("wmem-max");
    if (rmem.empty() && wmem.empty()) throw Error("at least one of --rmem-max or --wmem-max is required");
    for (const auto& [key, value] : {std::pair{"net.core.rmem_max", rmem}, std::pair{"net.core.wmem_max", wmem}}) {
        if (!value.empty()) tune::checkSysctlValue(key, value);
    }
    // From here a failure is printed and not thrown, so one refused key does not stop the other.
    // Unlike sysctlSet, nothing is saved to the persistence file.
    for (const auto& [key, value] : {std::pair{"net.core.rmem_max", rmem}, std::pair{"net.core.wmem_max", wmem}}) {
        if (value.empty()) continue;
        auto r = tune::sysctlWrite(key, value);
        if (r.ok()) {
            cli::print("  {}  {}={}\n", cli::checkMark(), key, value);
        } else {
            cli::print("  {}  {}: {}\n", cross(), key, exec::RunFailure(r));
        }
    }
}

}  // namespace

// Builds the command tree for the handlers above. They fetch their flags through ctx by name, so a
// flag renamed here must be renamed in its handler too; the compiler does not link the two.
void addTuneCommands(cli::Command& root) {
    auto& tune = root.add({
        .use = "tune",
        .shortText = "Performance tuning",
        .longText = "Performance tuning for the Linux platform.\n"
                    "Manage sysctl parameters, CPU governors, memory policies,\n"
                    "I/O schedulers, and network tuning.",
    });

    auto& profile = tune.add({.use = "profile", .shortText = "Manage tuning profiles"});
    profile.add({.use = "list", .shortText = "List available tuning profiles", .run = tuneProfileList});
    profile.add({.use = "show [profile]",
                 .shortText = "Show a profile's settings without applying",
                 .args = cli::exactArgs(1),
                 .run = tuneProfileShow});
    auto& apply = profile.add({.use = "apply [profile]",
                               .shortText = "Apply a tuning profile",
                               .args = cli::exactArgs(1),
                               .run = profileApply});
    // The empty default is how profileApply knows that no workload was named and skips the cgroup
    // stage.
    apply.flags().String("workload", 0, "", "Apply cgroup limits to a specific workload");

    auto& cpu = tune.add({.use = "cpu", .shortText = "CPU tuning"});
    // The argument is optional, so no exact count is set: cpuGovernor chooses between reading and
    // setting by whether it is there.
    cpu.add({.use = "governor [governor]",
             .shortText = "Get or set CPU frequency governor",
             .longText = "Get or set the CPU frequency scaling governor.\n\n"
                         "Governors: performance, powersave, ondemand, conservative, schedutil",
             .run = cpuGovernor});

    auto& memory = tune.add({.use = "memory", .shortText = "Memory tuning"});
    memory.add({.use = "show", .shortText = "Show current memory settings", .run = memoryShow});
    auto& limit = memory.add({.use = "limit [workload]",
                              .shortText = "Set memory limit for a workload",
                              .args = cli::exactArgs(1),
                              .run = memoryLimit});
    limit.flags().String("max", 0, "", "Maximum memory (e.g., 2G, 512M)");
    auto& huge = memory.add({.use = "hugepages", .shortText = "Configure hugepages", .run = memoryHugepages});
    huge.flags().Bool("enable", 0, false, "Enable hugepages");
    huge.flags().String("size", 0, "2M", "Hugepage size");
    // The default 0 means "not given" to memoryHugepages, which asks for a count above zero once
    // `--enable` is set.
    huge.flags().Int("count", 0, 0, "Number of hugepages", cli::kNonNegative);

    auto& io = tune.add({.use = "io", .shortText = "I/O tuning"});
    io.add({.use = "show", .shortText = "Show I/O schedulers for all block devices", .run = ioShow});
    auto& sched = io.add({.use = "scheduler [device]",
                          .shortText = "Set I/O scheduler for a device",
                          .args = cli::exactArgs(1),
                          .run = ioScheduler});
    sched.flags().String("scheduler", 0, "", "I/O scheduler name (e.g., mq-deadline, none, bfq)");
    auto& iolimit = io.add({.use = "limit [workload]",
                            .shortText = "Set I/O bandwidth limits for a workload",
                            .args = cli::exactArgs(1),
                            .run = ioLimit});
    // Both limits default to empty, which ioLimit reads as "leave this direction alone"; it
    // refuses to run if both are empty.
    iolimit.flags().String("read-bps", 0, "", "Read bandwidth limit (e.g., 100M)");
    iolimit.flags().String("write-bps", 0, "", "Write bandwidth limit (e.g., 100M)");

    auto& net = tune.add({.use = "net", .shortText = "Network tuning"});
    net.add({.use = "show", .shortText = "Show current network tuning parameters", .run = netShow});
    auto& buffers = net.add({.use = "buffers", .shortText = "Set network buffer sizes", .run = netBuffers});
    buffers.flags().String("rmem-max", 0, "", "Max receive buffer size");
    buffers.flags().String("wmem-max", 0, "", "Max send buffer size");

    auto& sysctl = tune.add({.use = "sysctl", .shortText = "Manage sysctl parameters"});
    auto& list = sysctl.add(
        {.use = "list", .aliases = {"ls"}, .shortText = "List all sysctl parameters", .run = sysctlList});
    list.flags().String("filter", 0, "", "Filter parameters by keyword");
    sysctl.add({.use = "get [key]", .shortText = "Get a sysctl value", .args = cli::exactArgs(1), .run = sysctlGet});
    auto& set = sysctl.add(
        {.use = "set [key] [value]", .shortText = "Set a sysctl value", .args = cli::exactArgs(2), .run = sysctlSet});
    // Off by default, so a plain `set` changes the running kernel alone and is gone after a
    // reboot.
    set.flags().Bool("persist", 0, false, "Persist across reboots");

    tune.add({.use = "show", .shortText = "Show current tuning overview", .run = tuneShow});
}

}  // namespace zaro::cmd
