/*
 * Gathers the rows of the workload listings and resource tables from systemd and machined, and
 * turns a user's words into unit names and argument lists for systemctl, machinectl and
 * journalctl. Questions go through a Host, whose callbacks run a program or ask over the bus; a
 * unit query whose bus callback is unset or answers nullopt is put to systemctl instead. Listings
 * build rows with placeholders first and then fill them by position from one batched query, so
 * rows, unit names and answers must stay in the same order. Actions are split in two: planAction
 * decides the command without running it, and runAction runs it.
 */
#include "procview/procview.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/size.h"
#include "base/text.h"
#include "unitctl/machines.h"
#include "workload/probe.h"

namespace zaro::procview {

namespace {

const char* const kContainerPrefix = "zaro-container@";
const char* const kVMPrefix = "zaro-vm@";
// The largest unsigned 64-bit number in decimal. It parses as a valid count, so it has to be
// compared as text before any parsing.
const char* const kUnset = "18446744073709551615";

std::string stripPrefixSuffix(std::string s, std::string_view prefix) {
    if (text::startsWith(s, prefix)) s.erase(0, prefix.size());
    if (text::endsWith(s, ".service")) s.resize(s.size() - 8);
    return s;
}

// An empty list from the bus is a final answer; only nullopt leads on to systemctl. A failed
// systemctl run also gives an empty list, so callers cannot tell failure from no units. minFields
// applies to systemctl's text alone.
std::vector<UnitLine> listUnits(const Host& h, const std::string& pattern, const std::string& state,
                                std::size_t minFields = 4) {
    if (h.bus.listUnits) {
        if (auto units = h.bus.listUnits(pattern, state)) return *units;
    }
    std::vector<std::string> args = {"list-units", "--type=service", "--no-legend", "--no-pager", "--plain"};
    if (!state.empty()) args.push_back("--state=" + state);
    if (!pattern.empty()) args.push_back(pattern);
    auto r = h.runSilent("systemctl", args);
    if (!r.ok() || r.output.empty()) return {};
    return parseUnitList(r.output, minFields);
}

// One `systemctl show` for many units: each unit's "Key=value" lines, in the
// order the units were given. None when the run fails or the blocks do not
// line up with the units, so callers fall back to one probe per unit.
std::optional<std::vector<std::vector<std::string>>> showMany(const Host& h, const std::vector<std::string>& props,
                                                               const std::vector<std::string>& units) {
    // Without a unit name, systemctl show prints the properties of the manager itself, so no units
    // must mean no call.
    if (units.empty()) return std::vector<std::vector<std::string>>{};
    if (h.bus.showUnits) {
        if (auto blocks = h.bus.showUnits(props, units)) return blocks;
    }
    std::vector<std::string> args = {"show"};
    for (const auto& p : props) {
        args.push_back("-p");
        args.push_back(p);
    }
    args.push_back("--");
    args.insert(args.end(), units.begin(), units.end());
    auto r = h.runSilent("systemctl", args);
    if (!r.ok()) return std::nullopt;
    // One block is open from the start, and a blank line closes it only when it holds something,
    // so repeated blank lines add no empty blocks. "A=1", "", "A=2", "" gives two blocks and an
    // empty third, which is dropped after the loop.
    std::vector<std::vector<std::string>> blocks(1);
    for (const auto& line : text::split(r.output, "\n")) {
        if (text::trimSpace(line).empty()) {
            if (!blocks.back().empty()) blocks.emplace_back();
            continue;
        }
        blocks.back().push_back(text::trimSpace(line));
    }
    if (blocks.back().empty()) blocks.pop_back();
    // The lines do not say which unit they belong to; position is the only link. One block too few
    // would shift the values of later units onto the wrong names.
    if (blocks.size() != units.size()) return std::nullopt;
    return blocks;
}

// The probe result a single `systemctl show -p <key> <unit>` would have given.
exec::RunResult showResultFor(const std::vector<std::string>& block, std::string_view key) {
    for (const auto& line : block) {
        // Requiring "=" right after the key keeps a key from matching a longer one that begins
        // with it; the size test comes first so that the index stays within the line.
        if (line.size() > key.size() && line[key.size()] == '=' && text::startsWith(line, key)) return {line, std::nullopt};
    }
    return {"", std::nullopt};
}

// memory stays empty when it was not asked for, and fillUnitRows then leaves the row's Mem alone.
struct UnitProbes {
    std::string pid, uptime, memory;
};

// PID, uptime and (when asked) memory of each unit, from one batched show.
std::vector<UnitProbes> probeUnits(const Host& h, const std::vector<std::string>& units, bool memory) {
    std::vector<UnitProbes> out(units.size());
    std::vector<std::string> props = {"MainPID", "ActiveEnterTimestamp"};
    if (memory) props.push_back("MemoryCurrent");
    auto blocks = showMany(h, props, units);
    // The clock is read once, so the uptimes of one listing are measured against the same moment.
    time::Time now = h.now();
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Takes the value from the batch when there is one; otherwise it starts systemctl for this
        // unit and key, which comes to two or three runs per unit.
        auto one = [&](const std::string& key) {
            if (blocks) return showResultFor((*blocks)[i], key);
            return h.runSilent("systemctl", {"show", "-p", key, units[i]});
        };
        out[i].pid = workload::pidFromShow(one("MainPID"));
        out[i].uptime = workload::uptimeFromShow(one("ActiveEnterTimestamp"), now);
        if (memory) out[i].memory = workload::memoryFromShow(one("MemoryCurrent"));
    }
    return out;
}

// units[i] belongs to rows[from + i]: the caller must have appended one row per unit, in the same
// order, starting at from. Rows before from are not touched.
void fillUnitRows(const Host& h, std::vector<Workload>& rows, std::size_t from, const std::vector<std::string>& units,
                  bool memory) {
    auto probes = probeUnits(h, units, memory);
    for (std::size_t i = 0; i < probes.size(); ++i) {
        Workload& w = rows[from + i];
        w.PID = probes[i].pid;
        w.Uptime = probes[i].uptime;
        if (memory) w.Mem = probes[i].memory;
    }
}

// The dashes stand for values not read yet. Later probes overwrite some of them, and whatever
// stays "-" is shown that way.
Workload row(std::string name, const char* type, std::string status) {
    return Workload{std::move(name), type, std::move(status), "-", "-", "-", "-"};
}

// The probes of the unit helpers, asked through the Host.
std::string activeState(const Host& h, const std::string& unit) {
    // is-active exits nonzero for states such as failed, so these read "inactive" here. The "--"
    // keeps a unit name from being taken as an option.
    auto r = h.runSilent("systemctl", {"is-active", "--", unit});
    return r.ok() ? r.output : "inactive";
}

// The leader of each machine, as `machinectl show -p Leader` gives it one at a time.
std::vector<std::string> containerPIDs(const Host& h, const std::vector<std::string>& machines) {
    std::vector<std::string> pids;
    if (h.bus.leaders && !machines.empty()) {
        auto leaders = h.bus.leaders(machines);
        for (const auto& m : machines) {
            // Every machine gets an entry, "-" when the bus gave no leader for it, because the
            // caller pairs PIDs with machines by index. The value is put back into "Leader=..."
            // form so that both routes use one parser.
            auto it = leaders.find(m);
            pids.push_back(it == leaders.end() ? "-" : workload::pidFromShow({"Leader=" + it->second, std::nullopt}));
        }
        return pids;
    }
    for (const auto& m : machines)
        pids.push_back(workload::pidFromShow(h.runSilent("machinectl", {"show", "-p", "Leader", "--", m})));
    return pids;
}

// Unlike the unit queries, a failed bus answer is returned as it is, without trying machinectl;
// callers check ok() themselves.
exec::RunResult machineList(const Host& h) {
    if (h.bus.listMachines) return h.bus.listMachines();
    return h.runSilent("machinectl", {"list", "--no-legend", "--no-pager"});
}

// Unit names that reach systemd over the bus as they are: systemctl would
// escape anything else first.
bool plainUnitName(const std::string& unit) {
    static constexpr const char* kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:_.@-";
    return unit.size() < 256 && unit.find_first_not_of(kPlain) == std::string::npos;
}

// activeState of each unit, asked in one batch where the bus allows.
std::vector<std::string> activeStates(const Host& h, const std::vector<std::string>& units) {
    std::vector<std::string> asked;
    for (const auto& u : units)
        if (plainUnitName(u)) asked.push_back(u);
    std::optional<std::vector<std::string>> states;
    if (h.bus.activeStates && !asked.empty()) states = h.bus.activeStates(asked);
    // Answers are paired with names by position, so a reply of another length is dropped whole and
    // each unit is asked about singly.
    if (states && states->size() != asked.size()) states.reset();
    std::vector<std::string> out;
    // j counts the batch's answers, which exist for plain names only. For units "a", "b c", "d"
    // the batch holds "a" and "d": "b c" is asked about on its own and "d" takes answer 1, not 2.
    std::size_t j = 0;
    for (const auto& u : units) {
        if (states && plainUnitName(u)) {
            // is-active succeeds for these two alone; anything else reads "inactive".
            const std::string& s = (*states)[j++];
            out.push_back(s == "active" || s == "reloading" ? s : "inactive");
        } else {
            out.push_back(activeState(h, u));
        }
    }
    return out;
}

// Takes systemd's sub state, not the active state: a unit that is "exited" is still listed without
// all.
bool skippedWithoutAll(const std::string& sub) { return sub == "dead" || sub == "failed"; }

// Leading decimal integer of a systemd number; nullopt when none or out of range.
template <typename T>
std::optional<T> leadingNumber(std::string_view s) {
    // from_chars stops at the first character that is no digit, so "12abc" gives 12. Leading
    // blanks or a "+" give nullopt, as does a number too large for T.
    T v{};
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec != std::errc()) return std::nullopt;
    return v;
}

std::vector<TopEntry> topOfPattern(const Host& h, const std::string& pattern, std::string_view prefix,
                                   const char* type) {
    // One field is enough here because only the unit name is used; the sub state is not looked at.
    auto units = listUnits(h, pattern, "", 1);
    std::vector<TopEntry> rows;
    std::vector<std::string> names;
    for (const auto& u : units) {
        rows.push_back(TopEntry{stripPrefixSuffix(u.name, prefix), type});
        names.push_back(u.name);
    }
    // rows, names and blocks share one index. names keeps the full unit name, which the fallback
    // needs since the row's name has been stripped.
    auto blocks = showMany(h, {"CPUUsageNSec", "MemoryCurrent", "TasksCurrent"}, names);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (blocks) {
            // The block is joined back into lines so that batch and single probe go through the
            // same parser.
            rows[i] = topEntryFromShow(rows[i].Name, type, text::join((*blocks)[i], "\n"));
        } else {
            rows[i] = collectUnitTop(h, rows[i].Name, type, names[i]);
        }
    }
    return rows;
}

}  // namespace

Host defaultHost() {
    Host h;
    h.runSilent = [](const std::string& p, const std::vector<std::string>& a) { return exec::RunCommandSilent(p, a); };
    h.run = [](const std::string& p, const std::vector<std::string>& a) { return exec::RunCommand(p, a); };
    h.now = [] { return time::nowUTC(); };
    // systemd's units are asked for once per run; every listing selects from that answer.
    struct Loaded {
        // Kept apart from units so that a failed query, which leaves units at nullopt, is
        // remembered too and not repeated for every listing.
        bool asked = false;
        std::optional<std::vector<unitctl::UnitInfo>> units;
    };
    // Shared because the callbacks outlive this function, and listUnits and listMachines must see
    // the same answer. A unit loaded after the first query does not appear in later listings of
    // this Host.
    auto loaded = std::make_shared<Loaded>();
    auto units = [loaded]() -> Loaded& {
        if (!loaded->asked) {
            loaded->asked = true;
            loaded->units = unitctl::loadedUnits();
        }
        return *loaded;
    };
    h.bus.listUnits = [units](const std::string& pattern,
                              const std::string& state) -> std::optional<std::vector<UnitLine>> {
        Loaded& l = units();
        if (!l.units) return std::nullopt;
        std::vector<UnitLine> out;
        for (const auto* u : unitctl::selectUnits(*l.units, "service", pattern, state)) out.push_back({u->name, u->sub});
        return out;
    };
    h.bus.showUnits = [](const std::vector<std::string>& props, const std::vector<std::string>& names)
        -> std::optional<std::vector<std::vector<std::string>>> {
        std::vector<unitctl::UnitRef> refs;
        for (const auto& n : names) refs.push_back({n, unitctl::unitPath(n)});  // the path systemd lists it under
        return unitctl::showUnits(refs, props);
    };
    h.bus.listMachines = [units] {
        // Every listing of machines is followed by one of units: systemd is
        // asked for them while machined answers.
        auto machines = unitctl::startListMachines();
        // The returned list is ignored; the call fills the shared cache that the next listUnits
        // reads. It has to stand between starting the machine query and taking its result for the
        // two to overlap.
        units();
        return machines.result();
    };
    h.bus.leaders = unitctl::machineLeaders;
    h.bus.activeStates = unitctl::unitActiveStates;
    return h;
}

// Case does not matter, and an unknown word gives "" rather than an error: filterOf turns that
// into an exception, while detectWorkloadUnit goes on to look at unit states.
std::string normalizeFilter(const std::string& word) {
    std::string w = text::toLower(word);
    if (w == "vm" || w == "vms") return "vm";
    if (w == "con" || w == "container" || w == "containers") return "container";
    if (w == "svc" || w == "service" || w == "services") return "service";
    return "";
}

std::string filterOf(const std::string& word) {
    std::string f = normalizeFilter(word);
    if (f.empty()) throw Error("unknown filter: " + word + "\nValid filters: containers (con), vms (vm), services (svc)");
    return f;
}

// Accepts both vocabularies in use here: sub states from unit lists ("running", "dead") and the
// active states of is-active ("active", "inactive").
std::string mapState(const std::string& word) {
    if (word == "dead" || word == "inactive") return "stopped";
    if (word == "active" || word == "running") return "running";
    return word;  // exited, failed and anything else as they are
}

Value workloadsValue(const std::vector<Workload>& rows) {
    Value list = Value::array();
    for (const auto& w : rows) {
        list.push_back(Value::object()
                           .set("name", w.Name)
                           .set("type", w.Type)
                           .set("status", w.Status)
                           .set("cpu", w.CPU)
                           .set("mem", w.Mem)
                           .set("pid", w.PID)
                           .set("uptime", w.Uptime));
    }
    return list;
}

std::vector<UnitLine> parseUnitList(const std::string& out, std::size_t minFields) {
    std::vector<UnitLine> units;
    for (const auto& line : text::split(out, "\n")) {
        auto f = text::fields(line);
        if (f.size() < minFields || f.empty()) continue;
        units.push_back({f[0], f.size() >= 4 ? f[3] : ""});
    }
    return units;
}

// Merges two sources: machines registered with machined come first and count as running, then
// container units add names not yet seen, for example stopped ones when all is set.
std::vector<Workload> getContainerWorkloads(const Host& h, bool all) {
    std::vector<Workload> rows;
    auto machines = machineList(h);
    std::vector<std::string> machineNames;
    if (machines.ok() && !machines.output.empty()) {
        for (const auto& line : text::split(machines.output, "\n")) {
            auto f = text::fields(line);
            if (f.empty()) continue;
            rows.push_back(row(f[0], "container", "running"));
            machineNames.push_back(f[0]);
        }
    }
    auto pids = containerPIDs(h, machineNames);
    // At this point rows holds exactly one row per machine name, in the same order, so one index
    // serves both.
    for (std::size_t i = 0; i < machineNames.size(); ++i) rows[i].PID = pids[i];

    // Marks where the unit rows begin, so that fillUnitRows leaves the PIDs of the machine rows
    // alone.
    std::size_t from = rows.size();
    std::vector<std::string> units;
    for (const auto& u : listUnits(h, std::string(kContainerPrefix) + "*", "")) {
        std::string name = stripPrefixSuffix(u.name, kContainerPrefix);
        if (!all && skippedWithoutAll(u.sub)) continue;
        bool seen = std::any_of(rows.begin(), rows.end(), [&](const Workload& w) { return w.Name == name; });
        if (seen) continue;
        rows.push_back(row(name, "container", mapState(u.sub)));
        units.push_back(u.name);
    }
    fillUnitRows(h, rows, from, units, false);
    return rows;
}

// The directories under vmsDir decide which VMs exist, so with all set a VM whose unit is not
// loaded is listed too. When the directory cannot be opened, the listing comes from systemd's
// units instead.
std::vector<Workload> getVMWorkloads(const Host& h, bool all) {
    UniqueDir dir = UniqueDir::open(h.vmsDir.c_str());
    if (!dir) return getVMWorkloadsFromSystemd(h, all);
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Looks at the entry itself, relative to the open directory: a symbolic link to a
        // directory is skipped, and so is an entry that vanished since readdir returned it.
        if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        names.push_back(name);
    }
    // readdir returns names in no useful order; sorting makes the listing repeatable.
    std::sort(names.begin(), names.end());
    std::vector<std::string> candidates;
    for (const auto& name : names) candidates.push_back(std::string(kVMPrefix) + name + ".service");
    std::vector<std::string> states = activeStates(h, candidates);
    std::vector<Workload> rows;
    std::vector<std::string> units;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // names, candidates and states share i, while rows and units receive the same subset of
        // them and so stay aligned for fillUnitRows.
        if (!all && states[i] != "active") continue;
        rows.push_back(row(names[i], "vm", mapState(states[i])));
        units.push_back(candidates[i]);
    }
    fillUnitRows(h, rows, 0, units, false);
    return rows;
}

std::vector<Workload> getVMWorkloadsFromSystemd(const Host& h, bool all) {
    std::vector<Workload> rows;
    std::vector<std::string> units;
    for (const auto& u : listUnits(h, std::string(kVMPrefix) + "*", "")) {
        if (!all && skippedWithoutAll(u.sub)) continue;
        rows.push_back(row(stripPrefixSuffix(u.name, kVMPrefix), "vm", mapState(u.sub)));
        units.push_back(u.name);
    }
    fillUnitRows(h, rows, 0, units, false);
    return rows;
}

std::vector<Workload> getServiceWorkloads(const Host& h, bool all) {
    static const char* const kSystemPrefixes[] = {"systemd-",  "dbus",    "getty@",       "serial-getty@",
                                                  "user@",     "user-runtime-dir@", "polkit", "ModemManager",
                                                  "NetworkManager", "wpa_supplicant"};
    std::vector<Workload> rows;
    std::vector<std::string> units;
    // Without all, systemd is asked for the sub state "running" alone, so a service that has
    // exited is not offered at all.
    for (const auto& u : listUnits(h, "", all ? "" : "running")) {
        if (text::startsWith(u.name, kVMPrefix) || text::startsWith(u.name, kContainerPrefix)) continue;
        // These are plain prefixes, so "dbus" also hides "dbus-broker.service". They apply only
        // without all, whereas the VM and container units above are left out in both cases.
        if (!all && std::any_of(std::begin(kSystemPrefixes), std::end(kSystemPrefixes),
                                [&](const char* p) { return text::startsWith(u.name, p); }))
            continue;
        std::string name = u.name;
        if (text::endsWith(name, ".service")) name.resize(name.size() - 8);
        rows.push_back(row(name, "service", mapState(u.sub)));
        units.push_back(u.name);
    }
    // The one listing that asks for memory; in the others Mem stays "-".
    fillUnitRows(h, rows, 0, units, true);
    return rows;
}

void checkActionName(const std::string& name) {
    // The name ends up in unit names and command lines: "web*" could select many units, and a
    // leading "-" could read as an option. name[0] is reached only after the test for empty.
    bool bad = name.empty() || name[0] == '-' || name.find_first_of("*?[]\\/") != std::string::npos;
    // unsigned char matters: with a signed char the bytes of UTF-8 letters would be negative, fall
    // below 0x20 and be refused as control characters.
    for (unsigned char c : name) bad = bad || c < 0x20 || c == 0x7f;
    if (bad) throw Error("invalid workload name " + text::quote(name) + ": one name, no glob characters or \"/\", not starting with \"-\"");
}

std::string resolveWorkloadType(const Host& h, const std::string& name) {
    // The checks go container, VM, service and the first hit wins, so a name that fits several
    // types resolves to the earliest.
    if (h.run("machinectl", {"show", "--", name}).ok()) return "container";
    std::string cunit = std::string(kContainerPrefix) + name + ".service";
    std::string cstate = activeState(h, cunit);
    if (cstate == "active") return "container";
    if (cstate == "inactive" && h.run("systemctl", {"cat", "--", cunit}).ok()) return "container";
    if (activeState(h, std::string(kVMPrefix) + name + ".service") == "active") return "vm";
    // safeComponent has to pass before the name is joined to the path. The directory lets a VM be
    // recognised while its unit is not active.
    if (fs::safeComponent(name) && fs::exists(fs::join(h.vmsDir, name))) return "vm";
    std::string sunit = text::endsWith(name, ".service") ? name : name + ".service";
    std::string s = activeState(h, sunit);
    if (s == "active" || s == "inactive" || s == "failed") return "service";
    return "";
}

ActionStep planAction(const std::string& type, const std::string& name, const std::string& action,
                      const std::string& signal) {
    // The default matters to "kill" alone; the other actions ignore the signal.
    std::string sig = signal.empty() ? "SIGKILL" : signal;
    std::string unit;
    const char* label = nullptr;
    if (type == "container") {
        unit = std::string(kContainerPrefix) + name + ".service";
        label = "container";
    } else if (type == "vm") {
        unit = std::string(kVMPrefix) + name + ".service";
        label = "VM";
    } else if (type == "service") {
        unit = workload::ensureServiceSuffix(name);
        label = "service";
    } else {
        throw Error("workload " + text::quote(name) + " not found");
    }
    ActionStep s;
    if (action == "kill") {
        s.message = "Killing " + std::string(label) + " " + name + " (" + sig + ")...\n";
        if (type == "container") {
            // terminate ends the machine; any other signal is delivered, not turned into a stop.
            std::string upper = text::toUpper(sig);
            bool ends = upper == "SIGKILL" || upper == "KILL" || upper == "9" || upper == "SIGTERM" ||
                        upper == "TERM" || upper == "15";
            s.program = "machinectl";
            if (ends) {
                s.args = {"terminate", "--", name};
            } else {
                // Passes the signal as the user wrote it; the upper-case copy serves the
                // comparison only.
                s.args = {"kill", "--signal=" + sig, "--", name};
            }
        } else {
            s.program = "systemctl";
            s.args = {"kill", "--signal=" + sig, "--", unit};
        }
    } else if (action == "stop") {
        s.message = "Stopping " + std::string(label) + " " + name + "...\n";
        if (type == "container") {
            s.program = "machinectl";
            s.args = {"stop", "--", name};
            // Used by runAction when machinectl stop fails, for example when the machine is not
            // registered but its unit exists.
            s.fallback = std::make_pair(std::string("systemctl"), std::vector<std::string>{"stop", "--", unit});
        } else {
            s.program = "systemctl";
            s.args = {"stop", "--", unit};
        }
    } else if (action == "start" || action == "restart") {
        // The action word doubles as the systemctl verb. Containers are addressed by unit here as
        // well, not through machinectl as for stop and kill.
        bool start = action == "start";
        s.message = std::string(start ? "Starting " : "Restarting ") + label + " " + name + "...\n";
        s.program = "systemctl";
        s.args = {action, "--", unit};
    } else if (action == "inspect") {
        if (type == "container") {
            s.message = "=== Container: " + name + " ===\n";
            s.program = "machinectl";
            s.args = {"status", "--", name};
            // Just a mark for the caller: runAction does not read it and returns the failure as
            // usual.
            s.ignoreError = true;
        } else {
            s.message = std::string(type == "vm" ? "=== VM: " : "=== Service: ") + name + " ===\n";
            s.program = "systemctl";
            s.args = {"status", "--no-pager", "--", unit};
        }
    } else {
        throw Error("unknown action " + action);
    }
    return s;
}

// Each range prints in its own unit: 250000000 ns gives "250ms", 90 s gives "1.5m" and 5400 s
// gives "1.5h". The range is chosen before rounding, so 59.97 s prints as "60.0s".
std::string formatCPU(std::uint64_t nsec) {
    if (nsec == 0) return "0s";
    double s = static_cast<double>(nsec) / 1e9;
    char buf[64];
    if (s < 1) {
        std::snprintf(buf, sizeof buf, "%.0fms", s * 1000);
    } else if (s < 60) {
        std::snprintf(buf, sizeof buf, "%.1fs", s);
    } else if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%.1fm", s / 60);
    } else {
        std::snprintf(buf, sizeof buf, "%.1fh", s / 3600);
    }
    return buf;
}

// The order of the lines does not matter, and a property that is absent or unset leaves the
// entry's default for that column.
TopEntry topEntryFromShow(const std::string& name, const std::string& type, const std::string& show) {
    TopEntry e{name, type};
    for (const auto& raw : text::split(show, "\n")) {
        std::string line = text::trimSpace(raw);
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "CPUUsageNSec") {
            // Has to come before the parse: kUnset fits into 64 unsigned bits and would put the
            // unit on top when sorting by CPU.
            if (value.empty() || value == "[not set]" || value == kUnset) continue;
            e.CPURaw = leadingNumber<std::uint64_t>(value).value_or(0);
            e.CPU = formatCPU(e.CPURaw);
        } else if (key == "TasksCurrent") {
            if (value.empty() || value == "[not set]" || value == kUnset) continue;
            e.PIDsRaw = leadingNumber<std::int64_t>(value).value_or(0);
            e.PIDs = std::to_string(e.PIDsRaw);
        } else if (key == "MemoryCurrent") {
            if (value.empty() || value == "[not set]" || value == "infinity" || value == kUnset) continue;
            auto mem = leadingNumber<std::int64_t>(value);
            // Zero or an unreadable number leaves Mem at its default, unlike CPU and tasks, which
            // then show as zero.
            if (mem && *mem > 0) {
                e.MemRaw = *mem;
                e.Mem = formatSize(*mem);
            }
        }
    }
    return e;
}

TopEntry collectUnitTop(const Host& h, const std::string& name, const std::string& type, const std::string& unit) {
    auto r = h.runSilent("systemctl", {"show", "-p", "CPUUsageNSec", "-p", "MemoryCurrent", "-p", "TasksCurrent",
                                       "--", unit});
    // A failed probe still yields an entry, so the unit keeps its place in the table with default
    // values.
    if (!r.ok()) return TopEntry{name, type};
    return topEntryFromShow(name, type, r.output);
}

std::vector<TopEntry> getTopContainers(const Host& h) {
    auto rows = topOfPattern(h, std::string(kContainerPrefix) + "*", kContainerPrefix, "container");
    if (rows.empty()) return rows;
    auto machines = machineList(h);
    if (!machines.ok() || machines.output.empty()) return rows;
    for (const auto& line : text::split(machines.output, "\n")) {
        auto f = text::fields(line);
        if (f.empty()) continue;
        // Units already in the table are matched by stripped name; a machine not among them is
        // probed on its own under the unit name it would have.
        bool seen = std::any_of(rows.begin(), rows.end(), [&](const TopEntry& e) { return e.Name == f[0]; });
        if (seen) continue;
        rows.push_back(collectUnitTop(h, f[0], "container", std::string(kContainerPrefix) + f[0] + ".service"));
    }
    return rows;
}

std::vector<TopEntry> getTopVMs(const Host& h) { return topOfPattern(h, std::string(kVMPrefix) + "*", kVMPrefix, "vm"); }

std::vector<TopEntry> getTopComposeServices(const Host& h) {
    // The empty prefix keeps the full name except for its suffix: "zaro-compose-web.service" is
    // shown as "zaro-compose-web".
    return topOfPattern(h, "zaro-compose-*", "", "service");
}

// Compares the raw numbers, largest first, since as text "9.0s" would rank above "10.0s". Any
// other key sorts by name, ascending. std::sort promises no order among equal entries.
void sortTopEntries(std::vector<TopEntry>& rows, const std::string& key) {
    if (key == "cpu") {
        std::sort(rows.begin(), rows.end(), [](const TopEntry& a, const TopEntry& b) { return a.CPURaw > b.CPURaw; });
    } else if (key == "mem") {
        std::sort(rows.begin(), rows.end(), [](const TopEntry& a, const TopEntry& b) { return a.MemRaw > b.MemRaw; });
    } else if (key == "pids") {
        std::sort(rows.begin(), rows.end(), [](const TopEntry& a, const TopEntry& b) { return a.PIDsRaw > b.PIDsRaw; });
    } else {
        std::sort(rows.begin(), rows.end(), [](const TopEntry& a, const TopEntry& b) { return a.Name < b.Name; });
    }
}

std::int64_t getTotalMemory(const Host& h) {
    auto r = h.runSilent("grep", {"MemTotal", h.meminfoPath});
    if (!r.ok()) return 0;
    auto f = text::fields(r.output);
    if (f.size() < 2) return 0;
    auto kib = leadingNumber<std::int64_t>(f[1]);
    // The bound keeps the multiplication from overflowing: "MemTotal: 16384 kB" gives 16777216
    // bytes. 0 stands for unknown, which memPercent shows as "-".
    if (!kib || *kib <= 0 || *kib > INT64_MAX / 1024) return 0;
    return *kib * 1024;
}

std::string memPercent(std::int64_t mem, std::int64_t total) {
    if (mem <= 0 || total <= 0) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f%%", static_cast<double>(mem) / static_cast<double>(total) * 100);
    return buf;
}

std::string detectWorkloadUnit(const std::string& name, const std::string& type, const UnitStates& states) {
    checkActionName(name);  // a glob would reach journalctl as a pattern of many units
    std::string container = std::string(kContainerPrefix) + name + ".service";
    std::string vm = std::string(kVMPrefix) + name + ".service";
    std::string service = workload::ensureServiceSuffix(name);
    // A known type settles the unit without asking for any state; an unknown one is ignored and
    // the states decide.
    if (!type.empty()) {
        std::string t = normalizeFilter(type);
        if (t == "service") return service;
        if (t == "container") return container;
        if (t == "vm") return vm;
    }
    // The answers come back in the order asked: container, VM, service. Without exactly three of
    // them the bare name is handed back.
    std::optional<std::vector<std::string>> s = states({container, vm, service});
    if (!s || s->size() != 3) return name;
    // Any state but empty or "inactive" counts, so a failed container is still chosen over a
    // service of the same name.
    auto running = [](const std::string& state) { return !state.empty() && state != "inactive"; };
    if (running((*s)[0])) return container;
    if (running((*s)[1])) return vm;
    // As the last candidate the service is accepted even when inactive; only an empty state rules
    // it out.
    if (!(*s)[2].empty()) return service;
    return name;
}

std::vector<std::string> logsArgs(const std::vector<std::string>& units, const LogsOptions& o) {
    std::vector<std::string> a = {"--no-pager"};
    // With all set, the given units are ignored in favour of one pattern.
    if (o.all) {
        a.push_back("--unit=zaro-*");
    } else {
        for (const auto& u : units) a.insert(a.end(), {"-u", u});
    }
    if (o.follow) a.push_back("-f");
    if (o.tail > 0) {
        a.push_back("-n");
        // Neither a tail nor follow: the output is capped at 50 lines, also when since or until is
        // given. With follow and no tail, journalctl's own default applies.
        a.push_back(std::to_string(o.tail));
    } else if (!o.follow) {
        a.push_back("-n");
        a.push_back("50");
    }
    if (!o.since.empty()) a.insert(a.end(), {"--since", o.since});
    if (!o.until.empty()) a.insert(a.end(), {"--until", o.until});
    if (!o.priority.empty()) a.insert(a.end(), {"-p", o.priority});
    if (o.json) a.insert(a.end(), {"-o", "json"});
    return a;
}

std::vector<std::string> eventsArgs(const std::string& type, const std::string& since, bool follow) {
    static const std::map<std::string, std::vector<std::string>> kEventUnitPatterns = {
        {"container", {"zaro-container@*"}},
        {"vm", {"zaro-vm@*"}},
        {"service", {"zaro-compose-*"}},
        {"task", {"zaro-task-*"}},
    };
    static const std::vector<std::string> kAllEventUnitPatterns = {"zaro-container@*", "zaro-vm@*", "zaro-compose-*",
                                                                   "zaro-task-*"};
    std::vector<std::string> a = {"--no-pager", "-o", "short-iso"};
    const std::vector<std::string>* patterns = &kAllEventUnitPatterns;
    if (!type.empty()) {
        // The type is looked up exactly as written; the short forms that normalizeFilter accepts,
        // such as "vms", are refused here.
        auto it = kEventUnitPatterns.find(type);
        if (it == kEventUnitPatterns.end())
            throw Error("unknown event type: " + type + "\nValid types: container, vm, service, task");
        patterns = &it->second;
    }
    // journalctl treats several -u options as alternatives, so entries of any of these patterns
    // are shown.
    for (const auto& p : *patterns) a.insert(a.end(), {"-u", p});
    if (follow) {
        a.push_back("-f");
    } else {
        a.insert(a.end(), {"-n", "100"});
    }
    if (!since.empty()) a.insert(a.end(), {"--since", since});
    return a;
}

bool journalUnitsMatch(const Host& h, const std::vector<std::string>& args) {
    // "-n 0" asks for no entries, so the run tests whether the unit patterns match without
    // printing the log.
    std::vector<std::string> probe = {"--no-pager", "-q", "-n", "0"};
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-u") probe.insert(probe.end(), {"-u", args[i + 1]});
    }
    auto r = h.run("journalctl", probe);
    // False only for a failure that reports "No data available". Other failures count as a match,
    // which leaves them to show up in the real journalctl run.
    return r.ok() || !text::contains(r.output, "No data available");
}

exec::RunResult runAction(const ActionStep& step) {
    auto r = exec::RunCommandWithOutput(step.program, step.args);
    // When the fallback runs, its result replaces the first one, so the caller sees the outcome of
    // the last command alone.
    if (!r.ok() && step.fallback) r = exec::RunCommandWithOutput(step.fallback->first, step.fallback->second);
    return r;
}

}  // namespace zaro::procview
