/*
 * Tests the listing, action, top, logs and events code against canned command output instead of a
 * live systemd. FakeHost builds a Host whose run functions look up the whole command line in a
 * table, so the spelling and order of arguments are part of what is checked: a changed argument
 * finds no answer and the expected rows no longer come out. Its clock is pinned, which makes
 * uptimes exact. Functions that need no host, such as the argument builders and the journal line
 * formatter, are driven from tables of input and expected text.
 */
#include "procview/procview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"
#include "procview/journal.h"

using namespace zaro;
using namespace zaro::procview;

namespace {

// A host whose programs answer from a table keyed by "program arg arg ...";
// an unknown command fails. Every call is recorded.
struct FakeHost {
    // The value holds the output and an optional error text; no error text means the command
    // succeeded.
    std::map<std::string, exec::RunResult> answers;
    // Commands without an answer are recorded too, so a test can prove which programs were started
    // and that no others were.
    std::vector<std::string> calls;
    Host host() {
        Host h;
        // The lambda keeps a pointer to this object, so the FakeHost must outlive, and not move
        // under, each Host made from it.
        auto fn = [this](const std::string& p, const std::vector<std::string>& a) {
            // Arguments are joined by single blanks without quoting, so one argument with a blank
            // in it gives the same key as two arguments.
            std::string key = p;
            for (const auto& x : a) key += " " + x;
            calls.push_back(key);
            auto it = answers.find(key);
            if (it == answers.end()) return exec::RunResult{"", std::string("exit status 1")};
            return it->second;
        };
        // Both run functions share one table and one record, so these tests cannot tell which of
        // the two a caller used.
        h.runSilent = fn;
        h.run = fn;
        h.vmsDir = "/nonexistent-vms-dir";
        // This moment is 2023-11-14 22:13:20 UTC. The start times in the canned answers are
        // written relative to it: a unit started at 22:12:20 has been up for 60 seconds.
        h.now = [] { return time::fromUnix(1'700'000'000); };
        return h;
    }
    // Assigning replaces an earlier answer for the same command, so a test can change a reply
    // halfway through.
    void ok(const std::string& key, const std::string& out) { answers[key] = {out, std::nullopt}; }
};

const char* const kListContainers =
    "systemctl list-units --type=service --no-legend --no-pager --plain zaro-container@*";

TEST(ProcView, NormalizeFilterAndStates) {
    // Matching ignores case and takes short and plural forms. A word that names no kind gives an
    // empty string, the same as no filter at all.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"VMS", "vm"},       {"Vm", "vm"},           {"con", "container"}, {"Containers", "container"},
                 {"svc", "service"}, {"services", "service"}, {"pods", ""},         {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(normalizeFilter(c.in), c.out) << c.in;
    // Only dead, inactive and active are renamed here; the other states come back as they went in.
    struct State {
        const char* in;
        const char* out;
    } states[] = {{"dead", "stopped"}, {"inactive", "stopped"}, {"active", "running"}, {"running", "running"},
                  {"exited", "exited"}, {"failed", "failed"},    {"reloading", "reloading"}};
    for (const auto& s : states) EXPECT_EQ(mapState(s.in), s.out) << s.in;
}

TEST(ProcView, ContainersListRunningMachineOnceAndHideDeadUnits) {
    // The name web is both a running machine and a listed unit, and must give a single row. The
    // units db and old are known from the unit listing alone.
    FakeHost f;
    f.ok("machinectl list --no-legend --no-pager", "web container systemd-nspawn - - -");
    f.ok("machinectl show -p Leader -- web", "Leader=4242");
    f.ok(kListContainers,
         "zaro-container@web.service loaded active running Zaro web\n"
         "zaro-container@db.service loaded active running Zaro db\n"
         "zaro-container@old.service loaded failed failed Zaro old");
    f.ok("systemctl show -p MainPID -p ActiveEnterTimestamp -- zaro-container@db.service",
         "MainPID=77\nActiveEnterTimestamp=Tue 2023-11-14 22:12:20 UTC");
    auto rows = getContainerWorkloads(f.host(), false);
    // One machine and three units leave two rows: web is merged, and the failed unit old is
    // dropped because stopped workloads were not asked for.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Name, "web");
    EXPECT_EQ(rows[0].Status, "running");
    // The PID of a machine is its Leader. No start time was answered for web, so its uptime is a
    // dash, while db gets both values from its unit.
    EXPECT_EQ(rows[0].PID, "4242");
    EXPECT_EQ(rows[0].Uptime, "-");
    EXPECT_EQ(rows[1].Name, "db");
    EXPECT_EQ(rows[1].PID, "77");
    EXPECT_EQ(rows[1].Uptime, "1m");
    EXPECT_EQ(rows[1].CPU, "-");

    // Asking for everything brings back the failed unit, after the two rows of the shorter
    // listing.
    auto all = getContainerWorkloads(f.host(), true);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].Name, "old");
    EXPECT_EQ(all[2].Status, "failed");
}

TEST(ProcView, BatchedProbesMatchSingleProbes) {
    // Two units answered by one show; a failed batch falls back to one show per unit.
    FakeHost f;
    // Four units are running, but journald and the VM unit are no service workloads. The batched
    // show below names only a.service and b.service, so probing either of the others would miss
    // the canned answer.
    f.ok("systemctl list-units --type=service --no-legend --no-pager --plain --state=running",
         "a.service loaded active running A\nb.service loaded active running B\n"
         "systemd-journald.service loaded active running J\nzaro-vm@x.service loaded active running X");
    // The answer holds one block per unit, split by a blank line and matched to the units by
    // position: the first belongs to a, the second to b.
    f.ok("systemctl show -p MainPID -p ActiveEnterTimestamp -p MemoryCurrent -- a.service b.service",
         "MainPID=10\nActiveEnterTimestamp=\nMemoryCurrent=[not set]\n\n"
         "MainPID=0\nActiveEnterTimestamp=Tue 2023-11-14 22:13:19 UTC\nMemoryCurrent=2048");
    auto rows = getServiceWorkloads(f.host(), false);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Name, "a");
    EXPECT_EQ(rows[0].PID, "10");
    EXPECT_EQ(rows[0].Uptime, "-");
    EXPECT_EQ(rows[0].Mem, "-");
    // A MainPID of 0 means the unit has no main process and is shown as a dash. The start at
    // 22:13:19 is one second before the pinned clock, and 2048 bytes are 2.0 KB.
    EXPECT_EQ(rows[1].PID, "-");
    EXPECT_EQ(rows[1].Uptime, "1s");
    EXPECT_EQ(rows[1].Mem, "2.0 KB");

    FakeHost g;
    g.answers = f.answers;
    // With only the batched answer removed, the listing still works but the show fails, which
    // forces the probes of single units.
    g.answers.erase("systemctl show -p MainPID -p ActiveEnterTimestamp -p MemoryCurrent -- a.service b.service");
    // A single probe asks for one property and has no double dash before the unit. Only this one
    // is answered, so b gets a PID and a gets none.
    g.ok("systemctl show -p MainPID b.service", "MainPID=5");
    auto fallback = getServiceWorkloads(g.host(), false);
    ASSERT_EQ(fallback.size(), 2u);
    EXPECT_EQ(fallback[0].PID, "-");  // its probe failed
    EXPECT_EQ(fallback[1].PID, "5");
}

TEST(ProcView, BusAnswersStandInForThePrograms) {
    FakeHost f;
    // The bus functions are added to this copy while its run functions still report to f, so
    // f.calls shows each time a program was started in place of a bus call.
    Host h = f.host();
    char tmpl[] = "/tmp/procview-vms-XXXXXX";
    // A real directory is needed here, because the VM listing takes its names from the
    // subdirectories.
    h.vmsDir = ::mkdtemp(tmpl);
    for (const char* vm : {"up", "reloading", "broken", "odd name"}) fs::mkdirAll(h.vmsDir + "/" + vm, 0755);
    f.ok("systemctl is-active -- zaro-vm@odd name.service", "active");  // never asked over the bus
    h.bus.listMachines = [] { return exec::RunResult{"web", std::nullopt}; };
    h.bus.leaders = [](const std::vector<std::string>&) { return std::map<std::string, std::string>{{"web", "77"}}; };
    // The states come back in the order of the units asked. Had the odd name been sent here it
    // would read failed, and its row would not say running as expected below.
    h.bus.activeStates = [](const std::vector<std::string>& units) {
        std::vector<std::string> out;
        for (const auto& u : units) {
            if (text::contains(u, "@up.")) out.push_back("active");
            else out.push_back(text::contains(u, "@reloading.") ? "reloading" : "failed");
        }
        return std::optional<std::vector<std::string>>(out);
    };
    // Other patterns get an empty list, which is a valid answer of no units. That differs from an
    // empty optional, which means the bus could not be asked.
    h.bus.listUnits = [](const std::string& pattern, const std::string&) {
        std::vector<UnitLine> out;
        if (pattern == "zaro-container@*")
            out = {{"zaro-container@web.service", "running"}, {"zaro-container@db.service", "exited"}};
        return std::optional<std::vector<UnitLine>>(out);
    };
    // Each unit gets one property, the first one asked for, with 4 and the unit's position as its
    // value: 40 for the first unit, 41 for the second.
    h.bus.showUnits = [](const std::vector<std::string>& props, const std::vector<std::string>& units) {
        std::vector<std::vector<std::string>> blocks;
        for (std::size_t i = 0; i < units.size(); ++i) blocks.push_back({props[0] + "=4" + std::to_string(i)});
        return std::optional<std::vector<std::vector<std::string>>>(blocks);
    };
    auto containers = getContainerWorkloads(h, false);
    ASSERT_EQ(containers.size(), 2u);
    EXPECT_EQ(containers[0].PID, "77");
    EXPECT_EQ(containers[1].Name, "db");
    // The value 40 shows that db was first in the request. Had web been probed ahead of it, db
    // would have received 41.
    EXPECT_EQ(containers[1].PID, "40");
    auto vms = getVMWorkloads(h, true);
    std::vector<std::string> got;
    // The rows are joined in the order returned, so the comparison also pins the sorting by name;
    // the directories were created in a different order.
    for (const auto& w : vms) got.push_back(w.Name + ":" + w.Status);
    // is-active succeeds for active and reloading alone: any other state reads inactive.
    EXPECT_EQ(text::join(got, " "), "broken:stopped odd name:running reloading:reloading up:running");
    // Containers and VMs together started one program, for the name with a blank. Everything else
    // came from the bus.
    EXPECT_EQ(f.calls, std::vector<std::string>{"systemctl is-active -- zaro-vm@odd name.service"});

    // A bus that cannot be asked leaves the programs to answer.
    h.bus.listUnits = [](const std::string&, const std::string&) { return std::optional<std::vector<UnitLine>>(); };
    // Earlier calls are dropped so that the record shows the service listing alone. That command
    // has no answer, so it fails and no show follows it.
    f.calls.clear();
    getServiceWorkloads(h, false);
    EXPECT_EQ(f.calls, std::vector<std::string>{
                           "systemctl list-units --type=service --no-legend --no-pager --plain --state=running"});
    std::filesystem::remove_all(h.vmsDir);
}

TEST(ProcView, ResolveWorkloadTypeOrder) {
    // Each case answers at most one probe and leaves the rest failing, so the result shows which
    // kind that probe stands for. A dotted name such as db.service is asked as it is, without a
    // second suffix. A successful answer of activating matches no kind and gives an empty type.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> answers;
        const char* want;
    } cases[] = {
        {"web", {{"machinectl show -- web", "Name=web"}}, "container"},
        {"c1", {{"systemctl is-active -- zaro-container@c1.service", "active"}}, "container"},
        {"vm1", {{"systemctl is-active -- zaro-vm@vm1.service", "active"}}, "vm"},
        {"db", {{"systemctl is-active -- db.service", "active"}}, "service"},
        {"db.service", {{"systemctl is-active -- db.service", "active"}}, "service"},
        {"nosuch", {}, "service"},  // systemctl calls an unknown unit inactive
        {"odd", {{"systemctl is-active -- odd.service", "activating"}}, ""},
    };
    for (const auto& c : cases) {
        // A new host for each case keeps the answers of one from leaking into the next.
        FakeHost f;
        for (const auto& [k, v] : c.answers) f.ok(k, v);
        EXPECT_EQ(resolveWorkloadType(f.host(), c.name), c.want) << c.name;
    }
}

TEST(ProcView, ActionPlans) {
    // For a container, SIGTERM, 9 and an empty signal all lead to machinectl terminate, while
    // another signal such as SIGHUP is sent with machinectl kill. An empty signal is reported as
    // SIGKILL in the message. Killing a VM passes the signal on to its unit through systemctl.
    struct Case {
        const char* type;
        const char* action;
        const char* signal;
        const char* message;
        const char* command;
    } cases[] = {
        {"container", "kill", "SIGTERM", "Killing container web (SIGTERM)...\n", "machinectl terminate -- web"},
        {"container", "kill", "", "Killing container web (SIGKILL)...\n", "machinectl terminate -- web"},
        {"container", "kill", "9", "Killing container web (9)...\n", "machinectl terminate -- web"},
        {"container", "kill", "SIGHUP", "Killing container web (SIGHUP)...\n",
         "machinectl kill --signal=SIGHUP -- web"},
        {"vm", "kill", "SIGTERM", "Killing VM web (SIGTERM)...\n", "systemctl kill --signal=SIGTERM -- zaro-vm@web.service"},
        {"service", "stop", "", "Stopping service web...\n", "systemctl stop -- web.service"},
        {"service", "start", "", "Starting service web...\n", "systemctl start -- web.service"},
        {"container", "restart", "", "Restarting container web...\n",
         "systemctl restart -- zaro-container@web.service"},
        {"vm", "inspect", "", "=== VM: web ===\n", "systemctl status --no-pager -- zaro-vm@web.service"},
        {"container", "inspect", "", "=== Container: web ===\n", "machinectl status -- web"},
    };
    for (const auto& c : cases) {
        auto s = planAction(c.type, "web", c.action, c.signal);
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(s.program + " " + text::join(s.args, " "), c.command) << c.type << " " << c.action;
    }
    // Stopping a container carries a second command aimed at its unit. The pair holds the program
    // first and its arguments second.
    auto stop = planAction("container", "web", "stop", "");
    ASSERT_TRUE(stop.fallback);
    EXPECT_EQ(stop.fallback->first + " " + text::join(stop.fallback->second, " "),
              "systemctl stop -- zaro-container@web.service");
    EXPECT_TRUE(planAction("container", "web", "inspect", "").ignoreError);
    // A dotted name keeps its form.
    EXPECT_EQ(planAction("service", "db.timer", "start", "").args.back(), "db.timer");
}

TEST(ProcView, ActionNamesNeverBecomeOptionsOrPatterns) {
    // A leading dash could be read as an option, and glob characters could select many units at
    // once. Slashes, backslashes, line feeds and the empty name are refused as well.
    for (const char* bad : {"-x", "--all", "zaro-compose-*", "a?", "a[b]", "a/b", "..\\x", "a\nb", ""}) {
        EXPECT_THROW(checkActionName(bad), Error) << bad;
    }
    // Dots, underscores and dashes inside a name are ordinary characters and have to stay allowed.
    for (const char* ok : {"web", "db.timer", "my_app", "zaro-compose-x-web"}) EXPECT_NO_THROW(checkActionName(ok));
}

// logs takes one name by the rule of ps: a glob never reaches journalctl.
TEST(ProcView, LogsNamesFollowTheRuleOfPs) {
    for (const char* bad : {"web-*", "web?", "w[e]b", "-x", "a/b", ""}) {
        // The state function is null, so the error has to come from the name check, before systemd
        // would be asked.
        EXPECT_THROW(detectWorkloadUnit(bad, "", nullptr), Error) << bad;
        // A type word settles the kind without detection, but it must not skip the check of the
        // name.
        EXPECT_THROW(detectWorkloadUnit(bad, "svc", nullptr), Error) << bad;
    }
}

// A fresh host has no unit the patterns match: journalctl refuses such a
// filter, which means "no entries yet", not a failure.
TEST(ProcView, JournalUnitsMatch) {
    auto args = eventsArgs("task", "", false);
    // The probe keeps the unit filter of the real call but asks for zero lines, quietly, so it
    // learns whether the filter is accepted without printing entries.
    const std::string probe = "journalctl --no-pager -q -n 0 -u zaro-task-*";
    FakeHost fresh;
    fresh.answers[probe] = {"Failed to add filter for units: No data available", std::string("exit status 1")};
    EXPECT_FALSE(journalUnitsMatch(fresh.host(), args));
    EXPECT_EQ(fresh.calls, std::vector<std::string>{probe});
    FakeHost some;
    // Success with empty output counts as a match: the probe prints no entries even when there are
    // some.
    some.ok(probe, "");
    EXPECT_TRUE(journalUnitsMatch(some.host(), args));
    FakeHost broken;  // any other failure is journalctl's to report
    broken.answers[probe] = {"Failed to open journal: Permission denied", std::string("exit status 1")};
    EXPECT_TRUE(journalUnitsMatch(broken.host(), args));
}

TEST(ProcView, TopValues) {
    // The unit is chosen before rounding, so 999.6 ms prints as 1000ms and not as 1.0s. From there
    // on, 90 seconds give 1.5m and 7200 seconds give 2.0h.
    struct Cpu {
        std::uint64_t ns;
        const char* want;
    } cpus[] = {{0, "0s"},
                {500'000'000, "500ms"},
                {999'600'000, "1000ms"},
                {1'500'000'000, "1.5s"},
                {90'000'000'000ULL, "1.5m"},
                {7'200'000'000'000ULL, "2.0h"}};
    for (const auto& c : cpus) EXPECT_EQ(formatCPU(c.ns), c.want) << c.ns;

    // The words "[not set]" and "infinity" and the largest 64-bit number all mean no value and
    // show as a dash, as does a missing property. Zero differs by column: no memory is a dash, no
    // tasks is 0. Text that is no number counts as zero for CPU and tasks, and a memory value that
    // is negative or too large for 64 bits shows a dash.
    struct Show {
        const char* show;
        const char* cpu;
        const char* mem;
        const char* pids;
        std::int64_t memRaw;
    } shows[] = {
        {"CPUUsageNSec=[not set]\nMemoryCurrent=[not set]\nTasksCurrent=[not set]", "-", "-", "-", 0},
        {"CPUUsageNSec=18446744073709551615\nMemoryCurrent=infinity\nTasksCurrent=18446744073709551615", "-", "-",
         "-", 0},
        {"CPUUsageNSec=1500000000\nMemoryCurrent=0\nTasksCurrent=0", "1.5s", "-", "0", 0},
        {"CPUUsageNSec=abc\nMemoryCurrent=1073741824\nTasksCurrent=x", "0s", "1.0 GB", "0", 1073741824},
        {"MemoryCurrent=99999999999999999999\nMemoryCurrent=-5", "-", "-", "-", 0},
    };
    for (const auto& s : shows) {
        auto e = topEntryFromShow("n", "vm", s.show);
        EXPECT_EQ(e.CPU, s.cpu) << s.show;
        EXPECT_EQ(e.Mem, s.mem) << s.show;
        EXPECT_EQ(e.PIDs, s.pids) << s.show;
        // The raw byte count goes with the text, and is 0 in each case where the text is a dash.
        EXPECT_EQ(e.MemRaw, s.memRaw) << s.show;
    }
    // One GiB of four is 25.0%. An unknown total, given as 0, must not be divided by and yields a
    // dash, as does zero usage.
    EXPECT_EQ(memPercent(1LL << 30, 4LL << 30), "25.0%");
    EXPECT_EQ(memPercent(1LL << 30, 0), "-");
    EXPECT_EQ(memPercent(0, 4LL << 30), "-");
}

TEST(ProcView, SortTopEntries) {
    // Each shown value is followed by the number behind it. Sorting goes by the numbers, largest
    // first: the CPU values 1, 0 and 2 for b, a and c give the order c, b, a.
    std::vector<TopEntry> rows = {{"b", "vm", "1s", 1, "-", 0, "3", 3}, {"a", "vm", "-", 0, "1 KB", 1024, "-", 0},
                                  {"c", "vm", "2s", 2, "-", 0, "1", 1}};
    auto names = [&] {
        std::string s;
        for (const auto& r : rows) s += r.Name;
        return s;
    };
    sortTopEntries(rows, "cpu");
    EXPECT_EQ(names(), "cba");
    sortTopEntries(rows, "mem");
    // Only the first row is checked, because b and c both have zero memory and tie.
    EXPECT_EQ(rows[0].Name, "a");
    sortTopEntries(rows, "pids");
    EXPECT_EQ(names(), "bca");
    // Keys are matched exactly, so "CPU" in capitals is as unknown as "foo". An unknown key falls
    // back to sorting by name, in ascending order.
    for (const char* key : {"name", "CPU", "foo"}) {
        sortTopEntries(rows, key);
        EXPECT_EQ(names(), "abc") << key;
    }
}

TEST(ProcView, TopContainersNeedAUnitListing) {
    FakeHost f;
    // At first only the machine listing is answered and the unit listing fails, which must give no
    // rows at all.
    f.ok("machinectl list --no-legend --no-pager", "m1 container systemd-nspawn");
    EXPECT_TRUE(getTopContainers(f.host()).empty());  // machines alone give no rows
    f.ok(kListContainers, "zaro-container@web.service loaded active running W");
    f.ok("systemctl show -p CPUUsageNSec -p MemoryCurrent -p TasksCurrent -- zaro-container@web.service",
         "CPUUsageNSec=0\nMemoryCurrent=[not set]\nTasksCurrent=2");
    auto rows = getTopContainers(f.host());
    ASSERT_EQ(rows.size(), 2u);
    // Once units can be listed, web comes from its unit, and the machine m1, which has no listed
    // unit, is added after it.
    EXPECT_EQ(rows[0].Name, "web");
    EXPECT_EQ(rows[0].PIDs, "2");
    EXPECT_EQ(rows[1].Name, "m1");
    EXPECT_EQ(rows[1].CPU, "-");  // the unit of its name does not answer
}

TEST(ProcView, TotalMemory) {
    FakeHost f;
    f.ok("grep MemTotal /proc/meminfo", "MemTotal:        4194304 kB");
    // The file counts in kB of 1024 bytes: 4194304 * 1024 is 4294967296, or 4 GiB.
    EXPECT_EQ(getTotalMemory(f.host()), 4LL << 30);
    FakeHost g;
    // A failed command gives a total of 0, for which memPercent shows a dash.
    EXPECT_EQ(getTotalMemory(g.host()), 0);
}

TEST(ProcView, LogsArguments) {
    // Without a tail the last 50 lines are asked for, except when following, where no count is
    // passed. An explicit tail is kept in both modes, and a negative one counts as not given.
    // Asking for all replaces the unit with a pattern over the zaro units.
    struct Case {
        LogsOptions o;
        const char* want;
    } cases[] = {
        {{}, "--no-pager -u U -n 50"},
        {{.follow = true}, "--no-pager -u U -f"},
        {{.follow = true, .tail = 20}, "--no-pager -u U -f -n 20"},
        {{.tail = -3}, "--no-pager -u U -n 50"},
        {{.all = true}, "--no-pager --unit=zaro-* -n 50"},
        {{.since = "1 hour ago", .until = "now", .priority = "err", .json = true},
         "--no-pager -u U -n 50 --since 1 hour ago --until now -p err -o json"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::join(logsArgs({"U"}, c.o), " "), c.want);
    // Each unit gets a -u of its own; journalctl then shows the entries of either.
    EXPECT_EQ(text::join(logsArgs({"A", "B"}, {.tail = 5}), " "), "--no-pager -u A -u B -n 5");
}

TEST(ProcView, DetectWorkloadUnit) {
    using States = std::optional<std::vector<std::string>>;
    // Any state but inactive is enough to choose a container or VM, looked at in that order. So an
    // activating VM wins over an active service of the same name.
    struct Case {
        const char* name;
        const char* type;
        States states;  // what systemd says of the container, VM and service units
        const char* want;
    } cases[] = {
        // A type word that names a kind decides without asking systemd.
        {"web", "svc", std::nullopt, "web.service"},
        {"web", "vms", std::nullopt, "zaro-vm@web.service"},
        {"web", "containers", std::nullopt, "zaro-container@web.service"},
        // A word that names no kind is ignored and detection runs.
        {"web", "pods", States({"active", "inactive", "inactive"}), "zaro-container@web.service"},
        // A failed container is chosen before an active VM of the same name.
        {"web", "", States({"failed", "active", "inactive"}), "zaro-container@web.service"},
        {"web", "", States({"inactive", "activating", "active"}), "zaro-vm@web.service"},
        // Neither kind loaded: the service unit as soon as systemd answers.
        {"web", "", States({"inactive", "inactive", "inactive"}), "web.service"},
        {"db.socket", "", States({"inactive", "inactive", "active"}), "db.socket"},
        // systemd cannot be asked: the name itself.
        {"web", "", std::nullopt, "web"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        // The stub notes which units were asked about and then returns the state list of the case,
        // or nothing when systemd is to be out of reach.
        auto states = [&](const std::vector<std::string>& units) {
            asked = units;
            return c.states;
        };
        EXPECT_EQ(detectWorkloadUnit(c.name, c.type, states), c.want) << c.name << " " << c.type;
        // An empty list means the type word decided alone. Otherwise the order must be container,
        // VM, service, since the states are read by position.
        if (!asked.empty()) {
            std::string n = c.name;
            // The service unit keeps a suffix it already has, as in db.socket, while the container
            // and VM units take the whole name as their instance.
            EXPECT_EQ(asked, (std::vector<std::string>{"zaro-container@" + n + ".service", "zaro-vm@" + n + ".service",
                                                       n == "db.socket" ? n : n + ".service"}));
        }
    }
}

TEST(ProcView, EventsArguments) {
    // No type selects all four unit patterns. Following passes no line count; without it the last
    // 100 entries are asked for, and the type service stands for the compose units.
    EXPECT_EQ(text::join(eventsArgs("", "", true), " "),
              "--no-pager -o short-iso -u zaro-container@* -u zaro-vm@* -u zaro-compose-* -u zaro-task-* -f");
    EXPECT_EQ(text::join(eventsArgs("service", "2024-01-01", false), " "),
              "--no-pager -o short-iso -u zaro-compose-* -n 100 --since 2024-01-01");
    // Event types are matched exactly, so a capital letter is refused, unlike in normalizeFilter.
    // The error is caught by hand so that its whole text can be compared.
    try {
        eventsArgs("Container", "", true);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "unknown event type: Container\nValid types: container, vm, service, task");
    }
}

}  // namespace

// formatShort either returns the exact text for an entry or returns nothing, which leaves the
// entry to journalctl. An empty string is a third outcome: the entry was handled and has nothing
// to show. The time zone is set to UTC because the expected stamps are written in it.
TEST(ProcView, JournalShortLines) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // A complete entry that formats without trouble, so each case below changes only the field it
    // is about. The time is in microseconds.
    auto entry = [](std::string message) {
        JournalFields f;
        f.message = std::move(message);
        f.hostname = "h";
        f.identifier = "i";
        f.pid = "7";
        f.realtime = 1'700'000'000'000'000;
        return f;
    };
    const std::string head = "Nov 14 22:13:20 h i[7]: ";
    // Further lines of a message are indented by the length of the head, 24 blanks here, so they
    // line up under the first.
    const std::string indent(head.size(), ' ');
    // The coloured style also carries a lookup by catalog id, with three answers: documented, not
    // documented, or nothing when the catalog cannot be asked.
    ShortStyle plain, color{true, [](const std::string& id) -> std::optional<bool> {
                                if (id == "unknown") return std::nullopt;
                                return id == "documented";
                            }};
    struct Case {
        std::string what;
        JournalFields f;
        ShortStyle style;
        std::optional<std::string> want;
    };
    // In colour, only the first line carries the extra highlight sequences; later lines have just
    // the colour and the reset. The source time 1700000060000000 is 60 seconds after the entry's
    // own time, so the stamp moves from 22:13:20 to 22:14:20.
    std::vector<Case> cases = {
        {"one line", entry("hello"), plain, head + "hello\n"},
        {"lines under the first, tabs as eight blanks, the last line feed dropped", entry("a\tb\n\nc\n"), plain,
         head + "a        b\n" + indent + "\n" + indent + "c\n"},
        {"an empty message", entry(""), plain, head + "\n"},
        {"no message: nothing", JournalFields{}, plain, ""},
        {"colour of an error, each line", [&] { auto f = entry("a\nb"); f.priority = "3"; return f; }(), color,
         head + "\x1b[0;1;31m\x1b[0;1;39m\x1b[0;1;31ma\x1b[0m\n" + indent + "\x1b[0;1;31mb\x1b[0m\n"},
        {"debug in grey", [&] { auto f = entry("a"); f.priority = "7"; return f; }(), color,
         head + "\x1b[0;38;5;245m\x1b[0;1;31m\x1b[0;38;5;245ma\x1b[0m\n"},
        {"info and unknown priorities uncoloured", [&] { auto f = entry("a"); f.priority = "10"; return f; }(), color,
         head + "a\n"},
        {"the command's name without an identifier, the sender's pid without one of its own",
         [&] { auto f = entry("m"); f.identifier.reset(); f.comm = "c"; f.pid.reset(); f.syslogPid = "9"; return f; }(),
         plain, "Nov 14 22:13:20 h c[9]: m\n"},
        {"an identifier of 300 bytes is not shown",
         [&] { auto f = entry("m"); f.identifier = std::string(300, 'i'); f.comm = "c"; return f; }(), plain,
         "Nov 14 22:13:20 h c[7]: m\n"},
        {"neither identifier nor command", [&] { auto f = entry("m"); f.identifier.reset(); return f; }(), plain,
         std::nullopt},
        {"the source's time first", [&] { auto f = entry("m"); f.sourceRealtime = "1700000060000000"; return f; }(),
         plain, "Nov 14 22:14:20 h i[7]: m\n"},
        {"a source time with a leading zero", [&] { auto f = entry("m"); f.sourceRealtime = "017"; return f; }(),
         plain, std::nullopt},
        {"a link on a pipe is text", [&] { auto f = entry("m"); f.documentation = "https://x"; return f; }(), plain,
         head + "m\n"},
        {"a link on a terminal", [&] { auto f = entry("m"); f.documentation = "https://x"; return f; }(), color,
         std::nullopt},
        {"a catalog id without a link", [&] { auto f = entry("m"); f.messageId = "plain"; return f; }(), color,
         head + "m\n"},
        {"a catalog id with one", [&] { auto f = entry("m"); f.messageId = "documented"; return f; }(), color,
         std::nullopt},
        {"a catalog that cannot be asked", [&] { auto f = entry("m"); f.messageId = "unknown"; return f; }(), color,
         std::nullopt},
        {"a host name with a tab", [&] { auto f = entry("m"); f.hostname = "a\tb"; return f; }(), plain, std::nullopt},
    };
    // Text journalctl strips, or shows as "[N blob data]", is left to it.
    using namespace std::string_literals;
    // The s suffix makes these strings with a known length. As a plain literal the last one would
    // end at its NUL, leaving only harmless text to test.
    for (const auto& raw : {"escape \x1b[31m"s, "not \xff UTF-8"s, "carriage\rreturn"s, "C1 \xc2\x85"s,
                            "noncharacter \xef\xb7\x90"s, "nul \0 byte"s})
        cases.push_back({raw, entry(raw), plain, std::nullopt});
    for (const auto& c : cases) EXPECT_EQ(formatShort(c.f, c.style), c.want) << c.what;
}

TEST(ProcView, JournalTakesUnitNamesAsJournalctlDoes) {
    for (const char* ok : {"web.service", "db.socket", "zaro-vm@a-1.service", "app:x_y.timer"})
        EXPECT_TRUE(plainJournalUnit(ok)) << ok;
    // These lack a known unit suffix, have nothing before or after the @, hold two @ signs, or
    // contain an empty part, a blank or a backslash. A slice and a leading dash are turned down
    // too.
    for (const char* no : {"web", "foo.bar", "zaro-vm@.service", "@x.service", "a@b@c.service", "system.slice",
                           "-x.service", "a..service", "a b.service", ".service", "a\\x2d.service"})
        EXPECT_FALSE(plainJournalUnit(no)) << no;
    // With its suffix this name has 258 characters, more than the 255 systemd allows in a unit
    // name.
    EXPECT_FALSE(plainJournalUnit(std::string(250, 'a') + ".service"));
}
